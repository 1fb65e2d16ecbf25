// SPDX-License-Identifier: MIT
// Download: one ReadFileData request per block, all under one hold of the
// camera lock, each block's data read straight into the caller's buffer at
// the offset already received.
#include "transfer/download.h"

#include <cstring>
#include <memory>
#include <new>

#include "protocol/camera_paths.h"
#include "protocol/exchanges.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"
#include "transfer/thumbnail.h"

namespace kamvio {
namespace {

constexpr int32_t kUnknownTotal = 0x00FFFFFF;
constexpr int32_t kThumbnailArea = 0x10000;
constexpr int32_t kFileSizeArea = 0x1000;

int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 100;  // no divisor: report the block as the end
  const int64_t percent = done * 100 / total;
  return percent > 100 ? 100 : (percent < 0 ? 0 : static_cast<int>(percent));
}

// Abandons the transfer: the channel is flushed and purged, size untouched.
int Abandon(CameraSession& session, CameraLockHold& hold) {
  FlushCameraBuffers(session);
  hold.Release();
  return 0;
}

}  // namespace

int DownloadFileData(int32_t dataType, const char* path, const char* name, uint8_t* buffer, int32_t* size,
                     int32_t* height, int32_t* width, ProgressCallback progress) {
  CameraSession& session = Session();
  const int32_t cap = buffer != nullptr ? *size : 0;
  uint32_t limitValue = 0;
  // Through the export, not the exchange: its trace line is part of what a
  // download writes.
  KamvioGetProperty("mhbs", 0, &limitValue);
  // A limit beyond int32 is no limit a camera means; treat it as unreadable.
  const int32_t blockLimit = limitValue > 0x7FFFFFFFu ? 0 : static_cast<int32_t>(limitValue);

  int32_t total = kUnknownTotal;
  int32_t received = 0;
  bool error = false;
  CameraLockHold hold(session);
  if (!hold.held()) return 0;
  while (received < total) {
    uint8_t request[kReadFileDataRequestSize];
    const int32_t remaining = total - received;
    const BlockRequest block{path,
                             name,
                             static_cast<uint32_t>(dataType),
                             static_cast<uint32_t>(received),
                             static_cast<uint32_t>(remaining < blockLimit ? remaining : blockLimit),
                             static_cast<uint32_t>(total)};
    const uint32_t requestSize = BuildReadFileDataRequest(request, block);
    if (requestSize == 0 || !WriteRequest(session, request, requestSize)) return Abandon(session, hold);

    PacketHeader header;
    if (!ReadReplyHeader(session, &header, nullptr)) return Abandon(session, hold);
    if (header.result != 0) error = true;
    const int64_t descriptors =
        static_cast<int64_t>(kDataDescriptorSize) + (dataType != 0 ? kThumbnailDescriptorSize : 0);
    int64_t n = static_cast<int64_t>(header.length) - 8 - static_cast<int64_t>(kDataDescriptorSize);
    // A reply too short for its descriptors would make us read into the
    // next reply; it carries no data either, so the transfer ends here.
    if (static_cast<int64_t>(header.length) - 8 < descriptors) return Abandon(session, hold);

    uint8_t descriptor[kDataDescriptorSize];
    if (!KamvioReadCDPData(session.deviceHandle, kDataDescriptorSize, descriptor, kDataDescriptorSize)) {
      return Abandon(session, hold);
    }
    // A total beyond int32 is no size the caller's out-parameter can hold:
    // a bad reply, like one too short for its descriptors.
    const uint32_t reported = DecodeDataDescriptor(descriptor).totalSize;
    if (reported > 0x7FFFFFFFu) return Abandon(session, hold);
    total = static_cast<int32_t>(reported);
    if (dataType != 0) {
      uint8_t thumb[kThumbnailDescriptorSize];
      if (!KamvioReadCDPData(session.deviceHandle, kThumbnailDescriptorSize, thumb, kThumbnailDescriptorSize)) {
        return Abandon(session, hold);
      }
      const ThumbnailDescriptor t = DecodeThumbnailDescriptor(thumb);
      if (height != nullptr) *height = static_cast<int32_t>(t.height);
      if (width != nullptr) *width = static_cast<int32_t>(t.width);
      n -= kThumbnailDescriptorSize;
    }
    if (n > 0x7FFFFFFF) return Abandon(session, hold);

    // Keep the block only when the whole item fits the buffer; a total
    // below what already arrived leaves no room: the block is discarded.
    // total and received are both within 0..INT32_MAX here, so their
    // difference is too.
    int32_t keep = total <= cap ? total - received : 0;
    if (keep < 0) keep = 0;
    uint8_t* destination = keep > 0 ? buffer + received : nullptr;
    if (!KamvioReadCDPData(session.deviceHandle, static_cast<int32_t>(n), destination, keep)) {
      return Abandon(session, hold);
    }
    if (progress != nullptr) progress(Percent(static_cast<int64_t>(received) + n, total));
    const int64_t next = static_cast<int64_t>(received) + n;
    if (next > 0x7FFFFFFF) return Abandon(session, hold);
    received = static_cast<int32_t>(next);
  }
  *size = total;
  hold.Release();
  return error ? 0 : 1;
}

