// SPDX-License-Identifier: MIT
// `kamvio --virtual DIR`: the virtual camera's engine served on a private
// Unix socket from a background thread of this process, so the CLI can be
// used (and demonstrated) without hardware. The library reaches it through
// the socket path like any other device.
#ifndef KAMVIO_CLI_VIRTUAL_CAMERA_H
#define KAMVIO_CLI_VIRTUAL_CAMERA_H

#include <memory>
#include <string>

namespace kamvio::cli {

class VirtualCamera {
 public:
  VirtualCamera();
  ~VirtualCamera();
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;

  // Serves the card folder `dir`; false with *error when it cannot.
  bool Start(const std::string& dir, std::string* error);
  const std::string& SocketPath() const { return socketPath_; }
  // The private folder that holds the socket.
  const std::string& PrivateDir() const { return privateDir_; }
  // Closes every link and removes the socket and its folder.
  void Stop();
  // Removes the socket and its folder only, for a process that must end at
  // once (it calls nothing that could wait).
  void RemoveFilesNow() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::string socketPath_;
  std::string privateDir_;
};

}  // namespace kamvio::cli

#endif
