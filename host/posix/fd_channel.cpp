// SPDX-License-Identifier: MIT
// The descriptor channel (see fd_channel.h).
//
// Reads wait at most the read bound for data, so a silent camera cannot
// keep the cross-process camera lock for ever. A socket reads ahead into a
// 64 KiB buffer, so the protocol reader's header and 2 KiB pieces cost one
// recv per block rather than one each; a purge drops what the buffer holds
// with what waits in the kernel. A write never raises SIGPIPE: a camera that
// hung up fails the write instead.
//
// Late replies: a reply the read bound gave up on may still come, and must
// not be read as the answer to a later request. The channel counts the
// replies it is owed: one more for each request written whose command has a
// reply (host/channel_limits.h), one less for each packet that ends (each
// begins with its length, so the stream is followed byte by byte).
//
//   owed     purge
//   -------  ------------------------------------------------------------
//   0        drops what is there, at once (a camera sends nothing unasked)
//   n > 0    reads, waiting up to the read bound in all, until n packets
//            have ended, then drops what is there. When the bound passes
//            first, a socket is connected afresh before the next request
//            (the camera drops the old connection and all it still owed);
//            other descriptors cannot be, so the count starts again at 0
//
// A request cut part-way (a write that failed after some of it went out)
// marks the channel torn; a torn socket is connected afresh before the next
// request too, so the camera never takes the next request's bytes as the
// rest of the torn one. The mark is set on the failure, not before the
// first byte: the connection is this process's alone, a process that dies
// takes it along, and the exports defer cancellation, so no write of ours
// can end half-way unseen.
#include "host/posix/fd_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "host/channel_limits.h"
#include "host/posix/errors.h"
#include "host/reply_tracker.h"

namespace kamvio::host::posix {

struct FdChannel {
  int fd = -1;
  bool isSocket = false;
  int readTimeoutMs = 0;
  // A socket's read-ahead: ahead[head, tail) arrived but is not handed out
  // yet. Only a socket has one: its connection is ours alone, whereas a FIFO
  // may be shared, and reading ahead there could take another's bytes.
  // Reads run under the camera lock, but KamvioFlushBuffers purges without
  // it, so the indices are guarded; the bytes are written only by the one
  // reader, and only while the buffer is empty.
  std::unique_ptr<uint8_t[]> ahead;
  std::mutex aheadMutex;
  uint32_t head = 0;  // guarded by aheadMutex
  uint32_t tail = 0;  // guarded by aheadMutex
  // The incoming packets, counted as they are received (guarded by
  // aheadMutex): the replies owed, the bytes of the current packet still to
  // come, or, between packets, how much of the next one's length arrived.
  ReplyTracker replies;
  // A write failed after part of a request went out, or an owed reply
  // never came: only a new connection (or opening the
  // device again) starts the camera afresh.
  std::atomic<bool> torn{false};
};

namespace {

// A socket's read-ahead: one recv takes a whole block of the camera's reply,
// which the protocol reader then asks for as a header and 2 KiB pieces.
constexpr uint32_t kReadAheadBytes = 64u * 1024u;

void Received(FdChannel* c, const void* p, size_t n) {
  std::lock_guard<std::mutex> guard(c->aheadMutex);
  c->replies.Received(static_cast<const uint8_t*>(p), n);
}

// The bound on one read or one write's waiting. The clock is read only when
// a wait really starts: an operation that finds the channel ready never
// looks at it.
class WaitBound {
 public:
  explicit WaitBound(int timeoutMs) : timeoutMs_(timeoutMs) {}

  // Waits for the descriptor to become ready within what is left of the
  // bound; false on time-out or error.
  bool Wait(int fd, short events) {
    int left = timeoutMs_;
    if (started_) {
      left = Left();
    } else {
      deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
      started_ = true;
    }
    for (;;) {
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, left);
      if (r > 0) return true;
      if (r == 0) {
        SetError(ETIMEDOUT);
        return false;
      }
      if (errno != EINTR) {
        SetErrorFromErrno();
        return false;
      }
      left = Left();
    }
  }

