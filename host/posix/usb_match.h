// SPDX-License-Identifier: MIT
// What a USB device path means and which USB devices count as cameras, in
// one place for the two readers of the bus: the library's USB channel
// (usb_channel.cpp), which opens what a path names, and the kamvio tool
// (cli/open/usb_devices_posix.cpp), which lists cameras, chooses one and
// explains why a path did not open. They must agree, so both use this: one
// of the host's shared facts (shared_facts.h). The tool links only the
// public library, whose internal symbols are hidden, so usb_match.cpp is
// compiled into the library and into kamvio_host_facts
// (cmake/QxKamvioLibrary.cmake). It needs libusb-1.0 and is part of the
// POSIX host only.
//
// Paths: "usb:" (the only still-image device present), "usb:VVVV:PPPP" (hex
// vendor and product, 1 to 4 digits each; the first match),
// "usb:VVVV:PPPP:SERIAL" (a serial number that is not empty),
// "usb:BUS,ADDR" (decimal, 1 to 3 digits each, at most 255) and
// "/dev/bus/usb/BBB/DDD" (the same numbers). Digits only: no sign, space or
// "0x".
#ifndef QXKAMVIO_HOST_POSIX_USB_MATCH_H
#define QXKAMVIO_HOST_POSIX_USB_MATCH_H

#include <cstdint>
#include <string>

struct libusb_device;

namespace kamvio::host::usb {

// The interface class of a still image device (PTP cameras among them).
constexpr uint8_t kStillImageClass = 6;

// What a path names.
struct Target {
  enum Kind { kAny, kVendorProduct, kBusAddress } kind = kAny;
  uint16_t vendor = 0, product = 0;  // kVendorProduct
  bool hasSerial = false;            // kVendorProduct: serial must match too
  std::string serial;                // never empty when hasSerial
  unsigned bus = 0, address = 0;     // kBusAddress
  std::string node;                  // the /dev/bus/usb path, when given as one
};

// True for a path of the forms above by its prefix ("usb:" or
// "/dev/bus/usb/"); it need be neither well formed nor name a present device.
bool IsUsbPath(const char* path);

// Reads a path into *target; false when it is not one of the forms above
// (*target is then unspecified).
bool ParsePath(const char* path, Target* target);

// True when the device's active configuration has an interface whose first
// alternate setting is of the still-image class.
bool HasStillImageInterface(libusb_device* device);

// The order in which "the first" device is chosen: lowest bus, then lowest
// address (libusb lists devices in an order of its own).
bool ComesBefore(libusb_device* a, libusb_device* b);

}  // namespace kamvio::host::usb

#endif  // QXKAMVIO_HOST_POSIX_USB_MATCH_H
