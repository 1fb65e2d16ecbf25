// SPDX-License-Identifier: MIT
// TestCamera: engine + socket server on a private path (see test_camera.h).
#include "camera/test_camera.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kamvio::camera {

// Starts an engine with request recording switched on and a socket server that refers to it,
// choosing a fresh private path when none is given.
TestCamera::TestCamera(CameraOptions options, std::string socketPath)
    : socketPath_(std::move(socketPath)) {
  options.recordRequests = true;
  engine_ = std::make_unique<Engine>(std::move(options));
  if (socketPath_.empty()) {
    // Short base: a socket path must fit in sun_path (108 bytes).
    const char* tmp = std::getenv("TMPDIR");
    // A base of at most 59 bytes gives a socket path of at most 89.
    std::string base = tmp != nullptr && *tmp != '\0' && std::string(tmp).size() < 60 ? tmp : "/tmp";
    std::string templ = base + "/kamvio-cam-XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("cannot create " + templ);
    privateDir_ = templ;
    socketPath_ = privateDir_ + "/camera.sock";
  }
  server_ = std::make_unique<SocketServer>(*engine_, socketPath_);
  std::string error;
  if (!server_->Start(&error)) {
    // A constructor that throws gets no destructor call, so the private directory is removed here.
    Stop();
    throw std::runtime_error("virtual camera: " + error);
  }
}

TestCamera::~TestCamera() { Stop(); }

void TestCamera::Stop() {
  // The server goes first because rmdir needs an empty directory.
  if (server_) server_->Stop();
  if (!privateDir_.empty()) {
    ::rmdir(privateDir_.c_str());
    privateDir_.clear();
  }
}

}  // namespace kamvio::camera