 private:
  int Left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    return rest < 0 ? 0 : static_cast<int>(rest);
  }

  int timeoutMs_;
  bool started_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// How a read or write waits at most the bound without a poll() per call.
// A socket blocks in the kernel with the bound as its receive and send
// time-out, so a read is one system call, as a plain blocking read is. Other
// descriptors (character devices, FIFOs) have no such time-out: they are
// non-blocking, tried first, and poll() runs only when nothing is waiting.
bool SetWaitBound(int fd, bool isSocket, int timeoutMs) {
  if (isSocket) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

FdChannel* OpenChannel(const char* path, int readTimeoutMs) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    SetErrorFromErrno();
    return nullptr;
  }
  int fd = -1;
  bool isSocket = false;
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
      SetError(ENAMETOOLONG);
      return nullptr;
    }
    std::strcpy(addr.sun_path, path);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetErrorFromErrno();
      return nullptr;
    }
    if (RetryOnEintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)); }) != 0) {
      SetErrorFromErrno();
      ::close(fd);
      return nullptr;
    }
    isSocket = true;
  } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    fd = RetryOnEintr([&] { return ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0) {
      SetErrorFromErrno();
      return nullptr;
    }
  } else {
    SetError(ENODEV);
    return nullptr;
  }
  FdChannel* device = new (std::nothrow) FdChannel;
  if (device == nullptr) {
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  device->readTimeoutMs = readTimeoutMs;
  if (!SetWaitBound(fd, isSocket, device->readTimeoutMs)) {
    SetErrorFromErrno();
    ::close(fd);
    delete device;
    return nullptr;
  }
  if (isSocket) {
    device->ahead.reset(new (std::nothrow) uint8_t[kReadAheadBytes]);
    if (device->ahead == nullptr) {
      ::close(fd);
      delete device;
      SetError(ENOMEM);
      return nullptr;
    }
  }
  device->fd = fd;
  device->isSocket = isSocket;
  return device;
}

// Called when a read or write found nothing to do: EAGAIN on a socket means
// its time-out ran out; on another descriptor, that it is not ready yet, so
// it is waited for within the bound. EINTR on a socket also waits here, so
// that a signal does not restart the kernel's time-out.
bool WaitAfter(FdChannel* device, int err, short events, WaitBound* bound) {
  if (device->isSocket && err != EINTR) {
    SetError(ETIMEDOUT);
    return false;
  }
  return bound->Wait(device->fd, events);
}

// One read of at most count bytes from the descriptor, waiting within the
// read bound: a socket in the kernel, another descriptor by poll().
bool ReadOnce(FdChannel* device, void* area, uint32_t count, uint32_t* got) {
  WaitBound bound(device->readTimeoutMs);
  for (;;) {
    ssize_t n = device->isSocket ? ::recv(device->fd, area, count, 0) : ::read(device->fd, area, count);
    if (n >= 0) {
      Received(device, area, static_cast<size_t>(n));
      *got = static_cast<uint32_t>(n);
      return true;
    }
    const int err = errno;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
      SetErrorFromErrno();
      return false;
    }
    if (err == EINTR && !device->isSocket) continue;
    // A wake-up that finds nothing after all waits again, within the same
    // bound.
    if (!WaitAfter(device, err, POLLIN, &bound)) return false;
  }
}

