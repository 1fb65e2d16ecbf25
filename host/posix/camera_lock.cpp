// The camera lock of the POSIX host: cross-process and per thread,
// recursive, and handed on when its holder dies.
//
// Per name, one Lock per process. The cross-process part is the robust mutex
// of a record mapped from the lock file (lock_record.h):
//
//   state              in-process (mutex m)     OS object (record's mutex)
//   -----------------  -----------------------  --------------------------
//   free               depth 0, no owner        unlocked, holder 0
//   owned by thread T  owner T, depth n >= 1    locked by T, holder our pid
//   T takes it again   depth n + 1              unchanged
//   T releases         depth n - 1; at 0 the    holder 0, unlocked at
//                      next waiter is woken     depth 0
//   USB channels       claimed from depth 0->1  released before unlocking
//                      (usb::HoldBegins/Ends)   (another process may claim)
//   holder dies        (process gone)           the kernel marks the mutex
//                                               "owner died"; the next waiter
//                                               gets it, waits until the dead
//                                               one's files are closed, and
//                                               makes it consistent
//   fork               the child starts at      still the parent's: the
//                      "free", whatever the     child waits for it like any
//                      parent held              other process
//
// Which record: every process that may share the camera must map the same
// one, even when the runtime folder was removed under a holder (a logout
// removes $XDG_RUNTIME_DIR while background processes live on) or when one
// process has $XDG_RUNTIME_DIR and another not (a cron job). So on Linux each
// process advertises the record it uses under an abstract socket name
// "qxkamvio/UID/KEY/DEV:INO/PID/FD", which lives exactly as long as the
// process and no file can remove. KEY names the lock and the folder choice:
// the default folders share one key; an explicit KAMVIO_RUNTIME_DIR (tests)
// has a key of its own. A process decides which record to use while it
// holds the key's "elect" name: when some process already advertises a
// record, it joins that one (reopening the file through /proc/PID/fd/FD,
// which works after an unlink), else it uses its folder's file. Deciding one
// at a time, all processes of one key end up on one record.
//
// The record in the folder's file is made afresh by an opener that finds
// nobody using it (no shared flock on the file but its own); openers judge
// that under an exclusive flock on a guard file, as for the section.
#include "host/posix/camera_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/lock_record.h"
#include "host/posix/process.h"
#include "host/posix/runtime_dir.h"
#include "host/posix/runtime_objects.h"
#include "host/posix/usb_channel.h"

namespace kamvio::host {

struct Lock {
  std::string key;                     // rendezvous key; fixed
  int fd = -1;                         // lock file with our LOCK_SH; fixed once made
  posix::LockRecord* record = nullptr; // mapped from fd; fixed once made
  int nameFd = -1;                     // socket bound to our advertised name;
                                       // replaced only in a forked child
  bool crossHeld = false;              // the record's mutex is ours; owner only
  std::mutex m;                        // guards owner and depth
  std::condition_variable cv;          // signalled when depth returns to 0
  std::thread::id owner;               // guarded by m
  uint32_t depth = 0;                  // guarded by m
};

namespace posix {
namespace {

// How long a takeover waits for a dead holder's files to be closed, and a
// decision for another process's.
constexpr int kDeadHolderWaitMs = 2000;
constexpr int kElectWaitMs = 5000;

// --- the record -------------------------------------------------------------

LockRecord* MapLockRecord(int fd) {
  void* view = ::mmap(nullptr, sizeof(LockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    SetErrorFromErrno();
    return nullptr;
  }
  return static_cast<LockRecord*>(view);
}

// Makes the record afresh in a file that nobody else uses.
LockRecord* MakeLockRecord(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof(LockRecord)) != 0) {
    SetErrorFromErrno();
    return nullptr;
  }
  LockRecord* record = MapLockRecord(fd);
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
    ::munmap(record, sizeof(LockRecord));
    SetError(r);
    return nullptr;
  }
  record->holder.store(0, std::memory_order_relaxed);
  record->lastTaker.store(0, std::memory_order_relaxed);
  record->channel.store(0, std::memory_order_relaxed);
  record->holderStart.store(0, std::memory_order_relaxed);
  record->pidNamespace = PidNamespaceId();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  record->bornNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  record->layout = kLockLayout;
  // Openers read the record only after taking the guard flock that we hold
  // now, so no fence is needed before the magic.
  std::memcpy(record->magic, kLockMagic, sizeof record->magic);
  return record;
}

// Maps the record that live processes use, when they are processes like us:
// same layout and C library, same pid namespace. Anything else is refused
// (EPROTO): sharing it would corrupt it, ignoring it would let two holders
// in, and pids of another namespace would name the wrong processes.
LockRecord* JoinLockRecord(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetErrorFromErrno();
    return nullptr;
  }
  // A shorter file is not ours to map (touching past its end raises SIGBUS).
  if (st.st_size < static_cast<off_t>(sizeof(LockRecord))) {
    SetError(EPROTO);
    return nullptr;
  }
  LockRecord* record = MapLockRecord(fd);
  if (record == nullptr) return nullptr;
  if (std::memcmp(record->magic, kLockMagic, sizeof record->magic) != 0 || record->layout != kLockLayout ||
      record->pidNamespace != PidNamespaceId()) {
    ::munmap(record, sizeof(LockRecord));
    SetError(EPROTO);
    return nullptr;
  }
  return record;
}

