// SPDX-License-Identifier: MIT
// A virtual camera for tests: the engine served on a Unix socket from a
// background thread, with the card, the fault plan and a log of every whole
// request at hand.
//
//   kamvio::camera::CameraOptions options;
//   options.dir = cardDir;
//   kamvio::camera::TestCamera camera(options);       // private socket path
//   KamvioInitialize(camera.SocketPath().c_str());
//   camera.Faults().Add({kamvio::camera::FaultKind::kResultCode, 0x42, 2, false, 5});
//   ... camera.Requests() holds the request bytes in order ...
//
// The constructor throws std::runtime_error (or std::invalid_argument for bad
// options) when the camera cannot start.
#ifndef KAMVIO_CAMERA_TEST_CAMERA_H
#define KAMVIO_CAMERA_TEST_CAMERA_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/engine.h"
#include "camera/faults.h"
#include "camera/options.h"
#include "camera/socket_server.h"
#include "camera/storage.h"

namespace kamvio::camera {

class TestCamera {
 public:
  // socketPath "" = a fresh path in a private temporary directory.
  explicit TestCamera(CameraOptions options, std::string socketPath = "");
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  const std::string& SocketPath() const { return socketPath_; }
  FaultPlan& Faults() { return engine_->Faults(); }
  Storage& Card() { return engine_->Card(); }
  const std::string& CardDir() const { return engine_->Card().Root(); }
  Engine& CameraEngine() { return *engine_; }
  // Every whole request packet received, in arrival order, over all links.
  std::vector<std::vector<uint8_t>> Requests() const { return engine_->Requests(); }
  void ClearRequests() { engine_->ClearRequests(); }
  // Closes every link and removes the socket (and the private directory).
  void Stop();

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<SocketServer> server_;
  std::string socketPath_;
  std::string privateDir_;
};

}  // namespace kamvio::camera

#endif
