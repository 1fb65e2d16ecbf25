// SPDX-License-Identifier: MIT
// Packet framing and the reply readers. No allocation here: requests live in
// the callers' fixed buffers and excess payload drains through 2 KiB.
#include "protocol/framing.h"

#include <cstring>

#include "session/trace_lines.h"

namespace kamvio {

uint32_t SwapLong(uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return value;
#else
  return __builtin_bswap32(value);
#endif
}

uint16_t SwapShort(uint16_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return value;
#else
  return __builtin_bswap16(value);
#endif
}

uint32_t SwapLongAt(const void* address) {
  uint32_t value;
  std::memcpy(&value, address, sizeof value);
  return SwapLong(value);
}

void PutLongAt(void* address, uint32_t value) {
  value = SwapLong(value);
  std::memcpy(address, &value, sizeof value);
}

void InitPacketHeader(PacketHeader* header, uint32_t length, uint16_t command, uint16_t result) {
  header->length = SwapLong(length);
  header->version = 1;
  header->reserved[0] = header->reserved[1] = header->reserved[2] = 0;
  header->command = SwapShort(command);
  header->result = static_cast<int16_t>(SwapShort(result));
}

int ReadReplyHeader(CameraSession& session, PacketHeader* header, uint32_t* bytesRead) {
  uint32_t got = 0;
  const bool ok = host::Host().read(session.deviceHandle, header, kHeaderSize, &got);
  if (bytesRead != nullptr) *bytesRead = got;
  if (!ok || got < kHeaderSize) return 0;
  header->length = SwapLong(header->length);
  header->command = SwapShort(header->command);
  header->result = static_cast<int16_t>(SwapShort(static_cast<uint16_t>(header->result)));
  if (header->result != 0) session.lastError.store(header->result, std::memory_order_relaxed);
  return 1;
}

namespace {

// One phase of the payload reader: count bytes into area (advancing when
// store is set, else reusing it as scratch). Updates result with each read's
// success value; false when the phase failed.
bool ReadPhase(host::Device* device, uint8_t* area, bool store, int32_t count, int* result,
               int32_t* stored) {
  const host::HostOps& h = host::Host();
  int zeroReads = 0;
  while (count > 0) {
    const int32_t ask = count < kReadPiece ? count : kReadPiece;
    uint32_t got = 0;
    if (!h.read(device, area, static_cast<uint32_t>(ask), &got)) return false;
    *result = 1;
    if (got > static_cast<uint32_t>(ask)) got = static_cast<uint32_t>(ask);  // never trust a count
    if (got == 0) {
      ++zeroReads;
      TraceMessage(trace_line::kZeroRead);
      if (zeroReads > kMaxZeroReads) return false;
      continue;
    }
    zeroReads = 0;
    count -= static_cast<int32_t>(got);
    if (store) {
      area += got;
      *stored += static_cast<int32_t>(got);
    }
  }
  return true;
}

}  // namespace

int KamvioReadCDPData(host::Device* device, int32_t size, void* buffer, int32_t capacity, int32_t* stored) {
  int32_t storedLocal = 0;
  if (stored == nullptr) stored = &storedLocal;
  *stored = 0;
  // A negative capacity stores nothing: the whole payload is drained.
  if (capacity < 0) capacity = 0;
  const int32_t toStore = capacity < size ? capacity : size;
  const int32_t excess = capacity < size ? size - capacity : 0;
  int result = 0;
  if (!ReadPhase(device, static_cast<uint8_t*>(buffer), true, toStore, &result, stored)) return 0;
  if (excess > 0) {
    uint8_t scratch[kReadPiece];
    if (!ReadPhase(device, scratch, false, excess, &result, stored)) return 0;
  }
  return result;
}

}  // namespace kamvio
