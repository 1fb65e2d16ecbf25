/*
 * Explains a failed camera open: a USB-specific diagnosis when there is one, otherwise a general
 * "cannot-open".
 */
#include "cli/diagnosis.h"

namespace kamvio::cli {

Diagnosis DiagnoseOpenFailure(const std::string& path) {
  if (std::optional<Diagnosis> usb = DiagnoseUsbOpenFailure(path)) return *usb;
  return {"cannot-open", "cannot open the camera at " + path, ""};
}

}  // namespace kamvio::cli
