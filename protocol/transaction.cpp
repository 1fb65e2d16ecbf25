// SPDX-License-Identifier: MIT
// The transaction pattern, written once for every exchange.
#include "protocol/transaction.h"

#include "protocol/commands.h"

namespace kamvio {

int WriteRequest(CameraSession& session, const void* request, uint32_t size) {
  return host::Host().write(session.deviceHandle, request, size) ? 1 : 0;
}

namespace {

int RunLocked(CameraSession& session, const Transaction& t) {
  if (t.stored != nullptr) *t.stored = 0;
  if (!WriteRequest(session, t.request, t.requestSize)) return 0;
  if (t.reply == ReplyRead::kNone) return 1;
  PacketHeader local{};
  PacketHeader* header = t.replyHeader != nullptr ? t.replyHeader : &local;
  const int headerRead = ReadReplyHeader(session, header, nullptr);
  if (t.reply == ReplyRead::kHeaderIgnored) return 1;
  if (!headerRead) return 0;
  if (t.reply == ReplyRead::kHeader) return 1;
  // length below 8 means no payload: the reader then reports failure. The
  // subtraction wraps in 32 bits, so no length the camera sends overflows.
  const int32_t payload = static_cast<int32_t>(header->length - 8u);
  return KamvioReadCDPData(session.deviceHandle, payload, t.buffer, t.capacity, t.stored);
}

}  // namespace

int RunTransaction(CameraSession& session, const Transaction& transaction) {
  if (transaction.stored != nullptr) *transaction.stored = 0;
  CameraLockHold hold(session);
  if (!hold.held()) return 0;  // without the lock we would interleave with others
  return RunLocked(session, transaction);
}

int GetStatusExchange(CameraSession& session, void* buffer, int32_t capacity) {
  PacketHeader request;
  InitPacketHeader(&request, 8, static_cast<uint16_t>(CommandCode::GetStatus), 0);
  Transaction t;
  t.request = &request;
  t.requestSize = kHeaderSize;
  t.buffer = buffer;
  t.capacity = capacity;
  return RunTransaction(session, t);
}

}  // namespace kamvio
