// SPDX-License-Identifier: MIT
// The kamvio tool's view of the USB bus: which still cameras are plugged in,
// the "devices" command, the choice of the one camera present when nothing
// else names one, and (in usb_devices_posix.cpp) the USB part of the open-failure
// diagnosis. It looks at the bus through libusb and sysfs, from outside the
// library, which only says "failed".
#ifndef KAMVIO_CLI_USB_DEVICES_H
#define KAMVIO_CLI_USB_DEVICES_H

#include <string>
#include <vector>

namespace kamvio::cli {

struct UsbCamera {
  unsigned bus = 0, address = 0;
  unsigned vendor = 0, product = 0;
  std::string manufacturer, productName, serial;  // "" when unknown
  std::string node;                               // /dev/bus/usb/BBB/DDD
  bool canOpen = false;                           // this user may open the node
};

// Every USB device with a still-image interface, by bus and address.
std::vector<UsbCamera> ListUsbCameras();

// The path that names this camera best: usb:VVVV:PPPP:SERIAL when it has a
// serial number, else usb:BUS,ADDR.
std::string UsbPathOf(const UsbCamera& camera);
// "usb:... 1234:5678 Maker Model, serial S" for messages.
std::string Describe(const UsbCamera& camera);

// `kamvio devices`: one line per camera on standard output; an exit code.
int ListDevicesCommand();

// When nothing names a camera: the path of the one still camera present,
// with *note saying which was chosen; "" when there is none or several, with
// *note saying so.
std::string ChooseOnlyUsbCamera(std::string* note);

}  // namespace kamvio::cli

#endif
