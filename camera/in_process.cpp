// SPDX-License-Identifier: MIT
// In-process link to the virtual camera (see in_process.h).
#include "camera/in_process.h"

#include <algorithm>
#include <cstring>

namespace kamvio::camera {

// Feeds each write to the engine on the caller's thread and queues the reply pieces, each stamped
// with the time it becomes readable. Read drains the pieces that are due, or sleeps on the
// condition variable until one is. A single mutex guards the connection, the queue and both closed
// flags, so the two sides may use different threads.
InProcessLink::InProcessLink(Engine& engine) : conn_(engine.Connect()) {}

InProcessLink::~InProcessLink() { Close(); }

bool InProcessLink::Write(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Either flag means conn_ has been reset, so this test must come before Feed.
  if (clientClosed_ || cameraClosed_) return false;
  EngineOutput out = conn_->Feed(static_cast<const uint8_t*>(data), size);
  // Delays count from the last queued piece if that is later than now, which keeps the queue in
  // time order. With lastAt_ at 100 ms, a piece delayed 20 ms and written at 40 ms is due at 120
  // ms.
  Clock::time_point at = std::max(Clock::now(), lastAt_);
  for (ReplyPiece& piece : out.pieces) {
    at += std::chrono::milliseconds(piece.delayMs);
    // An empty piece is not queued, but its delay has already moved the time of those after it.
    if (!piece.bytes.empty()) queue_.push_back(Timed{std::move(piece.bytes), 0, at});
  }
  lastAt_ = at;
  conn_->Delivered();  // queued counts as sent: the reader sees it in order
  if (out.close) {
    cameraClosed_ = true;
    conn_.reset();
  }
  ready_.notify_all();
  return true;
}

bool InProcessLink::Read(void* buffer, size_t max, size_t* got, int timeoutMs) {
  *got = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool bounded = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (clientClosed_) return false;
    Clock::time_point now = Clock::now();
    if (!queue_.empty() && queue_.front().at <= now) {
      uint8_t* out = static_cast<uint8_t*>(buffer);
      // One read may merge several due pieces; a piece that does not fit stays in front with pos
      // advanced.
      while (*got < max && !queue_.empty() && queue_.front().at <= now) {
        Timed& t = queue_.front();
        size_t n = std::min(max - *got, t.bytes.size() - t.pos);
        std::memcpy(out + *got, t.bytes.data() + t.pos, n);
        *got += n;
        t.pos += n;
        if (t.pos == t.bytes.size()) queue_.pop_front();
      }
      return true;
    }
    if (queue_.empty() && cameraClosed_) return true;  // end of stream
    if (bounded && now >= deadline) return false;
    if (!queue_.empty() && (!bounded || queue_.front().at < deadline)) {
      const Clock::time_point due = queue_.front().at;  // the queue may change while waiting
      ready_.wait_until(lock, due);
    } else if (bounded) {
      ready_.wait_until(lock, deadline);
    } else {
      ready_.wait(lock);
    }
  }
}

void InProcessLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  clientClosed_ = true;
  conn_.reset();
  queue_.clear();
  ready_.notify_all();
}

}  // namespace kamvio::camera
