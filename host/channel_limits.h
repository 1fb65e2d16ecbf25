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

// The read bound a KAMVIO_READ_TIMEOUT_MS value asks for: a whole number of
// milliseconds from 1 to kMaxReadBoundMs; anything else (unset, empty,
// signs, trailing text, out of range) gives the default.
uint32_t ReadBoundFromSetting(const char* value);

}  // namespace kamvio::host

#endif  // QXKAMVIO_HOST_CHANNEL_LIMITS_H
