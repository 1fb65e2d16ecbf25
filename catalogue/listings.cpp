// SPDX-License-Identifier: MIT
// File listings. The camera's count is handed back as received; strings are
// written whole or not at all, and nothing is read past the payload that
// arrived or past the reply area.
#include "catalogue/listings.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <memory>

#include "QxKamvio.h"
#include "protocol/camera_paths.h"
#include "protocol/exchanges.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"

namespace kamvio {
namespace {

// Appends parts as one NUL-terminated string if it fits whole; false when the
// listing has to end here.
class ListingWriter {
 public:
  ListingWriter(char* buffer, int32_t size) : buffer_(buffer), size_(size) {}
  bool Append(std::initializer_list<const char*> parts) {
    int64_t length = 0;
    for (const char* p : parts) length += static_cast<int64_t>(std::strlen(p));
    if (buffer_ == nullptr || offset_ + length + 1 > size_) return false;
    for (const char* p : parts) {
      const size_t n = std::strlen(p);
      std::memcpy(buffer_ + offset_, p, n);
      offset_ += static_cast<int64_t>(n);
    }
    buffer_[offset_++] = '\0';
    return true;
  }

 private:
  char* buffer_;
  int64_t size_;
  int64_t offset_ = 0;
};

// Whole entries of entrySize that arrived after the 4-byte count.
int64_t EntriesArrived(int32_t stored, size_t entrySize) {
  return stored < 4 ? 0 : (stored - 4) / static_cast<int64_t>(entrySize);
}

void GetImageList(int* count, char* buffer, int bufferSize) {
  TraceMessage(trace_line::kGetImageList);
  if (count == nullptr) return;
  *count = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> area(static_cast<uint8_t*>(std::malloc(kAllFilesArea)),
                                                      &std::free);
  if (!area) return;
  int32_t stored = 0;
  QueryFilesExchange(Session(), nullptr, nullptr, area.get(), kAllFilesArea, &stored);
  if (stored < 4) return;  // not even a whole count arrived
  *count = static_cast<int>(SwapLongAt(area.get()));
  const int64_t arrived = EntriesArrived(stored, kFileListEntrySize);
  ListingWriter writer(buffer, bufferSize);
  for (int64_t i = 0; i < *count && i < arrived; ++i) {
    char path[kPathField + 1];
    char name[kNameField + 1];
    KamvioGetFileInfo(area.get(), static_cast<int32_t>(i), path, name);
    if (!writer.Append({path, name})) break;
  }
}

void GetFileList(char* folder, int* count, char* buffer, int bufferSize) {
  TraceMessage(trace_line::kGetFileList);
  if (count == nullptr) return;
  *count = 0;
  // A folder that does not fit the request is refused, not cut.
  if (!FitsField(folder, kPathField)) return;
  ToCameraSeparators(folder);
  uint8_t area[kFolderArea];
  int32_t stored = 0;
  if (QueryFolderExchange(Session(), folder, area, kFolderArea, &stored) == 0) return;
  ToHostSeparators(folder);
  if (stored < 4) return;
  *count = static_cast<int>(SwapLongAt(area));
  const int64_t arrived = EntriesArrived(stored, kFolderEntrySize);
  ListingWriter writer(buffer, bufferSize);
  for (int64_t i = 0; i < *count && i < arrived; ++i) {
    const FolderEntry entry = DecodeFolderEntry(area + 4 + kFolderEntrySize * i);
    if (!writer.Append({folder, "\\", entry.name})) break;
  }
}

}  // namespace

void KamvioGetFileInfo(const uint8_t* area, int32_t index, char* path, char* name) {
  TraceMessage(trace_line::kGetFileInfo);
  const FileListEntry entry = DecodeFileListEntry(area + 4 + kFileListEntrySize * static_cast<size_t>(index));
  std::memcpy(path, entry.path, sizeof entry.path);
  std::memcpy(name, entry.name, sizeof entry.name);
  ToHostSeparators(path);
}

}  // namespace kamvio

extern "C" {

KAMVIO_API void KAMVIO_CALL KamvioGetImageList(int* count, char* buffer, int bufferSize) {
  kamvio::GuardExport([&] {
    kamvio::GetImageList(count, buffer, bufferSize);
  });
}

KAMVIO_API void KAMVIO_CALL KamvioGetFileList(char* folder, int* count, char* buffer, int bufferSize) {
  kamvio::GuardExport([&] {
    kamvio::GetFileList(folder, count, buffer, bufferSize);
  });
}

}  // extern "C"