namespace {

int GetImage(int dataType, char* path, const char* name, void* buffer, int* size, int* height, int* width,
             ProgressCallback progress) {
  TraceMessage(trace_line::kGetImage);
  if (size == nullptr || !FitsFileRef(path, name)) return 0;
  ToCameraSeparators(path);
  const int32_t capacity = *size;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int result = DownloadFileData(dataType, path, name, bytes, size, height, width, progress);
  if (dataType != 1 || result == 0) return result;
  // Convert only what is known to fit: the samples all arrived and were
  // stored, and the pixels fit the capacity the caller passed in.
  if (height == nullptr || width == nullptr || bytes == nullptr) return 0;
  const int64_t w = *width;
  const int64_t h = *height;
  const int64_t outWidth = w == 54 ? 56 : w;
  const int64_t received = *size;
  if (w <= 0 || h < 0 || received > capacity || received < 2 * w * h || outWidth * h * 3 > capacity) {
    return 0;
  }
  return ConvertThumbnailToRgb(bytes, size, width, height) != 0 ? result : 0;
}

int GetThumbnailInfo(char* path, char* name, int* height, int* width) {
  TraceMessage(trace_line::kGetThumbnailInfo);
  if (!FitsFileRef(path, name)) return 0;
  ToCameraSeparators(path);
  UpperCase(path);
  UpperCase(name);
  std::unique_ptr<uint8_t[]> area(new (std::nothrow) uint8_t[kThumbnailArea]);
  if (!area) return 0;
  int32_t size = kThumbnailArea;
  return DownloadFileData(1, path, name, area.get(), &size, height, width, nullptr);
}

int GetFileSize(char* path, char* name, int* size) {
  TraceMessage(trace_line::kGetFileSize);
  // A name that does not fit is refused outright: a fallback download would
  // only ask for the same impossible name.
  if (size == nullptr || !FitsFileRef(path, name)) return 0;
  ToCameraSeparators(path);
  UpperCase(path);
  UpperCase(name);
  uint8_t area[kFileSizeArea];
  int32_t stored = 0;
  const int result = QueryFilesExchange(Session(), path, name, area, kFileSizeArea, &stored);
  // A reply with no entry is no answer for the file.
  if (result != 0 && stored >= static_cast<int32_t>(4 + kFileListEntrySize) && SwapLongAt(area) != 0) {
    *size = static_cast<int>(SwapLongAt(area + 56));
    return result;
  }
  *size = kFileSizeArea;
  // The fallback is the download export itself, trace line and all.
  KamvioGetImage(0, path, name, area, size, nullptr, nullptr, nullptr);
  return 1;
}

}  // namespace
}  // namespace kamvio

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioGetImage(int dataType, char* path, const char* name, void* buffer, int* size,
                                          int* height, int* width, ProgressCallback progress) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::GetImage(dataType, path, name, buffer, size, height, width, progress);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioGetThumbnailInfo(char* path, char* name, int* height, int* width) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::GetThumbnailInfo(path, name, height, width);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioGetFileSize(char* path, char* name, int* size) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::GetFileSize(path, name, size);
  });
}

}  // extern "C"
