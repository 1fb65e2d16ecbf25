// SPDX-License-Identifier: MIT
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
// Linux lets one open file at a time claim an interface, while several
// processes share the camera by taking turns on the camera's lock. So the
// interface is used only while this process holds that lock: the lock
// calls HoldBegins when a hold of the camera begins and HoldEnds before it
// is released. Between holds the claim is kept where the next holder can
// take it over, and given back after a short idle time (usb_channel.cpp
// says how). Open finds the device without claiming; the host joins the
// camera's lock (camera_lock.h) and then claims with ClaimOnOpen, so an
// interface another program holds fails the open. A call made outside any
// hold (a purge from KamvioFlushBuffers) claims the interface for that call
// only, unless the claim is kept.
#ifndef QXKAMVIO_HOST_POSIX_USB_CHANNEL_H
#define QXKAMVIO_HOST_POSIX_USB_CHANNEL_H

#include <cstdint>
#include <string>

#include "host/posix/lock_record.h"
#include "host/posix/usb_match.h"  // IsUsbPath: the paths this channel serves

namespace kamvio::host::usb {

struct Channel;

// Each returns 0 or an errno value: ENOENT no such device, EACCES no
// permission, EBUSY another program claimed the interface, ENOTUNIQ "usb:"
// found several cameras, ENXIO no usable interface, EINVAL a malformed path,
// ENODEV the camera was unplugged, ETIMEDOUT nothing within the read bound,
// EPIPE a stalled endpoint (cleared for the next call), EIO anything else.
int Open(const char* path, int timeoutMs, Channel** channel);
// The camera's key for its lock, and its device node to lock (empty when
// the node cannot be found).
void Identity(Channel* channel, std::string* key, std::string* node);
// The first claim, after the camera's lock was joined: EBUSY when another
// program holds the interface.
int ClaimOnOpen(Channel* channel);
int Write(Channel* channel, const void* data, uint32_t size);
int Read(Channel* channel, void* area, uint32_t count, uint32_t* got);
int Purge(Channel* channel);
void Close(Channel* channel);

// A hold of the camera begins / is about to end on this thread. `record`:
// the camera's lock record, kept up to date during the hold for the next
// holder (nullptr: none, so nothing is known of what others left).
void HoldBegins(Channel* channel, posix::LockRecord* record);
void HoldEnds(Channel* channel, posix::LockRecord* record);

// True while the channel keeps its claim outside a hold (see
// usb_channel.cpp: "parked").
bool Parked(Channel* channel);
// Gives back a claim kept between holds; called while this process holds
// the camera's lock outside any hold (camera_lock.h WithCameraAlone), with
// the camera's record.
void GiveBack(Channel* channel, posix::LockRecord* record);

// Fork handlers: no channel is opened or closed across a fork, and in the
// child the parent's channels are no longer ours.
void ForkPrepare();
void ForkParent();
void ForgetAfterFork();

}  // namespace kamvio::host::usb

#endif  // QXKAMVIO_HOST_POSIX_USB_CHANNEL_H
