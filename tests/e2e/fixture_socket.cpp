// SPDX-License-Identifier: MIT
// The end-to-end fixture's camera on a Unix socket: the virtual camera runs
// in this process, serving the socket from a background thread.
#include <memory>
#include <string>

#include "camera/test_camera.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/fixture_common.h"

namespace e2e {
namespace {

class PosixCamera : public VirtualCamera {
 public:
  PosixCamera(const std::string& cardDir, const CameraSetup& setup) {
    camera_ = std::make_unique<kamvio::camera::TestCamera>(OptionsFor(cardDir, setup));
    AddFaults(camera_->Faults(), setup);
  }
  std::string DevicePath() const override { return camera_->SocketPath(); }
  std::string CardDir() const override { return camera_->CardDir(); }
  void Stop() override { camera_->Stop(); }

 private:
  std::unique_ptr<kamvio::camera::TestCamera> camera_;
};

}  // namespace

std::unique_ptr<VirtualCamera> StartCamera(const std::string& cardDir, const CameraSetup& setup) {
  return std::make_unique<PosixCamera>(cardDir, setup);
}

}  // namespace e2e
