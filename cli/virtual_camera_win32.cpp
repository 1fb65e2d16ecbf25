// `kamvio --virtual DIR` on Windows: the virtual camera's engine served on a
// private named pipe (\\.\pipe\kamvio-virtual-PID-N) from background
// threads of this process. A pipe is no file, so nothing is left to remove.
#include <exception>
#include <atomic>
#include <cstdio>

#include "camera/engine.h"
#include "camera/pipe_server_win32.h"
#include "cli/platform.h"
#include "cli/virtual_camera.h"

namespace kamvio::cli {

struct VirtualCamera::Parts {
  std::unique_ptr<camera::Engine> engine;
  std::unique_ptr<camera::PipeServer> server;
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
    static std::atomic<unsigned> serial{0};
    socketPath_ = "\\\\.\\pipe\\kamvio-virtual-" + std::to_string(platform::ProcessId()) + "-" +
                  std::to_string(serial.fetch_add(1));
    parts_->server = std::make_unique<camera::PipeServer>(*parts_->engine, socketPath_);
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
}

void VirtualCamera::RemoveFilesNow() const {}

}  // namespace kamvio::cli
