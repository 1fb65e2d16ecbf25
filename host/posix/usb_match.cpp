// SPDX-License-Identifier: MIT
// USB paths and the still-image test (see usb_match.h).
#include "host/posix/usb_match.h"

#include <libusb.h>

#include <cstring>

namespace kamvio::host::usb {
namespace {

constexpr const char kNodePrefix[] = "/dev/bus/usb/";

// Digits only (no sign, space or "0x", unlike strtoul), 1 to maxDigits of
// them, at most maxValue.
bool ParseNumber(const std::string& text, int base, size_t maxDigits, unsigned maxValue, unsigned* value) {
  // The digit limit is checked before any arithmetic, so v cannot wrap: the callers allow at most
  // 4 hex digits (0xFFFF) or 3 decimal ones (999).
  if (text.empty() || text.size() > maxDigits) return false;
  unsigned v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  // Three decimal digits can still exceed a byte: "256" passes the length check and is refused
  // here. *value is written only on success.
  if (v > maxValue) return false;
  *value = v;
  return true;
}

// Packs the bus above the 8-bit address, so comparing two results compares buses first: bus 1,
// address 200 gives 456, below bus 2, address 1 at 513.
unsigned BusAddress(libusb_device* device) {
  return (static_cast<unsigned>(libusb_get_bus_number(device)) << 8) | libusb_get_device_address(device);
}

}  // namespace

bool IsUsbPath(const char* path) {
  // sizeof counts the terminating null, which a longer path does not have at that position, hence
  // the - 1.
  return path != nullptr && (std::strncmp(path, "usb:", 4) == 0 ||
                             std::strncmp(path, kNodePrefix, sizeof kNodePrefix - 1) == 0);
}

bool ParsePath(const char* path, Target* target) {
  if (!IsUsbPath(path)) return false;
  const std::string p = path;
  if (p.compare(0, sizeof kNodePrefix - 1, kNodePrefix) == 0) {
    const std::string rest = p.substr(sizeof kNodePrefix - 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    target->kind = Target::kBusAddress;
    target->node = p;
    // Leading zeros are accepted, so "001/004" gives bus 1, address 4. A further slash lands in
    // the address text and fails as a non-digit.
    return ParseNumber(rest.substr(0, slash), 10, 3, 255, &target->bus) &&
           ParseNumber(rest.substr(slash + 1), 10, 3, 255, &target->address);
  }
  const std::string rest = p.substr(4);
  if (rest.empty()) {
    target->kind = Target::kAny;
    return true;
  }
  const size_t comma = rest.find(',');
  if (comma != std::string::npos) {
    target->kind = Target::kBusAddress;
    return ParseNumber(rest.substr(0, comma), 10, 3, 255, &target->bus) &&
           ParseNumber(rest.substr(comma + 1), 10, 3, 255, &target->address);
  }
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  const size_t second = rest.find(':', colon + 1);
  unsigned vendor = 0, product = 0;
  // Without a second colon the product runs to the end. In "12a:31:X" the colons are at 3 and 6,
  // so the product is 6 - 3 - 1 = 2 characters, "31".
  if (!ParseNumber(rest.substr(0, colon), 16, 4, 0xFFFF, &vendor) ||
      !ParseNumber(rest.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1), 16,
                   4, 0xFFFF, &product)) {
    return false;
  }
  target->kind = Target::kVendorProduct;
  target->vendor = static_cast<uint16_t>(vendor);
  target->product = static_cast<uint16_t>(product);
  if (second != std::string::npos) {
    target->hasSerial = true;
    // Everything after the second colon is the serial, further colons included.
    target->serial = rest.substr(second + 1);
    if (target->serial.empty()) return false;
  }
  return true;
}

bool HasStillImageInterface(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  // A device in the unconfigured state has no active descriptor and so counts as no camera.
  if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return false;
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& intf = config->interface[i];
    // The loop runs on after a match, so the descriptor is freed at a single exit.
    if (intf.num_altsetting >= 1 && intf.altsetting[0].bInterfaceClass == kStillImageClass) found = true;
  }
  libusb_free_config_descriptor(config);
  return found;
}

bool ComesBefore(libusb_device* a, libusb_device* b) { return BusAddress(a) < BusAddress(b); }

}  // namespace kamvio::host::usb
