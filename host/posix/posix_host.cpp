// The host contract on Linux and other POSIX systems.
//
// Device channel: a path naming a Unix-domain stream socket is connected to
// (the virtual camera listens on one); a character device or a FIFO is opened
// read-write. Reads wait at most a bounded time for data, so a silent camera
// cannot keep the cross-process camera lock for ever. A socket reads ahead
// into a 64 KiB buffer, so the protocol reader's header and 2 KiB pieces
// cost one recv per block rather than one each; a purge drops what the
// buffer holds with what waits in the kernel. "usb:..." paths and
// /dev/bus/usb nodes go to the USB channel (usb_channel.h), whose interface
// is claimed only while this process holds the camera lock (the lock chart
// below says when).
//
// Named objects live in the runtime directory: $KAMVIO_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/qxkamvio, else /tmp/qxkamvio-<uid>; created 0700 and
// refused when it is not a directory that this user owns.
//
// Camera lock, per name, one object per process. The cross-process part is
// the robust mutex of a record mapped from the lock file (lock_record.h):
//
//   state              in-process (mutex m)     OS object (record's mutex)
//   -----------------  -----------------------  --------------------------
//   free               depth 0, no owner        unlocked, holder 0
//   owned by thread T  owner T, depth n >= 1    locked by T, holder our pid
//   T takes it again   depth n + 1              unchanged
//   T releases         depth n - 1; at 0 the    holder 0, unlocked at
//                      next waiter is woken     depth 0
//   USB channels       claimed from depth 0->1  released before unlocking
//                      (usb::HoldBegins/Ends)   (another process may claim);
//                                               lastTaker says whether one
//                                               did since our last turn
//   holder dies        (process gone)           the kernel marks the mutex
//                                               "owner died"; the next waiter
//                                               gets it and makes it
//                                               consistent
//
// The record is made afresh by an opener that finds nobody using it (no
// shared flock on the file but its own); openers judge that under an
// exclusive flock on a guard file, as for the section below.
//
// Shared section: a 260-byte file, mode 0600, mapped MAP_SHARED. Every process
// that holds the section keeps a shared flock on it for its whole life:
//
//   state        file          flocks                  openSection  create
//   -----------  ------------  ----------------------  -----------  -------
//   absent       none          -                       nullptr      new, 0s
//   stale        exists        none (holders ended)    nullptr      new, 0s
//   live         exists        LOCK_SH by each holder  handle       handle +
//                                                                   EEXIST
// Deciding between stale and live and recreating happen under an exclusive
// flock on a guard file, so two processes never judge the same file at once.
//
// Error codes: errno values stand for the host error code, kept per thread;
// HostError() is the one place where they are read. The USB channel hands back
// errno values too (libusb's codes are translated in ErrnoFromUsb, its one
// place): an unplugged camera is ENODEV.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/posix/lock_record.h"
#include "host/posix/usb_channel.h"

