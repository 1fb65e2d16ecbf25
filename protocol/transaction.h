// SPDX-License-Identifier: MIT
// The transaction every exchange with the camera follows: take the camera
// lock (which flushes and purges the channel), write the request in one
// piece, read what the command's reply calls for, release the lock on every
// path. A failure at any step ends the exchange with 0; the camera's own
// result code only lands in the session's lastError.
#ifndef QXKAMVIO_PROTOCOL_TRANSACTION_H
#define QXKAMVIO_PROTOCOL_TRANSACTION_H

#include <cstdint>

#include "protocol/framing.h"

namespace kamvio {

enum class ReplyRead {
  kNone,              // nothing is read; result: the write's success
  kHeaderIgnored,     // the header is read, its failure ignored; result: the write's success
  kHeader,            // the header must arrive; result: 1 when written and read
  kHeaderAndPayload,  // header then payload; result: the payload reader's
};

struct Transaction {
  const void* request = nullptr;
  uint32_t requestSize = 0;
  ReplyRead reply = ReplyRead::kHeaderAndPayload;
  void* buffer = nullptr;      // payload destination (kHeaderAndPayload)
  int32_t capacity = 0;        // bytes of buffer to fill
  PacketHeader* replyHeader = nullptr;  // optional: the reply header read
  int32_t* stored = nullptr;            // optional: payload bytes stored in buffer
};

int RunTransaction(CameraSession& session, const Transaction& transaction);

// Writes one whole request on the device: nonzero when it went out.
int WriteRequest(CameraSession& session, const void* request, uint32_t size);

// One GetStatus request and its reply; the payload lands in buffer.
int GetStatusExchange(CameraSession& session, void* buffer, int32_t capacity);

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_TRANSACTION_H
