// SPDX-License-Identifier: MIT
// Upload and erase. Neither request is answered at once: after each one a
// status request of our own collects the camera's pending outcome, which
// arrives as a reply whose command is 0xFFBC. The lock is held only around
// each write and each poll.
#include <cstdlib>
#include <memory>

#include "QxKamvio.h"
#include "protocol/camera_paths.h"
#include "protocol/exchanges.h"
#include "session/trace_lines.h"
#include "transfer/upload.h"
#include "session/export_guard.h"

namespace kamvio {
namespace {

constexpr int32_t kPacketOverhead = 80;  // header and BlockRequest
constexpr int32_t kStatusArea = 256;

}  // namespace

// Sends a status request and reads the next reply; a 0xFFBC reply hands its
// result (sign-extended) to outcome. True when it took such a reply.
bool PollPendingResult(int32_t* outcome) {
  PacketHeader request;
  InitPacketHeader(&request, 8, static_cast<uint16_t>(CommandCode::GetStatus), 0);
  // The GetStatus exchange, keeping its reply header: the reply to this
  // request answers the erase or block written before it. A header that
  // never arrived leaves the command 0, which is no outcome.
  PacketHeader reply{};
  uint8_t scratch[kStatusArea];
  Transaction t;
  t.request = &request;
  t.requestSize = kHeaderSize;
  t.buffer = scratch;
  t.capacity = kStatusArea;
  t.replyHeader = &reply;
  RunTransaction(Session(), t);
  const bool took = reply.command == kPendingOutcomeReply;
  if (took) *outcome = reply.result;
  return took;
}

int UploadFileData(const char* path, const char* name, const uint8_t* data, int32_t length,
                   ProgressCallback progress) {
  CameraSession& session = Session();
  int32_t outcome = 1;
  uint32_t limitValue = 0;
  // Through the export, not the exchange: its trace line is part of what an
  // upload writes.
  KamvioGetProperty("mhbs", 0, &limitValue);
  // A packet must carry at least one data byte after its 80-byte prefix; a
  // camera that allows less (or whose limit is unreadable) cannot take it.
  if (limitValue <= static_cast<uint32_t>(kPacketOverhead) || limitValue > 0x7FFFFFFFu) return 0;
  const int32_t limit = static_cast<int32_t>(limitValue);
  std::unique_ptr<uint8_t, decltype(&std::free)> packet(static_cast<uint8_t*>(std::malloc(limit)), &std::free);
  if (!packet) return 0;

  int32_t sent = 0;
  while (sent < length) {
    const int32_t left = length - sent;
    // The remainder goes whole when its packet is exactly "mhbs" bytes.
    const int32_t n = static_cast<int64_t>(left) + kPacketOverhead > limit ? limit - kPacketOverhead : left;
    const BlockRequest block{path, name, 0, static_cast<uint32_t>(sent), static_cast<uint32_t>(n),
                             static_cast<uint32_t>(length)};
    const uint32_t size = BuildWriteFileDataRequest(packet.get(), block, data + sent);
    {
      CameraLockHold hold(session);
      outcome = size != 0 && hold.held() && WriteRequest(session, packet.get(), size) ? 1 : 0;
    }
    if (outcome == 0) break;
    // A 0xFFBC reply here is the camera's verdict on this block: 0 ends the
    // upload as the camera asks, and a refusal must not be overwritten by
    // the next block's write.
    if (PollPendingResult(&outcome)) break;
    sent += n;
    if (progress != nullptr) {
      const int64_t percent = static_cast<int64_t>(sent) * 100 / length;
      progress(percent > 100 ? 100 : static_cast<int>(percent));
    }
  }
  PollPendingResult(&outcome);
  return outcome;
}

namespace {

int StoreFile(char* path, char* name, const void* data, int length, ProgressCallback progress) {
  TraceMessage(trace_line::kStoreFile);
  if (!FitsFileRef(path, name) || (data == nullptr && length > 0)) return 0;
  ToCameraSeparators(path);
  UpperCase(path);
  UpperCase(name);
  return UploadFileData(path, name, static_cast<const uint8_t*>(data), length, progress);
}

int EraseFile(char* path, const char* name) {
  if (!FitsFileRef(path, name)) return KAMVIO_ERASE_NOT_CONFIRMED;
  ToCameraSeparators(path);
  if (EraseFileExchange(Session(), path, name) == 0) return KAMVIO_ERASE_NOT_CONFIRMED;
  int32_t outcome = KAMVIO_ERASE_NOT_CONFIRMED;
  PollPendingResult(&outcome);
  return outcome;
}

}  // namespace
}  // namespace kamvio

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioStoreFile(char* path, char* name, const void* data, int length,
                                           ProgressCallback progress) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::StoreFile(path, name, data, length, progress);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioEraseFile(char* path, const char* name) {
  return kamvio::GuardExport(KAMVIO_ERASE_NOT_CONFIRMED, [&] {
    return kamvio::EraseFile(path, name);
  });
}

}  // extern "C"
