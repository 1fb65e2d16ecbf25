// SPDX-License-Identifier: MIT
// Counting the replies a channel is owed, from the bytes that arrive: every
// reply begins with its length (the first 4 bytes, big-endian, counting
// what follows them), so the stream is followed byte by byte whatever
// pieces it comes in. Portable: both hosts' channels use it, and a USB
// channel keeps a copy in the camera's lock record for the next holder.
#ifndef QXKAMVIO_HOST_REPLY_TRACKER_H
#define QXKAMVIO_HOST_REPLY_TRACKER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kamvio::host {

struct ReplyTracker {
  uint32_t owed = 0;        // replies owed: requests written whose reply has not ended
  uint32_t packetLeft = 0;  // bytes of the current reply still to come
  uint32_t lengthHave = 0;  // between replies: bytes of the next length seen
  uint8_t length[4] = {};
  uint32_t begun = 0;       // replies whose length came, counted on (wraps):
  uint32_t newest = 0;      // and the newest one's length; for a channel
                            // that sizes its reads from the replies seen

  // A request that has a reply went out.
  void Asked() { ++owed; }
  bool Idle() const { return owed == 0; }
  // Counts `n` received bytes into the replies they belong to.
  void Received(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (packetLeft == 0) {
        const size_t take = std::min<size_t>(4 - lengthHave, n);
        std::memcpy(length + lengthHave, p, take);
        lengthHave += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (lengthHave < 4) return;
        lengthHave = 0;
        packetLeft = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) | (uint32_t{length[2]} << 8) |
                     uint32_t{length[3]};
        newest = packetLeft;
        ++begun;
      } else {
        const size_t take = std::min<size_t>(packetLeft, n);
        packetLeft -= static_cast<uint32_t>(take);
        p += take;
        n -= take;
      }
      if (packetLeft == 0 && owed > 0) --owed;
    }
  }
  // The channel was reset, or what was owed is given up on: the stream
  // begins a reply afresh.
  void Clear() { *this = ReplyTracker{}; }
};

}  // namespace kamvio::host

#endif  // QXKAMVIO_HOST_REPLY_TRACKER_H
