// SPDX-License-Identifier: MIT
// What a USB device path means (host/posix/usb_match.h), read by the one
// parser that the library's USB channel and the kamvio tool share: each row a
// path and what it names, or that it is malformed. Which device a path opens
// is tested against emulated devices in usb/usb_test.cpp.
#include "host/posix/usb_match.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using kamvio::host::usb::IsUsbPath;
using kamvio::host::usb::ParsePath;
using kamvio::host::usb::Target;

struct PathRow {
  const char* name;
  const char* path;
  bool ok;
  Target::Kind kind = Target::kAny;
  unsigned vendor = 0, product = 0;
  const char* serial = nullptr;  // nullptr: none
  unsigned bus = 0, address = 0;
  bool node = false;             // target.node is the path
};
void PrintTo(const PathRow& row, std::ostream* os) { *os << '"' << row.path << '"'; }

PathRow Bad(const char* name, const char* path) { return {name, path, false}; }
PathRow Any(const char* name, const char* path) { return {name, path, true, Target::kAny}; }
PathRow Ids(const char* name, const char* path, unsigned vendor, unsigned product, const char* serial = nullptr) {
  return {name, path, true, Target::kVendorProduct, vendor, product, serial};
}
PathRow Address(const char* name, const char* path, unsigned bus, unsigned address, bool node = false) {
  return {name, path, true, Target::kBusAddress, 0, 0, nullptr, bus, address, node};
}

class UsbPath : public ::testing::TestWithParam<PathRow> {};

TEST_P(UsbPath, Parses) {
  const PathRow& row = GetParam();
  EXPECT_TRUE(IsUsbPath(row.path));
  Target target;
  ASSERT_EQ(ParsePath(row.path, &target), row.ok);
  if (!row.ok) return;
  EXPECT_EQ(target.kind, row.kind);
  EXPECT_EQ(target.vendor, row.vendor);
  EXPECT_EQ(target.product, row.product);
  EXPECT_EQ(target.hasSerial, row.serial != nullptr);
  EXPECT_EQ(target.serial, row.serial != nullptr ? row.serial : "");
  EXPECT_EQ(target.bus, row.bus);
  EXPECT_EQ(target.address, row.address);
  EXPECT_EQ(target.node, row.node ? row.path : "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UsbPath,
    ::testing::Values(
        Any("TheOnlyCamera", "usb:"),
        Ids("VendorProduct", "usb:1234:5678", 0x1234, 0x5678),
        Ids("HexEitherCase", "usb:abCD:EF01", 0xABCD, 0xEF01),
        Ids("FewerDigits", "usb:4a9:1", 0x4A9, 0x1),
        Ids("Serial", "usb:1234:5678:KV0002", 0x1234, 0x5678, "KV0002"),
        Ids("SerialWithColons", "usb:1234:5678:A:B", 0x1234, 0x5678, "A:B"),
        Address("BusAndAddress", "usb:001,004", 1, 4),
        Address("BusAndAddressShort", "usb:2,13", 2, 13),
        Address("Highest", "usb:255,255", 255, 255),
        Address("Node", "/dev/bus/usb/001/004", 1, 4, true),
        Address("NodeShort", "/dev/bus/usb/3/17", 3, 17, true),
        Bad("VendorTooLong", "usb:12345:1"),
        Bad("NotHex", "usb:zz"),
        Bad("NotHexDigit", "usb:12g4:5678"),
        Bad("NoProduct", "usb:1234"),
        Bad("EmptyProduct", "usb:1234:"),
        Bad("EmptyVendor", "usb::5678"),
        // The kamvio tool's own parser took these four until the parsers
        // became one (strtoul's "0x" and leading white space, with a sign
        // after it; an empty serial as none); the library never did.
        Bad("HexPrefix", "usb:0x12:5678"),
        Bad("EmptySerial", "usb:1234:5678:"),
        Bad("LeadingSpace", "usb: 1,2"),
        Bad("SpaceThenSign", "usb:1, +2"),
        Bad("Sign", "usb:+1,2"),
        Bad("NegativeAddress", "usb:1,-2"),
        Bad("TwoCommas", "usb:1,2,3"),
        Bad("EmptyBus", "usb:,2"),
        Bad("EmptyAddress", "usb:1,"),
        Bad("BusTooLarge", "usb:256,1"),
        Bad("AddressTooManyDigits", "usb:1,0001"),
        Bad("NodeWithoutAddress", "/dev/bus/usb/001"),
        Bad("NodeTrailingSlash", "/dev/bus/usb/001/004/"),
        Bad("NodeFolder", "/dev/bus/usb/"),
        Bad("NodeTooLarge", "/dev/bus/usb/001/300")),
    [](const ::testing::TestParamInfo<PathRow>& info) { return std::string(info.param.name); });

TEST(UsbPathPrefix, OnlyUsbPathsAreUsbPaths) {
  EXPECT_FALSE(IsUsbPath(nullptr));
  EXPECT_FALSE(IsUsbPath(""));
  EXPECT_FALSE(IsUsbPath("USB:"));
  EXPECT_FALSE(IsUsbPath("usb"));
  EXPECT_FALSE(IsUsbPath("/tmp/cam.sock"));
  EXPECT_FALSE(IsUsbPath("/dev/bus/usb"));
  Target target;
  EXPECT_FALSE(ParsePath(nullptr, &target));
  EXPECT_FALSE(ParsePath("/tmp/cam.sock", &target));
}

}  // namespace
