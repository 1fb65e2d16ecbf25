// SPDX-License-Identifier: MIT
// devices: the USB cameras plugged in. Needs no open camera.
#include "cli/command_table.h"
#include "cli/open/usb_devices.h"

namespace kamvio::cli {

CommandRow DevicesCommand() {
  CommandRow row;
  row.name = "devices";
  row.help = "List the USB cameras plugged in, with the path to use";
  row.needsCamera = false;
  row.run = [](Camera*) { return ListDevicesCommand(); };
  return row;
}

}  // namespace kamvio::cli