namespace kamvio::host {

struct Device {
  int fd = -1;
  bool isSocket = false;
  int readTimeoutMs = 0;
  usb::Channel* usb = nullptr;  // a USB camera instead of fd, or nullptr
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
};

struct Lock {
  int fd = -1;                 // lock file, with our LOCK_SH; fixed once created
  posix::LockRecord* record = nullptr;  // mapped from fd; fixed once created
  bool crossHeld = false;      // the record's mutex is ours; touched by the owner only
  std::mutex m;                // guards owner and depth
  std::condition_variable cv;  // signalled when depth returns to 0
  std::thread::id owner;       // guarded by m
  uint32_t depth = 0;          // guarded by m
};

struct Section {
  int fd = -1;  // section file, holding our LOCK_SH while open
};

namespace {

constexpr int kDefaultReadTimeoutMs = 10000;
// A camera that keeps sending while we purge must not keep us here for ever.
constexpr size_t kPurgeLimitBytes = 16u * 1024u * 1024u;
// A socket's read-ahead: one recv takes a whole block of the camera's reply,
// which the protocol reader then asks for as a header and 2 KiB pieces.
constexpr uint32_t kReadAheadBytes = 64u * 1024u;

thread_local uint32_t t_lastError = 0;

// The one translation from errno to the host error code.
uint32_t HostError(int err) { return static_cast<uint32_t>(err); }
void SetError(int err) { t_lastError = HostError(err); }
void SetErrorFromErrno() { SetError(errno); }

int ReadTimeoutMs() {
  const char* value = std::getenv("KAMVIO_READ_TIMEOUT_MS");
  if (value == nullptr || *value == '\0') return kDefaultReadTimeoutMs;
  char* end = nullptr;
  long ms = std::strtol(value, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 3600L * 1000L) return kDefaultReadTimeoutMs;
  return static_cast<int>(ms);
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

bool RuntimeDir(std::string* dir) {
  const char* explicitDir = std::getenv("KAMVIO_RUNTIME_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (explicitDir != nullptr && *explicitDir != '\0') {
    *dir = explicitDir;
  } else if (xdg != nullptr && *xdg != '\0') {
    *dir = std::string(xdg) + "/qxkamvio";
  } else {
    *dir = "/tmp/qxkamvio-" + std::to_string(static_cast<unsigned long>(::geteuid()));
  }
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    SetErrorFromErrno();
    return false;
  }
  struct stat st {};
  // lstat: a symlink planted in /tmp must not redirect our objects.
  if (::lstat(dir->c_str(), &st) != 0) {
    SetErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetError(EACCES);
    return false;
  }
  return true;
}

bool ObjectPath(const char* name, std::string* path) {
  std::string dir;
  if (name == nullptr || !RuntimeDir(&dir)) {
    if (name == nullptr) SetError(EINVAL);
    return false;
  }
  *path = dir + "/" + name;
  return true;
}

int OpenObjectFile(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) SetErrorFromErrno();
  return fd;
}

int FlockRetry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// --- device channel -------------------------------------------------------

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

// The USB channel's result (0 or an errno value) as the contract's success.
bool UsbResult(int err) {
  if (err != 0) SetError(err);
  return err == 0;
}

Device* OpenUsbDevice(const char* path) {
  usb::Channel* channel = nullptr;
  if (!UsbResult(usb::Open(path, ReadTimeoutMs(), &channel))) return nullptr;
  Device* device = new (std::nothrow) Device;
  if (device == nullptr) {
    usb::Close(channel);
    SetError(ENOMEM);
    return nullptr;
  }
  device->usb = channel;
  return device;
}

Device* OpenDevice(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetError(ENOENT);
    return nullptr;
  }
  if (usb::IsUsbPath(path)) return OpenUsbDevice(path);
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
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      SetErrorFromErrno();
      ::close(fd);
      return nullptr;
    }
    isSocket = true;
  } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    do {
      fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      SetErrorFromErrno();
      return nullptr;
    }
  } else {
    SetError(ENODEV);
    return nullptr;
  }
  Device* device = new (std::nothrow) Device;
  if (device == nullptr) {
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  device->readTimeoutMs = ReadTimeoutMs();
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
bool WaitAfter(Device* device, int err, short events, WaitBound* bound) {
  if (device->isSocket && err != EINTR) {
    SetError(ETIMEDOUT);
    return false;
  }
  return bound->Wait(device->fd, events);
}

bool WriteDevice(Device* device, const void* data, uint32_t size) {
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  if (device->usb != nullptr) return UsbResult(usb::Write(device->usb, data, size));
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
        return false;
      }
      if (err == EINTR && !device->isSocket) continue;
      // Each stall of the write gets the whole bound.
      WaitBound bound(device->readTimeoutMs);
      if (!WaitAfter(device, err, POLLOUT, &bound)) return false;
      continue;
    }
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  return true;
}

