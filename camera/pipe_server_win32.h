// SPDX-License-Identifier: MIT
// The Windows named-pipe transport of the virtual camera: it serves
// \\.\pipe\NAME, gives every client that connects its own engine connection
// and thread (the engine serialises their requests, as a camera shared by
// several processes does), and always has the next pipe instance waiting, so
// a client that disconnects can connect again at once. The server side uses
// overlapped I/O so that Stop() (or the destructor) can end every wait; it
// then closes every link and joins the threads. Clients open the pipe with a
// plain synchronous CreateFileA.
#ifndef KAMVIO_CAMERA_PIPE_SERVER_WIN32_H
#define KAMVIO_CAMERA_PIPE_SERVER_WIN32_H

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera/engine.h"

namespace kamvio::camera {

class PipeServer {
 public:
  // name: the full pipe path, \\.\pipe\NAME.
  PipeServer(Engine& engine, std::string name);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the first pipe instance and starts serving on a background
  // thread. Fails (with *error set) when another server owns the name.
  bool Start(std::string* error);
  void Stop();
  const std::string& Name() const { return name_; }

 private:
  struct Client {
    void* pipe = nullptr;  // HANDLE of this link's pipe instance
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop(void* instance);
  void Serve(Client* client);
  void Reap(bool all);

  Engine& engine_;
  std::string name_;
  void* stop_ = nullptr;  // manual-reset event: set once, ends every wait
  bool started_ = false;
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::list<std::unique_ptr<Client>> clients_;  // guarded by clientsMutex_
};

}  // namespace kamvio::camera

#endif
