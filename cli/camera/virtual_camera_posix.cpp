// SPDX-License-Identifier: MIT
// The in-process virtual camera. Uses the engine and socket server directly
// rather than the test wrapper, which keeps a copy of every request and would
// hold a whole upload in memory twice.
#include "cli/camera/virtual_camera.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "camera/engine.h"
#include "camera/socket_server.h"

namespace kamvio::cli {

struct VirtualCamera::Parts {
  std::unique_ptr<camera::Engine> engine;
  std::unique_ptr<camera::SocketServer> server;
};

VirtualCamera::VirtualCamera() : parts_(std::make_unique<Parts>()) {}

VirtualCamera::~VirtualCamera() { Stop(); }

bool VirtualCamera::Start(const std::string& dir, std::string* error) {
  try {
    camera::CameraOptions options;
    options.dir = dir;
    options.warn = [](const std::string& message) {
      std::fprintf(stderr, "kamvio: virtual camera: %s\n", message.c_str());
    };
    parts_->engine = std::make_unique<camera::Engine>(options);
    // A socket path must fit in sun_path (108 bytes): keep the base short.
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' && std::string(tmp).size() < 60 ? tmp : "/tmp";
    std::string templ = base + "/kamvio-XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) {
      *error = "cannot create a folder for the virtual camera's socket in " + base;
      return false;
    }
    privateDir_ = templ;
    socketPath_ = privateDir_ + "/camera.sock";
    parts_->server = std::make_unique<camera::SocketServer>(*parts_->engine, socketPath_);
    if (!parts_->server->Start(error)) {
      Stop();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    Stop();
    return false;
  }
}

void VirtualCamera::Stop() {
  if (parts_->server) parts_->server->Stop();
  parts_->server.reset();
  parts_->engine.reset();
  if (!privateDir_.empty()) {
    ::unlink(socketPath_.c_str());
    ::rmdir(privateDir_.c_str());
    privateDir_.clear();
  }
}

}  // namespace kamvio::cli

namespace kamvio::cli {

void VirtualCamera::RemoveFilesNow() const {
  if (privateDir_.empty()) return;
  ::unlink(socketPath_.c_str());
  ::rmdir(privateDir_.c_str());
}

}  // namespace kamvio::cli
