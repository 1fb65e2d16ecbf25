// SPDX-License-Identifier: MIT
// The end-to-end fixture's camera as a real USB device: kamvio-camera
// --functionfs on the card, bound to this machine's UDC (gadget.h), reached
// through the real usbfs by its /dev/bus/usb node. The node, not "usb:":
// without a udev daemon libusb learns of no device plugged in after it
// started, and every camera here is plugged in anew.
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/e2e/fixture.h"
#include "tests/usb/gadget.h"

namespace e2e {
namespace {

class GadgetCamera;
// The camera on the bus now: one that ends after its successor started
// must not pull the successor off.
GadgetCamera* g_current = nullptr;

class GadgetCamera : public VirtualCamera {
 public:
  GadgetCamera(const std::string& cardDir, const CameraSetup& setup) : card_(cardDir) {
    std::vector<std::string> options = {"--mhbs", std::to_string(setup.mhbs), "--thumb-width",
                                        std::to_string(setup.thumbWidth), "--thumb-height",
                                        std::to_string(setup.thumbHeight)};
    for (const std::string& fault : setup.faults) {
      options.push_back("--fault");
      options.push_back(fault);
    }
    node_ = gadget::Start(cardDir, options);
    if (node_.empty()) throw std::runtime_error("the USB camera did not come up (is KAMVIO_GADGET set?)");
    g_current = this;
  }
  ~GadgetCamera() override { Stop(); }
  std::string DevicePath() const override { return node_; }
  std::string CardDir() const override { return card_; }
  void Stop() override {
    if (g_current != this) return;
    g_current = nullptr;
    gadget::Stop();
  }

 private:
  std::string card_, node_;
};

}  // namespace

std::unique_ptr<VirtualCamera> StartCamera(const std::string& cardDir, const CameraSetup& setup) {
  return std::make_unique<GadgetCamera>(cardDir, setup);
}

}  // namespace e2e
