// SPDX-License-Identifier: MIT
// The virtual camera as a real USB device, for tests that run where this
// machine is both a USB host and a USB device (a guest kernel with
// dummy_hcd): kamvio-camera --functionfs bound to the UDC by
// scripts/kamvio-gadget.sh, which $KAMVIO_GADGET names.
#ifndef QXKAMVIO_TESTS_USB_GADGET_H
#define QXKAMVIO_TESTS_USB_GADGET_H

#include <string>
#include <vector>

namespace gadget {

// False when $KAMVIO_GADGET is unset: no gadget to test against here.
bool Available();
// (Re)starts the camera on card with these kamvio-camera options and waits
// until this machine's USB host enumerated it; returns its usbfs node, or ""
// on failure.
std::string Start(const std::string& card, const std::vector<std::string>& options);
// Pulls the camera off the bus (the gadget is unbound).
bool Unbind();
// Unbinds and ends the camera.
void Stop();

}  // namespace gadget

#endif