// The record of the folder's lock file `fd`, made afresh when nobody else
// uses it; on success the file carries our shared flock.
LockRecord* AttachLockRecord(int fd) {
  LockRecord* record = nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    record = MakeLockRecord(fd);
  } else if (errno == EWOULDBLOCK) {
    record = JoinLockRecord(fd);
  } else {
    SetErrorFromErrno();
  }
  if (record != nullptr && RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
    SetErrorFromErrno();
    ::munmap(record, sizeof(LockRecord));
    record = nullptr;
  }
  return record;
}

// --- advertised names (Linux abstract sockets) ------------------------------

#ifdef __linux__
constexpr bool kHasRendezvous = true;
#else
constexpr bool kHasRendezvous = false;
#endif

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string RendezvousKey(const char* name) {
  const char* explicitDir = std::getenv("KAMVIO_RUNTIME_DIR");
  std::string basis = name;
  if (explicitDir != nullptr && *explicitDir != '\0') basis += std::string("\n") + explicitDir;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(Fnv1a(basis)));
  return key;
}

std::string NamePrefix(const std::string& key) {
  return "qxkamvio/" + std::to_string(static_cast<unsigned long>(::geteuid())) + "/" + key + "/";
}

// A datagram socket bound to the abstract `name`; -1 with errno set
// (EADDRINUSE: another process holds the name).
int BindName(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string AdvertisedName(const Lock* lock) {
  struct stat st {};
  if (::fstat(lock->fd, &st) != 0) return {};
  char tail[96];
  std::snprintf(tail, sizeof tail, "%llx:%llx/%d/%d", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<int>(ProcessId()), lock->fd);
  return NamePrefix(lock->key) + tail;
}

// Advertises the record `lock` uses, replacing an earlier name of ours.
bool Advertise(Lock* lock) {
  if (!kHasRendezvous) return true;
  const std::string name = AdvertisedName(lock);
  const int fd = name.empty() ? -1 : BindName(name);
  if (fd < 0) {
    SetErrorFromErrno();
    return false;
  }
  if (lock->nameFd >= 0) ::close(lock->nameFd);
  lock->nameFd = fd;
  return true;
}

struct Advert {
  unsigned long long dev = 0, ino = 0;
  int pid = 0, fd = -1;
};

// The records other processes of this key advertise.
std::vector<Advert> OthersAdverts(const std::string& key) {
  std::vector<Advert> adverts;
  std::FILE* table = std::fopen("/proc/net/unix", "re");
  if (table == nullptr) return adverts;
  const std::string prefix = "@" + NamePrefix(key);
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    const char* at = std::strstr(line, prefix.c_str());
    if (at == nullptr) continue;
    Advert a;
    if (std::sscanf(at + prefix.size(), "%llx:%llx/%d/%d", &a.dev, &a.ino, &a.pid, &a.fd) == 4 &&
        a.pid != ProcessId()) {
      adverts.push_back(a);
    }
  }
  std::fclose(table);
  return adverts;
}

