// SPDX-License-Identifier: MIT
// The time-lapse schedule of `capture --interval`: shot k is due k intervals
// after the first one started, whatever the shots and downloads before it
// took, so a series never drifts. When the work of one shot runs past the
// next shot's time, that shot starts as soon as the tool is free and is
// reported late; when it runs past several, the slots that passed whole are
// reported missed and the latest due shot is taken, so the shots after it
// are on time again. Nothing is skipped without a report.
#ifndef KAMVIO_CLI_SCHEDULE_H
#define KAMVIO_CLI_SCHEDULE_H

#include <algorithm>
#include <cstdint>

namespace kamvio::cli {

// Work that starts this little after its time is on time: waking from a
// sleep costs about that much on a busy machine.
constexpr int64_t kLateAfterUs = 20000;

struct Slot {
  uint64_t frame = 0;   // the frame to shoot next (0-based)
  uint64_t missed = 0;  // frames before it whose slot passed whole
  int64_t waitUs = 0;   // > 0: wait this long, then shoot `frame` on time
  int64_t lateUs = 0;   // how long after its time `frame` starts
};

// The next step of a series begun `elapsedUs` ago (µs), one shot every
// `intervalUs`, `next` being the first frame neither shot nor missed and
// `frames` the length of the series (0: no end).
inline Slot NextSlot(int64_t elapsedUs, int64_t intervalUs, uint64_t next, uint64_t frames) {
  Slot s;
  const int64_t due = static_cast<int64_t>(next) * intervalUs;
  if (elapsedUs < due) {
    s.frame = next;
    s.waitUs = due - elapsedUs;
    return s;
  }
  uint64_t latest = next + static_cast<uint64_t>((elapsedUs - due) / intervalUs);
  if (frames > 0) latest = std::min(latest, frames - 1);
  s.frame = latest;
  s.missed = latest - next;
  s.lateUs = elapsedUs - static_cast<int64_t>(latest) * intervalUs;
  return s;
}

}  // namespace kamvio::cli

#endif
