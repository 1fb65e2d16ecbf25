// The USB device channel of the POSIX host: a camera on a USB port, reached
// through libusb-1.0 on the bulk endpoints of its still-image interface.
// posix_host.cpp dispatches here for the paths IsUsbPath accepts and turns the
// errno values these functions return (0 = success) into the host error code.
//
// Paths: "usb:" (the only still-image device present), "usb:VVVV:PPPP" (hex
// vendor and product, the first match), "usb:VVVV:PPPP:SERIAL",
// "usb:BUS,ADDR" (decimal) and "/dev/bus/usb/BBB/DDD"; usb_match.h reads
// them, for this channel and for the kamvio tool alike.
//
// Linux lets one process at a time claim an interface, while several
// processes share the camera by taking turns on the camera lock. So the
// interface is claimed only while this process holds a camera lock: the
// POSIX host calls HoldBegins when its outermost hold begins and HoldEnds
// before that hold is released, and every open channel follows. Open runs
// under the lock and claims at once, so a busy interface fails the open. A
// call made outside any hold (a purge from KamvioFlushBuffers) claims the
// interface for that call only.
#ifndef QXKAMVIO_HOST_POSIX_USB_CHANNEL_H
#define QXKAMVIO_HOST_POSIX_USB_CHANNEL_H

#include <atomic>
#include <cstdint>

#include "host/posix/usb_match.h"  // IsUsbPath: the paths this channel serves

namespace kamvio::host::usb {

struct Channel;

// Each returns 0 or an errno value: ENOENT no such device, EACCES no
// permission, EBUSY another program claimed the interface, ENOTUNIQ "usb:"
// found several cameras, ENXIO no usable interface, EINVAL a malformed path,
// ENODEV the camera was unplugged, ETIMEDOUT nothing within the read bound,
// EPIPE a stalled endpoint (cleared for the next call), EIO anything else.
int Open(const char* path, int timeoutMs, Channel** channel);
int Write(Channel* channel, const void* data, uint32_t size);
int Read(Channel* channel, void* area, uint32_t count, uint32_t* got);
int Purge(Channel* channel);
void Close(Channel* channel);

// This process's outermost hold of a camera lock begins / is about to end.
// ourTurnWasLast: no other process took the lock since this one last held
// it, so nobody else can have left anything on the bus. tookOver: the last
// holder died holding it. shared: the lock record's word for what the bus
// holds, kept up to date during the hold for the next holder (nullptr: none).
void HoldBegins(bool ourTurnWasLast, bool tookOver, std::atomic<uint32_t>* shared);
void HoldEnds();

// In a child after fork: the parent's channels are no longer ours.
void ForgetAfterFork();

}  // namespace kamvio::host::usb

#endif  // QXKAMVIO_HOST_POSIX_USB_CHANNEL_H
