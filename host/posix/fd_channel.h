// SPDX-License-Identifier: MIT
// The descriptor channel of the POSIX host: a camera behind a Unix-domain
// stream socket (the virtual camera listens on one), a character device or
// a FIFO. posix_host.cpp dispatches here for every path that is not a USB
// path. Each call sets the host error code when it fails.
#ifndef QXKAMVIO_HOST_POSIX_FD_CHANNEL_H
#define QXKAMVIO_HOST_POSIX_FD_CHANNEL_H

#include <cstdint>

namespace kamvio::host::posix {

struct FdChannel;

// Connects to the socket or opens the device at `path`; nullptr when it
// cannot (ENODEV for a path that is neither).
FdChannel* OpenFdChannel(const char* path, uint32_t readBoundMs);
// Sends the whole packet, each stall waiting at most the read bound.
bool FdWrite(FdChannel* channel, const void* data, uint32_t size);
// At most `count` bytes; 0 at end of stream; fails when nothing came within
// the read bound.
bool FdRead(FdChannel* channel, void* area, uint32_t count, uint32_t* got);
// True once a write failed part-way: the channel must be opened anew.
bool FdTorn(FdChannel* channel);
// Drops what waits to be read (see fd_channel.cpp for what more).
bool FdPurge(FdChannel* channel);
void FdClose(FdChannel* channel);

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_FD_CHANNEL_H
