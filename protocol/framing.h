// SPDX-License-Identifier: MIT
// The packet header that starts every request and reply, the byte-order
// helpers, and the readers of a reply's header and payload.
#ifndef QXKAMVIO_PROTOCOL_FRAMING_H
#define QXKAMVIO_PROTOCOL_FRAMING_H

#include <cstdint>

#include "session/session.h"

namespace kamvio {

// 12 bytes. Big-endian after InitPacketHeader (ready to send); host order
// after ReadReplyHeader.
struct PacketHeader {
  uint32_t length;  // bytes after this field: 8 + payload
  uint8_t version;
  uint8_t reserved[3];
  uint16_t command;
  int16_t result;
};
static_assert(sizeof(PacketHeader) == 12, "the header is 12 bytes on the wire");

inline constexpr uint32_t kHeaderSize = 12;
inline constexpr int32_t kReadPiece = 2048;
inline constexpr int kMaxZeroReads = 10;

uint32_t SwapLong(uint32_t value);
uint16_t SwapShort(uint16_t value);
uint32_t SwapLongAt(const void* address);
// Stores a big-endian u32 at address (request building).
void PutLongAt(void* address, uint32_t value);

void InitPacketHeader(PacketHeader* header, uint32_t length, uint16_t command, uint16_t result);

// Reads one reply header from the session's device and converts it; a nonzero
// result code lands in session.lastError. Nonzero on success. A read that
// delivers fewer than 12 bytes counts as a failure.
int ReadReplyHeader(CameraSession& session, PacketHeader* header, uint32_t* bytesRead);

// Reads a reply payload of size bytes: the first capacity bytes go to buffer,
// the rest is read and dropped. Nonzero on success; 0 when a read fails, when
// more than ten reads in a row deliver nothing, or when there is nothing to
// read (size <= 0). stored, when given, receives how many bytes were stored
// into buffer, on success and on failure alike (callers never look past what
// arrived).
int KamvioReadCDPData(host::Device* device, int32_t size, void* buffer, int32_t capacity,
                      int32_t* stored = nullptr);

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_FRAMING_H