// Opens the lock file another process advertises, as that process has it
// open; -1 when it cannot be reached or is not that file, ours.
int ReopenAdvertised(const Advert& a) {
  const std::string path = "/proc/" + std::to_string(a.pid) + "/fd/" + std::to_string(a.fd);
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<unsigned long long>(st.st_dev) != a.dev || static_cast<unsigned long long>(st.st_ino) != a.ino) {
    ::close(fd);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Holds the key's "elect" name while one process decides which record to use.
class Election {
 public:
  explicit Election(const std::string& key) {
    if (!kHasRendezvous) return;
    const std::string name = NamePrefix(key) + "elect";
    for (int waited = 0; waited < kElectWaitMs; ++waited) {
      fd_ = BindName(name);
      if (fd_ >= 0 || errno != EADDRINUSE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd_ < 0) error_ = errno == EADDRINUSE ? EBUSY : errno;
  }
  ~Election() {
    if (fd_ >= 0) ::close(fd_);
  }
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Joins the record another process advertises: the lock file and its
// record, with our shared flock; false when none can be reached.
bool JoinAdvertised(const std::vector<Advert>& adverts, int* fd, LockRecord** record) {
  for (const Advert& a : adverts) {
    const int f = ReopenAdvertised(a);
    if (f < 0) continue;
    LockRecord* r = JoinLockRecord(f);
    if (r != nullptr && RetryOnEintr([&] { return ::flock(f, LOCK_SH); }) == 0) {
      *fd = f;
      *record = r;
      return true;
    }
    if (r != nullptr) ::munmap(r, sizeof(LockRecord));
    ::close(f);
  }
  return false;
}

// --- the registry -----------------------------------------------------------

std::mutex g_registryMutex;
// One Lock per lock file and process, so ownership and recursion are per
// thread across every handle of this process. Never freed: handles live as
// long as the process.
std::map<std::string, Lock*>& Registry() {
  static auto* registry = new std::map<std::string, Lock*>;
  return *registry;
}

// Finds the record for `path` (see the header comment), as a new Lock.
Lock* MakeLock(const char* name, const std::string& path, bool create) {
  const std::string key = RendezvousKey(name);
  Election election(key);
  if (election.error() != 0) {
    SetError(election.error());
    return nullptr;
  }
  int fd = -1;
  LockRecord* record = nullptr;
  const std::vector<Advert> adverts = kHasRendezvous ? OthersAdverts(key) : std::vector<Advert>{};
  if (!JoinAdvertised(adverts, &fd, &record)) {
    if (!adverts.empty()) {
      // Others use a record we cannot reach: taking another would let two
      // holders in.
      SetError(EBUSY);
      return nullptr;
    }
    fd = OpenObjectFile(path, create);
    if (fd < 0) return nullptr;
    {
      ObjectGuard guard(path);
      if (guard.ok()) record = AttachLockRecord(fd);
    }
    if (record == nullptr) {
      ::close(fd);
      return nullptr;
    }
  }
  Lock* lock = new (std::nothrow) Lock;
  if (lock == nullptr) {
    ::munmap(record, sizeof(LockRecord));
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  lock->key = key;
  lock->fd = fd;
  lock->record = record;
  if (!Advertise(lock)) {
    ::munmap(record, sizeof(LockRecord));
    ::close(fd);
    delete lock;
    return nullptr;
  }
  return lock;
}

Lock* GetLock(const char* name, bool create) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  path += kLockFileSuffix;
  std::lock_guard<std::mutex> registryGuard(g_registryMutex);
  auto it = Registry().find(path);
  if (it != Registry().end()) return it->second;
  Lock* lock = MakeLock(name, path, create);
  if (lock != nullptr) Registry()[path] = lock;
  return lock;
}

}  // namespace

Lock* OpenCameraLock(const char* name) { return GetLock(name, false); }
Lock* CreateCameraLock(const char* name) { return GetLock(name, true); }

void WaitCameraLock(Lock* lock) {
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
  LockRecord* record = lock->record;
  // Uncontended, this is an atomic exchange in user space. A holder that was
  // killed leaves the mutex marked, and it is taken over here once its files
  // (a socket, a claimed USB interface) are closed.
  int r = pthread_mutex_lock(&record->mutex);
  bool tookOver = false;
  if (r == EOWNERDEAD) {
    WaitUntilEnded(record->holder.load(std::memory_order_relaxed),
                   record->holderStart.load(std::memory_order_relaxed), kDeadHolderWaitMs);
    r = pthread_mutex_consistent(&record->mutex);
    tookOver = true;
  }
  lock->crossHeld = r == 0;
  bool ourTurnWasLast = false;
  if (r == 0) {
    record->holder.store(ProcessId(), std::memory_order_relaxed);
    record->holderStart.store(OwnStartTicks(), std::memory_order_relaxed);
    ourTurnWasLast = !tookOver && record->lastTaker.exchange(ProcessId(), std::memory_order_relaxed) == ProcessId();
    if (tookOver) record->lastTaker.store(ProcessId(), std::memory_order_relaxed);
  }
  usb::HoldBegins(ourTurnWasLast, tookOver, r == 0 ? &record->channel : nullptr);
}

bool ReleaseCameraLock(Lock* lock) {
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

void CameraLockForkPrepare() {
  g_registryMutex.lock();
  for (auto& entry : Registry()) entry.second->m.lock();
}

void CameraLockForkParent() {
  for (auto& entry : Registry()) entry.second->m.unlock();
  g_registryMutex.unlock();
}

void CameraLockForkChild() {
  for (auto& entry : Registry()) {
    Lock* lock = entry.second;
    // The record's mutex stays the parent's; the child holds nothing and
    // waits for it like any other process. Threads that waited in the
    // parent do not exist here, so the condition starts afresh.
    lock->depth = 0;
    lock->owner = std::thread::id();
    lock->crossHeld = false;
    new (&lock->cv) std::condition_variable();
    lock->m.unlock();
    // The parent's name goes when the parent does; the child needs its own
    // so that later processes still find the record through it.
    const int inherited = lock->nameFd;
    lock->nameFd = -1;
    if (!Advertise(lock)) {
      lock->nameFd = inherited;
    } else if (inherited >= 0) {
      ::close(inherited);
    }
  }
  g_registryMutex.unlock();
}

}  // namespace posix
}  // namespace kamvio::host
