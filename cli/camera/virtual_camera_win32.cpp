// SPDX-License-Identifier: MIT
// `kamvio --virtual DIR` on Windows: the virtual camera's engine served on a
// private named pipe (\\.\pipe\kamvio-virtual-PID-N) from background
// threads of this process. A pipe is no file, so nothing is left to remove.
//
// The camera's storage names files with narrow (code page) paths, while the
// tool's paths are UTF-8: a card folder whose name is not plain ASCII is
// handed over by its short (8.3) name, which is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <exception>
#include <atomic>
#include <cstdio>

#include "camera/engine.h"
#include "camera/pipe_server_win32.h"
#include "cli/os/platform.h"
#include "cli/camera/virtual_camera.h"

namespace kamvio::cli {
namespace {

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The folder as the storage can open it; false with *error when it has no
// ASCII name.
bool NarrowFolder(const std::string& dir, std::string* narrow, std::string* error) {
  if (IsAscii(dir)) {
    *narrow = dir;
    return true;
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, dir.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, dir.c_str(), -1, &wide[0], n);
  wchar_t shortName[MAX_PATH * 2];
  const DWORD length = GetShortPathNameW(wide.c_str(), shortName, MAX_PATH * 2);
  if (length > 0 && length < MAX_PATH * 2) {
    std::string ascii;
    for (DWORD i = 0; i < length; ++i) ascii += shortName[i] < 0x80 ? static_cast<char>(shortName[i]) : '\x80';
    if (IsAscii(ascii)) {
      *narrow = ascii;
      return true;
    }
  }
  *error = "the virtual camera on Windows needs a card folder with a plain ASCII name or a short (8.3) name, and " +
           dir + " has neither";
  return false;
}

}  // namespace

struct VirtualCamera::Parts {
  std::unique_ptr<camera::Engine> engine;
  std::unique_ptr<camera::PipeServer> server;
};

VirtualCamera::VirtualCamera() : parts_(std::make_unique<Parts>()) {}

VirtualCamera::~VirtualCamera() { Stop(); }

bool VirtualCamera::Start(const std::string& dir, std::string* error) {
  try {
    camera::CameraOptions options;
    if (!NarrowFolder(dir, &options.dir, error)) return false;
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
