// SPDX-License-Identifier: MIT
// An in-process link to the virtual camera, for tests: a thread-safe duplex
// byte pipe between a client side and one engine connection. What the client
// writes goes to the engine at once (on the writer's thread); the engine's
// reply pieces become readable when their fault delays have passed, so a
// delayed or piecemeal reply needs no extra thread.
//
// Client side, shaped like a device:
//   Write  - false once either side has closed the link.
//   Read   - true with *got > 0 when bytes were there (possibly fewer than
//            max); true with *got == 0 at end of stream (the camera dropped
//            the link and everything before that was read); false when
//            nothing arrived within timeoutMs (negative: wait without limit)
//            or the client side was closed.
//   Close  - ends the link; the engine drops any unfinished upload.
#ifndef KAMVIO_CAMERA_IN_PROCESS_H
#define KAMVIO_CAMERA_IN_PROCESS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/engine.h"

namespace kamvio::camera {

class InProcessLink {
 public:
  explicit InProcessLink(Engine& engine);
  ~InProcessLink();
  InProcessLink(const InProcessLink&) = delete;
  InProcessLink& operator=(const InProcessLink&) = delete;

  bool Write(const void* data, size_t size);
  bool Read(void* buffer, size_t max, size_t* got, int timeoutMs);
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::unique_ptr<CameraConnection> conn_;
  std::deque<Timed> queue_;
  Clock::time_point lastAt_;
  bool cameraClosed_ = false;
  bool clientClosed_ = false;
};

}  // namespace kamvio::camera

#endif
