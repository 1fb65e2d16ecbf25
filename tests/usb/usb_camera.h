// SPDX-License-Identifier: MIT
// An emulated USB camera for tests: umockdev presents USB devices (sysfs
// attributes, descriptors, /dev/bus/usb nodes) inside the test process, and
// an ioctl handler answers libusb's usbdevfs calls the way the kernel and a
// real device do:
//
//   - bulk OUT data goes to the virtual camera's engine (in-process), or to a
//     log only when no engine is plugged in (raw mode), once a short or
//     zero-length packet has ended the transfer;
//   - every reply piece of the engine (or Send() in raw mode) is what the
//     device writes to its IN endpoint: packets of wMaxPacketSize, a short
//     last packet, or a zero-length packet after an exact multiple;
//   - an IN URB takes whole packets: a short packet ends it, a packet bigger
//     than the room left completes it with -EOVERFLOW (the packet is lost);
//   - claims are per open file, as in the kernel: a claim, or a transfer on
//     an interface another file claimed, fails with EBUSY;
//   - the still-image class Device Reset request and USBDEVFS_RESET drop what
//     the device holds of an unfinished request and start a fresh engine
//     link, as a camera starts afresh; Get Device Status answers "OK".
//
// Programs started with LD_PRELOAD=libumockdev-preload.so.0 (and the
// UMOCKDEV_DIR this process has set) use the same devices. The device node is
// a pty whose writability follows "a URB is reapable" (the "pty gate"), so
// libusb sleeps in poll() instead of spinning while it waits.
#ifndef QXKAMVIO_TESTS_USB_USB_CAMERA_H
#define QXKAMVIO_TESTS_USB_USB_CAMERA_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kamvio::camera {
class Engine;
}

namespace usbtest {

using Bytes = std::vector<uint8_t>;

struct EndpointLayout {
  uint8_t address;     // 0x81 = IN 1, 0x02 = OUT 2
  uint8_t attributes;  // 2 bulk, 3 interrupt
};

struct InterfaceLayout {
  uint8_t interfaceClass;  // 6 still image, 0xFF vendor
  std::vector<EndpointLayout> endpoints;
};

struct DeviceLayout {
  unsigned bus = 1, address = 2;
  uint16_t vendor = 0x1234, product = 0x5678;
  std::string manufacturer = "Kamvio Labs", productName = "Virtual Still Camera", serial = "KV0001";
  uint16_t packetSize = 512;
  std::vector<InterfaceLayout> interfaces;
};

// A still-image camera: interface 0 of class 6 with bulk OUT 0x02, bulk IN
// 0x81 and an interrupt IN 0x83, as still-image devices have.
DeviceLayout StillCamera(unsigned address, uint16_t product = 0x5678, const std::string& serial = "KV0001");

// What the device saw, for the tests' checks.
struct DeviceLog {
  std::vector<uint32_t> outTransfers;  // lengths of bulk OUT URBs, in order
  std::vector<uint32_t> inRequests;    // buffer lengths of bulk IN URBs
  unsigned overflows = 0;
  unsigned abandonedIns = 0;           // bulk IN URBs the host gave up waiting
                                       // for (libusb discards one at its time-out)
  unsigned clearHalts = 0;
  unsigned claims = 0, busyClaims = 0;
  unsigned takeovers = 0;              // claims taken from another file
                                       // (USBDEVFS_DISCONNECT_CLAIM)
};

class EmulatedDevice {
 public:
  virtual ~EmulatedDevice() = default;
  // Connects a fresh engine link (nullptr: raw mode) and plugs the device in.
  virtual void Plug(kamvio::camera::Engine* engine) = 0;
  // Pulls the device out: waiting URBs end with -EPROTO (as usbfs ends them
  // when a device drops off the bus), later calls get ENODEV.
  virtual void Unplug() = 0;
  // Raw mode: the device writes these bytes to its IN endpoint.
  virtual void Send(const Bytes& bytes) = 0;
  // Halts the IN endpoint instead of sending the next reply (which is lost),
  // until CLEAR_HALT.
  virtual void StallNextIn() = 0;
  // Until the next Plug, a write that fills its last packet is not ended by
  // a zero-length packet (devices that rely on the length inside).
  virtual void OmitZeroLengthPackets() = 0;
  // Unplugs once n more bulk IN bytes have been delivered.
  virtual void UnplugAfterInBytes(uint64_t n) = 0;
  // SIGKILLs process pid once the OUT data of a transfer that has not ended
  // reaches n bytes: the process dies between the transfers of one request,
  // the device holding its first part.
  virtual void KillWhenOutHeld(uint64_t n, int pid) = 0;
  virtual DeviceLog Log() = 0;
  virtual void ClearLog() = 0;
  // false: USBDEVFS_DISCONNECT_CLAIM is unknown (ENOTTY), as before Linux
  // 3.16; true again at Plug.
  virtual void KnowsDisconnectClaim(bool knows) = 0;
  virtual std::string Node() const = 0;  // /dev/bus/usb/BBB/DDD
};

class Testbed {
 public:
  virtual ~Testbed() = default;
  virtual EmulatedDevice& Device(unsigned address) = 0;
};

// The process's testbed, made on first call with these devices (later calls
// ignore the argument). Call it before the library's first USB open: libusb
// enumerates once. Throws std::runtime_error without the umockdev preload.
Testbed& SharedTestbed(const std::vector<DeviceLayout>& devices);

}  // namespace usbtest

#endif
