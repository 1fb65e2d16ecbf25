// SPDX-License-Identifier: MIT
// Bounds on waiting and draining that both hosts apply to the device channel,
// and the one reading of the read-bound setting, so that a camera behaves
// the same whichever host talks to it.
#ifndef QXKAMVIO_HOST_CHANNEL_LIMITS_H
#define QXKAMVIO_HOST_CHANNEL_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kamvio::host {

// How long a read waits for a silent camera unless KAMVIO_READ_TIMEOUT_MS
// says otherwise: long enough for a slow card, short enough that a dead
// camera does not keep the camera lock from other processes for long.
inline constexpr uint32_t kDefaultReadBoundMs = 10000;
inline constexpr uint32_t kMaxReadBoundMs = 3600u * 1000u;

// A camera that keeps sending while a purge drains must not keep the purge
// (and with it the camera lock) for ever: at most this many bytes...
inline constexpr size_t kPurgeLimitBytes = 16u * 1024u * 1024u;
// ...and this many transfers, for a device that answers every read with a
// zero-length packet.
inline constexpr unsigned kPurgeLimitTransfers = 4096;

// Whether the camera answers the request packet `data` with a reply of its
// own: every command does but EraseFile (0x43) and WriteFileData (0x47),
// whose outcome is the reply to the next GetStatus. A channel counts the
// replies it is owed by this, so that a late reply is waited for (or the
// channel reset) and never read as a later request's answer.
inline bool RequestExpectsReply(const void* data, uint32_t size) {
  if (size < 10) return true;
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned command = (unsigned{p[8]} << 8) | unsigned{p[9]};
  return command != 0x43 && command != 0x47;
}

// The read bound a KAMVIO_READ_TIMEOUT_MS value asks for: a whole number of
// milliseconds from 1 to kMaxReadBoundMs; anything else (unset, empty,
// signs, trailing text, out of range) gives the default.
uint32_t ReadBoundFromSetting(const char* value);

}  // namespace kamvio::host

#endif  // QXKAMVIO_HOST_CHANNEL_LIMITS_H
