// SPDX-License-Identifier: MIT
// Facts about this process and others that the lock needs, read once where
// reading costs a system call, and made anew in a forked child.
#ifndef QXKAMVIO_HOST_POSIX_PROCESS_H
#define QXKAMVIO_HOST_POSIX_PROCESS_H

#include <cstdint>

namespace kamvio::host::posix {

// Our pid (getpid() is a system call, and the holder is written on every
// take of the lock).
int32_t ProcessId();
// When process `pid` started (clock ticks after boot); 0 when unknown.
uint64_t ProcessStartTicks(int32_t pid);
// Our own start, read once.
uint64_t OwnStartTicks();
// How many forks this process's line has been through: a handle made in
// another generation belongs to a parent.
uint32_t ForkGeneration();

// Waits until process `pid`, which started at `startTicks` (0: unknown),
// has ended and its files are closed, at most `limitMs`; at once when it is
// us, gone, or a later process that reuses its pid.
void WaitUntilEnded(int32_t pid, uint64_t startTicks, int limitMs);

// Installs the fork handlers of the whole host once (at load).
bool InstallForkHandlers();

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_PROCESS_H