// A socket read through the read-ahead: what is buffered is handed out with
// no system call; otherwise one recv fills the buffer, or goes straight into
// the caller's area when that is at least as large. End of stream (0) comes
// only once the buffer is empty.
bool ReadSocket(FdChannel* device, uint8_t* area, uint32_t count, uint32_t* got) {
  {
    std::lock_guard<std::mutex> guard(device->aheadMutex);
    if (device->head < device->tail) {
      const uint32_t n = std::min(count, device->tail - device->head);
      std::memcpy(area, device->ahead.get() + device->head, n);
      device->head += n;
      *got = n;
      return true;
    }
  }
  if (count >= kReadAheadBytes) return ReadOnce(device, area, count, got);
  uint32_t n = 0;
  if (!ReadOnce(device, device->ahead.get(), kReadAheadBytes, &n)) return false;
  const uint32_t mine = std::min(count, n);
  std::memcpy(area, device->ahead.get(), mine);
  std::lock_guard<std::mutex> guard(device->aheadMutex);
  device->head = mine;
  device->tail = n;
  *got = mine;
  return true;
}

// Ends a failed write; `partly`: some of the request went out.
bool Failed(FdChannel* device, bool partly) {
  if (partly) device->torn.store(true, std::memory_order_relaxed);
  return false;
}

}  // namespace

bool FdWrite(FdChannel* device, const void* data, uint32_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t left = size;
  while (left > 0) {
    // MSG_NOSIGNAL: a camera that hung up fails the write, never kills us.
    ssize_t n = device->isSocket ? ::send(device->fd, p, left, MSG_NOSIGNAL)
                                 : ::write(device->fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
        SetErrorFromErrno();
        return Failed(device, left < size);
      }
      if (err == EINTR && !device->isSocket) continue;
      // Each stall of the write gets the whole bound.
      WaitBound bound(device->readTimeoutMs);
      if (!WaitAfter(device, err, POLLOUT, &bound)) return Failed(device, left < size);
      continue;
    }
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  if (RequestExpectsReply(data, size)) {
    std::lock_guard<std::mutex> guard(device->aheadMutex);
    device->replies.Asked();
  }
  return true;
}

bool FdTorn(FdChannel* device) { return device->torn.load(std::memory_order_relaxed); }

bool FdRead(FdChannel* device, void* area, uint32_t count, uint32_t* got) {
  *got = 0;
  if (count == 0) return true;
  return device->isSocket ? ReadSocket(device, static_cast<uint8_t*>(area), count, got)
                          : ReadOnce(device, area, count, got);
}

bool FdPurge(FdChannel* device) {
  bool owed;
  {
    std::lock_guard<std::mutex> guard(device->aheadMutex);
    device->head = device->tail = 0;
    owed = !device->replies.Idle();
  }
  char scratch[4096];
  size_t dropped = 0;
  // An owed packet is waited for, within the read bound; after it, or when
  // none is owed, only what is already waiting is read: a socket is asked
  // not to wait, other descriptors never do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(device->readTimeoutMs);
  for (unsigned reads = 0; reads < kPurgeLimitTransfers && dropped < kPurgeLimitBytes; ++reads) {
    ssize_t n = device->isSocket ? ::recv(device->fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                 : ::read(device->fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      std::lock_guard<std::mutex> guard(device->aheadMutex);
      device->replies.Received(reinterpret_cast<const uint8_t*>(scratch), static_cast<size_t>(n));
      owed = !device->replies.Idle();
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !owed) break;  // end, error, or all there was
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{device->fd, POLLIN, 0};
    if (left.count() <= 0 || RetryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) <= 0) {
      // An owed reply did not come within the bound. It may still come: a
      // socket is connected afresh before the next request; elsewhere the
      // stream is taken to begin a packet afresh.
      std::lock_guard<std::mutex> guard(device->aheadMutex);
      if (device->isSocket) device->torn.store(true, std::memory_order_relaxed);
      device->replies.Clear();
      break;
    }
  }
  return true;
}

void FdClose(FdChannel* device) {
  if (device == nullptr) return;
  ::close(device->fd);
  delete device;
}

FdChannel* OpenFdChannel(const char* path, uint32_t readBoundMs) {
  return OpenChannel(path, static_cast<int>(readBoundMs));
}

}  // namespace kamvio::host::posix