// One read of at most count bytes from the descriptor, waiting within the
// read bound: a socket in the kernel, another descriptor by poll().
bool ReadOnce(Device* device, void* area, uint32_t count, uint32_t* got) {
  WaitBound bound(device->readTimeoutMs);
  for (;;) {
    ssize_t n = device->isSocket ? ::recv(device->fd, area, count, 0) : ::read(device->fd, area, count);
    if (n >= 0) {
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
bool ReadSocket(Device* device, uint8_t* area, uint32_t count, uint32_t* got) {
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

bool ReadDevice(Device* device, void* area, uint32_t count, uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  if (device->usb != nullptr) {
    uint32_t n = 0;
    const bool ok = UsbResult(usb::Read(device->usb, area, count, &n));
    if (got != nullptr) *got = n;
    return ok;
  }
  if (count == 0) return true;
  uint32_t n = 0;
  const bool ok = device->isSocket ? ReadSocket(device, static_cast<uint8_t*>(area), count, &n)
                                   : ReadOnce(device, area, count, &n);
  if (ok && got != nullptr) *got = n;
  return ok;
}

bool FlushDevice(Device* device) {
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  return true;  // writes are synchronous: nothing is queued for sending
}

int PurgeDevice(Device* device) {
  if (device == nullptr) {
    SetError(EBADF);
    return 0;
  }
  if (device->usb != nullptr) return UsbResult(usb::Purge(device->usb)) ? 1 : 0;
  if (device->isSocket) {
    std::lock_guard<std::mutex> guard(device->aheadMutex);
    device->head = device->tail = 0;
  }
  char scratch[4096];
  size_t dropped = 0;
  // Read until nothing is waiting, without blocking: a socket is asked not
  // to wait, other descriptors never do.
  while (dropped < kPurgeLimitBytes) {
    ssize_t n = device->isSocket ? ::recv(device->fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                 : ::read(device->fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing waiting, end of stream or error
    dropped += static_cast<size_t>(n);
  }
  return 1;
}

void CloseDevice(Device* device) {
  if (device == nullptr) return;
  if (device->usb != nullptr) {
    usb::Close(device->usb);
  } else {
    ::close(device->fd);
  }
  delete device;
}

// --- camera lock ------------------------------------------------------------

// Holds the exclusive flock on an object's guard file for one judgement of
// whether some other process uses the object.
class ObjectGuard {
 public:
  explicit ObjectGuard(const std::string& objectPath) {
    fd_ = OpenObjectFile(objectPath + ".guard", true);
    if (fd_ >= 0 && FlockRetry(fd_, LOCK_EX) != 0) {
      SetErrorFromErrno();
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ObjectGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  ObjectGuard(const ObjectGuard&) = delete;
  ObjectGuard& operator=(const ObjectGuard&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Our pid, read once: glibc's getpid() is a system call, and the holder is
// written on every take of the lock.
std::atomic<int32_t> g_pid{0};

int32_t ProcessId() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void ForgetProcessIdInChild() { g_pid.store(0, std::memory_order_relaxed); }

// The kernel frees a dying process's robust mutexes before it closes its
// files, so the next holder could find the camera's socket still open or its
// USB interface still claimed by the dead one. Waits, at most a moment, until
// `pid` is a zombie or gone: its files are closed by then. Where /proc does
// not tell, it does not wait.
void WaitUntilEnded(int32_t pid) {
  if (pid <= 0 || pid == ProcessId()) return;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  constexpr int kChecks = 2000;  // of 1 ms each
  for (int i = 0; i < kChecks; ++i) {
    char text[512];
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // reaped (or no /proc)
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return;
    text[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
    const char* paren = std::strrchr(text, ')');
    if (paren == nullptr || paren[1] != ' ') return;
    const char state = paren[2];
    if (state == 'Z' || state == 'X' || state == 'x') return;
    ::usleep(1000);
  }
}

// Maps the lock file's record, shared with every process that maps it.
posix::LockRecord* MapLockRecord(int fd) {
  void* view = ::mmap(nullptr, sizeof(posix::LockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    SetErrorFromErrno();
    return nullptr;
  }
  return static_cast<posix::LockRecord*>(view);
}

// Makes the record afresh in a file that nobody else uses.
posix::LockRecord* MakeLockRecord(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof(posix::LockRecord)) != 0) {
    SetErrorFromErrno();
    return nullptr;
  }
  posix::LockRecord* record = MapLockRecord(fd);
  if (record == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  int r = pthread_mutexattr_init(&attr);
  if (r == 0) {
    r = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (r == 0) r = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (r == 0) r = pthread_mutex_init(&record->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (r != 0) {
    ::munmap(record, sizeof(posix::LockRecord));
    SetError(r);
    return nullptr;
  }
  record->holder.store(0, std::memory_order_relaxed);
  record->lastTaker.store(0, std::memory_order_relaxed);
  record->layout = posix::kLockLayout;
  // Openers read the record only after taking the guard flock that we hold
  // now, so no fence is needed before the magic.
  std::memcpy(record->magic, posix::kLockMagic, sizeof record->magic);
  return record;
}

// Maps the record that live processes use, when it is of our layout.
posix::LockRecord* JoinLockRecord(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetErrorFromErrno();
    return nullptr;
  }
  // A shorter file is not ours to map (touching past its end raises SIGBUS).
  if (st.st_size < static_cast<off_t>(sizeof(posix::LockRecord))) {
    SetError(EPROTO);
    return nullptr;
  }
  posix::LockRecord* record = MapLockRecord(fd);
  if (record == nullptr) return nullptr;
  if (std::memcmp(record->magic, posix::kLockMagic, sizeof record->magic) != 0 ||
      record->layout != posix::kLockLayout) {
    // Another build (32- beside 64-bit) is using the lock: sharing its
    // record would corrupt it, and ignoring it would interleave packets.
    ::munmap(record, sizeof(posix::LockRecord));
    SetError(EPROTO);
    return nullptr;
  }
  return record;
}

// The record of the lock file `fd`, made afresh when nobody else uses it; on
// success the file carries our shared flock for the rest of the process.
posix::LockRecord* AttachLockRecord(int fd) {
  posix::LockRecord* record = nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    record = MakeLockRecord(fd);
  } else if (errno == EWOULDBLOCK) {
    record = JoinLockRecord(fd);
  } else {
    SetErrorFromErrno();
  }
  if (record != nullptr && FlockRetry(fd, LOCK_SH) != 0) {
    SetErrorFromErrno();
    ::munmap(record, sizeof(posix::LockRecord));
    record = nullptr;
  }
  return record;
}

std::mutex g_lockRegistryMutex;
// One Lock per lock file and process, so ownership and recursion are per
// thread across every handle of this process. Never freed: handles live as
// long as the process.
std::map<std::string, Lock*>& LockRegistry() {
  static auto* registry = new std::map<std::string, Lock*>;
  return *registry;
}

Lock* GetLock(const char* name, bool create) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  path += ".lock";
  std::lock_guard<std::mutex> registryGuard(g_lockRegistryMutex);
  auto it = LockRegistry().find(path);
  if (it != LockRegistry().end()) return it->second;
  static const bool forkHandler = [] { return ::pthread_atfork(nullptr, nullptr, ForgetProcessIdInChild) == 0; }();
  (void)forkHandler;
  int fd = OpenObjectFile(path, create);
  if (fd < 0) return nullptr;
  posix::LockRecord* record = nullptr;
  {
    ObjectGuard guard(path);
    if (guard.ok()) record = AttachLockRecord(fd);
  }
  Lock* lock = record != nullptr ? new (std::nothrow) Lock : nullptr;
  if (lock == nullptr) {
    if (record != nullptr) {
      ::munmap(record, sizeof(posix::LockRecord));
      SetError(ENOMEM);
    }
    ::close(fd);
    return nullptr;
  }
  lock->fd = fd;
  lock->record = record;
  LockRegistry()[path] = lock;
  return lock;
}

Lock* OpenLock(const char* name) { return GetLock(name, false); }
Lock* CreateLock(const char* name) { return GetLock(name, true); }

void WaitLock(Lock* lock) {
  if (lock == nullptr) return;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(lock->m);
  if (lock->depth > 0 && lock->owner == me) {
    ++lock->depth;
    return;
  }
  lock->cv.wait(lk, [lock] { return lock->depth == 0; });
  lock->owner = me;
  lock->depth = 1;
  lk.unlock();
  // Uncontended, this is an atomic exchange in user space. A holder that was
  // killed leaves the mutex marked, and it is taken over here.
  int r = pthread_mutex_lock(&lock->record->mutex);
  if (r == EOWNERDEAD) {
    const int32_t dead = lock->record->holder.load(std::memory_order_relaxed);
    r = pthread_mutex_consistent(&lock->record->mutex);
    WaitUntilEnded(dead);
  }
  lock->crossHeld = r == 0;
  bool ourTurnWasLast = false;
  if (r == 0) {
    lock->record->holder.store(ProcessId(), std::memory_order_relaxed);
    ourTurnWasLast = lock->record->lastTaker.exchange(ProcessId(), std::memory_order_relaxed) == ProcessId();
  }
  usb::HoldBegins(ourTurnWasLast);
}

bool ReleaseLock(Lock* lock) {
  if (lock == nullptr) {
    SetError(EBADF);
    return false;
  }
  std::lock_guard<std::mutex> lk(lock->m);
  if (lock->depth == 0 || lock->owner != std::this_thread::get_id()) {
    SetError(EPERM);
    return false;
  }
  if (--lock->depth == 0) {
    usb::HoldEnds();
    if (lock->crossHeld) {
      lock->record->holder.store(0, std::memory_order_relaxed);
      pthread_mutex_unlock(&lock->record->mutex);
      lock->crossHeld = false;
    }
    lock->owner = std::thread::id();
    lock->cv.notify_one();
  }
  return true;
}

// --- shared section ------------------------------------------------------------

// True when some process holds the section (a shared flock on it).
bool SectionIsLive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

Section* MakeSection(int fd) {
  Section* section = new (std::nothrow) Section;
  if (section == nullptr) {
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  section->fd = fd;
  return section;
}

Section* OpenSection(const char* name) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  ObjectGuard guard(path);
  if (!guard.ok()) return nullptr;
  int fd = OpenObjectFile(path, false);
  if (fd < 0) return nullptr;
  if (!SectionIsLive(fd)) {
    ::close(fd);
    SetError(ENOENT);  // every holder has ended: the section is gone
    return nullptr;
  }
  if (FlockRetry(fd, LOCK_SH) != 0) {
    SetErrorFromErrno();
    ::close(fd);
    return nullptr;
  }
  return MakeSection(fd);
}

Section* CreateSection(const char* name, uint32_t size, bool /*inheritable*/) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  ObjectGuard guard(path);
  if (!guard.ok()) return nullptr;
  int fd = OpenObjectFile(path, true);
  if (fd < 0) return nullptr;
  uint32_t code = 0;
  if (SectionIsLive(fd)) {
    code = HostError(EEXIST);  // a live section: hand it back, as Windows does
  } else if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0) {
    SetErrorFromErrno();  // a fresh section starts from zeros
    ::close(fd);
    return nullptr;
  }
  if (FlockRetry(fd, LOCK_SH) != 0) {
    SetErrorFromErrno();
    ::close(fd);
    return nullptr;
  }
  Section* section = MakeSection(fd);
  if (section != nullptr) t_lastError = code;
  return section;
}

void* MapSection(Section* section, uint32_t size) {
  if (section == nullptr) {
    SetError(EBADF);
    return nullptr;
  }
  struct stat st {};
  // Touching pages past the end of the file would raise SIGBUS.
  if (::fstat(section->fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
    SetError(EINVAL);
    return nullptr;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
  if (view == MAP_FAILED) {
    SetErrorFromErrno();
    return nullptr;
  }
  return view;
}

void CloseSection(Section* section) {
  if (section == nullptr) return;
  ::close(section->fd);
  delete section;
}

uintptr_t SectionValue(Section* section) {
  return section == nullptr ? 0 : static_cast<uintptr_t>(section->fd);
}

// --- the rest -------------------------------------------------------------------

uint32_t LastError() { return t_lastError; }

void DebugOutput(const char* line) {
  const char* target = std::getenv("KAMVIO_TRACE");
  if (target == nullptr || *target == '\0' || line == nullptr) return;
  const int savedErrno = errno;
  const size_t length = std::strlen(line);
  if (std::strcmp(target, "stderr") == 0) {
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
  } else {
    int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write per line: O_APPEND keeps lines of several processes whole.
      ssize_t ignored = ::write(fd, line, length);
      (void)ignored;
      ::close(fd);
    }
  }
  errno = savedErrno;
}

void* LocalAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void LocalFree(void* block) { std::free(block); }

const HostOps kPosixHost = {
    OpenDevice,  WriteDevice,   ReadDevice, FlushDevice,  PurgeDevice,  CloseDevice,
    OpenLock,    CreateLock,    WaitLock,   ReleaseLock,  OpenSection,  CreateSection,
    MapSection,  CloseSection,  SectionValue, LastError,  DebugOutput,  LocalAlloc,
    LocalFree,
};

const ErrorCodes kPosixErrors = {HostError(EEXIST), HostError(EBADF)};

}  // namespace

const HostOps& NativeHost() { return kPosixHost; }
const ErrorCodes& NativeErrorCodes() { return kPosixErrors; }

}  // namespace kamvio::host
