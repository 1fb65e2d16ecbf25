// SPDX-License-Identifier: MIT
// The Unix-domain stream socket transport of the virtual camera. It listens
// on a path and gives every client that connects its own engine connection
// and thread, so several processes can share the camera as they share a real
// one; the engine serialises their requests. Reply pieces are sent with
// MSG_NOSIGNAL, so a client that hangs up never raises SIGPIPE. Stop() (or
// the destructor) closes every link, joins the threads and removes the
// socket file.
#ifndef KAMVIO_CAMERA_SOCKET_SERVER_H
#define KAMVIO_CAMERA_SOCKET_SERVER_H

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera/engine.h"

namespace kamvio::camera {

class SocketServer {
 public:
  SocketServer(Engine& engine, std::string path);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Binds and starts serving on a background thread. A stale socket file
  // that nobody listens on is replaced; anything else at the path is an
  // error. False with *error set on failure.
  bool Start(std::string* error);
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Client* client);
  void Reap(bool all);
  bool WaitForStop(int timeoutMs);  // true when Stop() was called

  Engine& engine_;
  std::string path_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  bool started_ = false;
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace kamvio::camera

#endif
