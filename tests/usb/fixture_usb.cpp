// SPDX-License-Identifier: MIT
// The end-to-end fixture's camera over USB: the virtual camera's engine
// behind an emulated USB still camera (usb_camera.h) with 512-byte packets,
// reached by the library through the path "usb:" (the only camera present).
#include <memory>
#include <string>

#include "camera/engine.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/fixture_common.h"
#include "tests/usb/usb_camera.h"

namespace e2e {
namespace {

class UsbCamera;
// The camera plugged in now: a test may start the next camera before it
// drops the last one, whose end must not unplug its successor.
UsbCamera* g_plugged = nullptr;

class UsbCamera : public VirtualCamera {
 public:
  UsbCamera(const std::string& cardDir, const CameraSetup& setup)
      : device_(usbtest::SharedTestbed({usbtest::StillCamera(2)}).Device(2)) {
    engine_ = std::make_unique<kamvio::camera::Engine>(OptionsFor(cardDir, setup));
    AddFaults(engine_->Faults(), setup);
    device_.Plug(engine_.get());
    g_plugged = this;
  }
  ~UsbCamera() override { Stop(); }
  std::string DevicePath() const override { return "usb:"; }
  std::string CardDir() const override { return engine_->Card().Root(); }
  // A camera that is stopped is pulled out of the port.
  void Stop() override {
    if (g_plugged != this) return;
    device_.Unplug();
    g_plugged = nullptr;
  }

 private:
  usbtest::EmulatedDevice& device_;
  std::unique_ptr<kamvio::camera::Engine> engine_;
};

}  // namespace

std::unique_ptr<VirtualCamera> StartCamera(const std::string& cardDir, const CameraSetup& setup) {
  return std::make_unique<UsbCamera>(cardDir, setup);
}

}  // namespace e2e
