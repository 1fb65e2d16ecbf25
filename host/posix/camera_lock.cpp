// SPDX-License-Identifier: MIT
// The camera lock of the POSIX host: per thread and recursive within a
// process, one cross-process lock per camera, first come first served, and
// given back by the kernel when its holder dies.
//
// What the lock is: an open-file-description lock (fcntl F_OFD_SETLKW, a
// write lock on byte 0) on the camera's device node where it has one (a USB
// node, a character device, a FIFO), else on the camera's record file in the
// runtime folder (a socket has no node to lock). Before any camera is open
// (KamvioInitialize's first steps) a hold takes the lock file of the lock's
// own name instead.
//
//   state              in-process (Lock::m)      OS objects
//   -----------------  ------------------------  ----------------------------
//   free               depth 0, owner 0          no OFD lock of ours
//   held by thread T   owner T's id, depth n     byte 0 of each camera this
//                                                process has open (or of the
//                                                name's file), record names us
//   T takes it again   depth n + 1               unchanged
//   T releases         depth n - 1; at 0 the     channels end their hold,
//                      next waiter is woken      record cleared, byte 0 freed
//   a camera opens     (T holds)                 its byte 0 joins T's hold
//   during a hold
//   holder dies        (process gone)            the kernel frees its locks
//                                                with its last descriptor;
//                                                the record keeps what the
//                                                channel owed for the next
//   fork               child: depth 0, owner 0   the child closes its copies
//                                                of our descriptors at once,
//                                                so it never shares our locks
//                                                (an OFD lock belongs to the
//                                                open file, which fork shares)
//                                                and a dying parent still
//                                                frees them; it opens its own
//   exec               (image gone)              O_CLOEXEC closes them: freed
//
// Why it holds in every case users meet:
// - Who can take it: whoever can open the node, that is whoever can use the
//   camera; for a socket, only this user (the record file is 0600 in a
//   folder of this user's alone). No name in any namespace is involved, so
//   network and pid namespaces, a non-dumpable process or a closed
//   descriptor change nothing; a mount namespace shares the lock when it
//   shares the node or the runtime folder.
// - One per camera: a camera that stops answering keeps its own lock only.
// - Fair: a waiter first takes the gate (byte 1), then queues on byte 0, and
//   gives the gate back once it holds byte 0. A holder that releases and at
//   once asks again finds the gate taken by the waiter queued on byte 0, so
//   it cannot overtake it; the kernel wakes the gate's waiters when the gate
//   is given back, while byte 0 is held for a whole exchange. So each waiter
//   is overtaken at most about once per other waiting process. The fast
//   path (byte 0 tried at once) is taken only while the record counts no
//   waiter; processes of another user (a camera node shared by two users)
//   are not counted there, so among them the kernel's order applies.
// - 32 and 64 bits, any C library: the kernel's lock is the same for all, and
//   the record has fixed-width fields only.
// - Ownership is keyed on a per-thread number that is never reused (a
//   pthread_t is, once its thread ended).
// - Cancellation: the exports defer it (session/export_guard.h), so no
//   thread leaves a hold half-taken.
//
// Giving back after idle: a channel may keep something between holds (a USB
// channel its claim of the interface), which it gives back once no hold of
// the camera began for kIdleGiveBackMs. One thread per process, started at
// the first such hold's end, sleeps until the earliest camera is due; a hold
// that ends only stores its time (no system call), and the thread, once
// due, takes the camera the way a hold would, but only at once (not while a
// thread of ours holds it or another process holds or waits for it: then
// that holder's hold comes first, and the thread tries again a little later).
#include "host/posix/camera_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/posix/errors.h"
#include "host/posix/process.h"
#include "host/posix/runtime_objects.h"

namespace kamvio::host {

namespace posix {
struct CameraLock;
}

struct Lock {
  std::string name;                     // fixed
  posix::CameraLock* own = nullptr;     // the name's file: held while no
                                        // camera is open; fixed
  std::mutex m;                         // guards owner and depth
  std::condition_variable cv;           // signalled when depth returns to 0
  uint64_t owner = 0;                   // guarded by m
  uint32_t depth = 0;                   // guarded by m
  std::vector<posix::CameraLock*> taken;  // this hold's; the owner only
};

namespace posix {

struct CameraLock {
  std::string recordPath;               // fixed
  std::string nodePath;                 // device node to lock, or empty
                                        // (cleared when it takes no locks);
                                        // the holder only
  int lockFd = -1;                      // the descriptor the OFD locks are
                                        // on; -1 until opened (and after a
                                        // fork); the holding thread only
  int recordFd = -1;                    // the record file, or -1
  LockRecord* record = nullptr;         // mapped; nullptr when it cannot be
  bool held = false;                    // by this process; the holder only
  int attached = 0;                     // open channels; g_registryMutex
  std::vector<HoldListener> listeners;  // g_registryMutex
  std::atomic<int64_t> lastEnd{0};      // when its last hold ended (ms of
                                        // the steady clock)
  std::atomic<bool> armed{false};       // the idle thread waits for it
};

namespace {

// How long a new holder waits for a dead holder's files to be closed.
constexpr int kDeadHolderWaitMs = 2000;
// How soon the idle thread tries again when the camera was held or waited
// for at its due time.
constexpr int kIdleRetryMs = 100;

std::mutex g_registryMutex;  // guards the maps, attached and listeners
std::map<std::string, CameraLock*>& Cameras() {
  static auto* cameras = new std::map<std::string, CameraLock*>;  // never freed
  return *cameras;
}
std::map<std::string, Lock*>& Names() {
  static auto* names = new std::map<std::string, Lock*>;
  return *names;
}

std::atomic<uint64_t> g_nextThread{0};
thread_local uint64_t t_thread = 0;
thread_local Lock* t_holding = nullptr;  // the Lock this thread holds, if any

uint64_t ThisThread() {
  if (t_thread == 0) t_thread = g_nextThread.fetch_add(1, std::memory_order_relaxed) + 1;
  return t_thread;
}

// --- the record ---------------------------------------------------------------

// Maps the record, making it when the file is new or holds something else
// (an older layout). Judged under the exclusive flock of the object's guard
// file, so two openers never make it at once.
LockRecord* MapRecord(const std::string& path, int fd) {
  ObjectGuard guard(path);
  if (!guard.ok()) return nullptr;
  bool ok = true;
  struct stat st {};
  char magic[sizeof kLockMagic] = {};
  if (::fstat(fd, &st) != 0) {
    ok = false;
  } else if (st.st_size < static_cast<off_t>(sizeof(LockRecord)) ||
             ::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
             std::memcmp(magic, kLockMagic, sizeof magic) != 0) {
    LockRecord fresh{};
    std::memcpy(fresh.magic, kLockMagic, sizeof fresh.magic);
    ok = ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, &fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh);
  }
  if (!ok) return nullptr;
  void* view = ::mmap(nullptr, sizeof(LockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : static_cast<LockRecord*>(view);
}

// Opens what the camera's lock needs: the record (once per process; a
// forked child keeps the mapping and reopens the descriptors) and the
// descriptor to lock. False with the host error set when there is nothing
// to lock.
bool EnsureOpen(CameraLock* c) {
  if (c->recordFd < 0) {
    c->recordFd = OpenObjectFile(c->recordPath, true);
    if (c->recordFd >= 0 && c->record == nullptr) c->record = MapRecord(c->recordPath, c->recordFd);
  }
  if (c->lockFd >= 0) return true;
  if (!c->nodePath.empty()) {
    // O_NONBLOCK: a FIFO must not wait for a peer here.
    const int fd = RetryOnEintr(
        [&] { return ::open(c->nodePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd >= 0) {
      c->lockFd = fd;
      return true;
    }
  }
  if (c->recordFd < 0) return false;
  c->lockFd = c->recordFd;
  return true;
}

int SetRange(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
}

// Queues for byte 0 behind the gate; false with the host error set.
bool TakeQueued(CameraLock* c);
// The camera's lock was taken: the record names us (`turn`: a hold begins).
void Took(CameraLock* c, bool turn);

// Waits for the camera's lock. Uncontended, one system call: byte 0 is
// tried at once, but only while no process of the user is queued (the
// record counts them), so a holder that releases and asks again cannot
// overtake a waiter that queued behind the gate. Otherwise the gate, byte
// 0, then the gate back.
bool TakeCamera(CameraLock* c) {
  if (!EnsureOpen(c)) return false;
  LockRecord* r = c->record;
  bool took = false;
  if (r != nullptr && LoadField(r->waiting) == 0 && SetRange(c->lockFd, F_WRLCK, kHeldByte, false) == 0) {
    took = true;
  } else {
    if (r != nullptr) __atomic_fetch_add(&r->waiting, 1u, __ATOMIC_ACQ_REL);
    took = TakeQueued(c);
    if (r != nullptr) __atomic_fetch_sub(&r->waiting, 1u, __ATOMIC_ACQ_REL);
  }
  if (!took) return false;
  Took(c, true);
  return true;
}

void Took(CameraLock* c, bool turn) {
  c->held = true;
  LockRecord* r = c->record;
  if (r != nullptr) {
    const uint32_t dead = LoadField(r->holder);
    if (dead != 0) {
      // A holder named here died holding the camera. The kernel freed the
      // lock with the first of its files it closed; the rest (its socket,
      // its claim of the USB interface) are closed once it has wholly
      // ended, which is waited for. What its last transfer took off the
      // bus is not known.
      WaitUntilEnded(static_cast<int32_t>(dead), LoadField(r->holderStart), kDeadHolderWaitMs);
      StoreField(r->known, uint32_t{0});
    }
    StoreField(r->holder, static_cast<uint32_t>(ProcessId()));
    StoreField(r->holderStart, OwnStartTicks());
    if (turn) StoreField(r->turns, LoadField(r->turns) + 1);
  }
}

// Takes the camera's lock only if it is free and nobody of the user waits
// for it; not counted as a turn (nothing is asked of the camera).
bool TakeCameraNow(CameraLock* c) {
  if (!EnsureOpen(c)) return false;
  LockRecord* r = c->record;
  if (r != nullptr && LoadField(r->waiting) != 0) return false;
  if (SetRange(c->lockFd, F_WRLCK, kHeldByte, false) != 0) return false;
  if (r != nullptr && LoadField(r->waiting) != 0) {
    // A waiter queued meanwhile: its turn comes first.
    SetRange(c->lockFd, F_UNLCK, kHeldByte, false);
    return false;
  }
  Took(c, false);
  return true;
}

bool TakeQueued(CameraLock* c) {
  if (SetRange(c->lockFd, F_WRLCK, kGateByte, true) != 0) {
    const int err = errno;
    if (c->lockFd == c->recordFd || c->recordFd < 0) {
      SetError(err);
      return false;
    }
    // This node takes no locks (not every driver's file does): the record
    // file carries the lock instead, as it does for every process that
    // meets the same node.
    ::close(c->lockFd);
    c->lockFd = c->recordFd;
    c->nodePath.clear();
    if (SetRange(c->lockFd, F_WRLCK, kGateByte, true) != 0) {
      SetErrorFromErrno();
      return false;
    }
  }
  if (SetRange(c->lockFd, F_WRLCK, kHeldByte, true) != 0) {
    SetErrorFromErrno();
    SetRange(c->lockFd, F_UNLCK, kGateByte, false);
    return false;
  }
  SetRange(c->lockFd, F_UNLCK, kGateByte, false);
  return true;
}

void GiveCamera(CameraLock* c) {
  if (!c->held) return;
  c->held = false;
  if (LockRecord* r = c->record) StoreField(r->holder, uint32_t{0});
  SetRange(c->lockFd, F_UNLCK, kHeldByte, false);
}

std::vector<HoldListener> ListenersOf(CameraLock* c) {
  std::lock_guard<std::mutex> guard(g_registryMutex);
  return c->listeners;
}

// Takes `c` into `lock`'s hold and lets its channels begin theirs.
void JoinHold(Lock* lock, CameraLock* c) {
  if (std::find(lock->taken.begin(), lock->taken.end(), c) != lock->taken.end()) return;
  const bool took = TakeCamera(c);
  lock->taken.push_back(c);
  for (const HoldListener& l : ListenersOf(c)) l.begins(l.context, took ? c->record : nullptr);
}

CameraLock* MakeCameraLock(const std::string& path, const std::string& node) {
  auto& cameras = Cameras();
  auto it = cameras.find(path);
  if (it != cameras.end()) return it->second;
  CameraLock* c = new (std::nothrow) CameraLock;
  if (c == nullptr) return nullptr;
  try {
    c->recordPath = path;
    c->nodePath = node;
    cameras[path] = c;
  } catch (...) {
    delete c;
    return nullptr;
  }
  return c;
}

Lock* GetLock(const char* name, bool create) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  path += kLockFileSuffix;
  std::lock_guard<std::mutex> guard(g_registryMutex);
  auto it = Names().find(name);
  if (it != Names().end()) return it->second;
  // Opening an existing lock needs its file; creating may make it.
  const int fd = OpenObjectFile(path, create);
  if (fd < 0) return nullptr;
  CameraLock* own = MakeCameraLock(path, "");
  Lock* lock = own != nullptr ? new (std::nothrow) Lock : nullptr;
  if (lock == nullptr) {
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  if (own->recordFd < 0) {
    own->recordFd = fd;
    own->record = MapRecord(path, fd);
  } else {
    ::close(fd);
  }
  lock->name = name;
  lock->own = own;
  Names()[name] = lock;
  return lock;
}

// --- giving back after idle ------------------------------------------------------

// Never destroyed: the idle thread may wait on them while the process exits.
std::mutex& g_idleMutex = *new std::mutex;     // guards the two below
std::condition_variable& g_idleCv = *new std::condition_variable;  // armed
std::vector<CameraLock*>* g_idleCameras = nullptr;  // armed; never freed
bool g_idleThread = false;                     // started in this process

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void IdleLoop();

// The idle thread is to give back what `c`'s channels keep, kIdleGiveBackMs
// after c->lastEnd.
void Arm(CameraLock* c) {
  if (c->armed.exchange(true)) return;  // it waits already, and rereads lastEnd
  std::lock_guard<std::mutex> guard(g_idleMutex);
  try {
    if (g_idleCameras == nullptr) g_idleCameras = new std::vector<CameraLock*>;
    g_idleCameras->push_back(c);
    if (!g_idleThread) {
      std::thread(IdleLoop).detach();
      g_idleThread = true;
    }
  } catch (...) {
    // No thread: what the channels keep stays theirs until they close, as
    // after a hold that ends as the process exits.
    if (g_idleCameras != nullptr && !g_idleCameras->empty() && g_idleCameras->back() == c) g_idleCameras->pop_back();
    c->armed.store(false);
    return;
  }
  g_idleCv.notify_one();
}

void CallIdle(void* context, LockRecord* record) {
  auto* c = static_cast<CameraLock*>(context);
  for (const HoldListener& l : ListenersOf(c)) {
    if (l.idle != nullptr) l.idle(l.context, record);
  }
}

void IdleLoop() {
  std::unique_lock<std::mutex> lk(g_idleMutex);
  for (;;) {
    if (g_idleCameras->empty()) {
      g_idleCv.wait(lk);
      continue;
    }
    const int64_t now = NowMs();
    int64_t next = INT64_MAX;
    std::vector<CameraLock*> due;
    auto& armed = *g_idleCameras;
    for (auto it = armed.begin(); it != armed.end();) {
      const int64_t at = (*it)->lastEnd.load(std::memory_order_relaxed) + kIdleGiveBackMs;
      if (at > now) {
        next = std::min(next, at);
        ++it;
        continue;
      }
      // Disarmed before its give-back: a hold that ends meanwhile arms it
      // again.
      (*it)->armed.store(false);
      try {
        due.push_back(*it);
      } catch (...) {
      }
      it = armed.erase(it);
    }
    if (due.empty()) {
      g_idleCv.wait_for(lk, std::chrono::milliseconds(next - now));
      continue;
    }
    lk.unlock();
    for (CameraLock* c : due) {
      if (WithCameraAlone(c, false, CallIdle, c)) continue;
      c->lastEnd.store(NowMs() - kIdleGiveBackMs + kIdleRetryMs, std::memory_order_relaxed);
      Arm(c);
    }
    lk.lock();
  }
}

}  // namespace

Lock* OpenCameraLock(const char* name) { return GetLock(name, false); }
Lock* CreateCameraLock(const char* name) { return GetLock(name, true); }

void WaitCameraLock(Lock* lock) {
  if (lock == nullptr) return;
  const uint64_t me = ThisThread();
  {
    std::unique_lock<std::mutex> lk(lock->m);
    if (lock->depth > 0 && lock->owner == me) {
      ++lock->depth;
      return;
    }
    lock->cv.wait(lk, [lock] { return lock->depth == 0; });
    lock->owner = me;
    lock->depth = 1;
  }
  std::vector<CameraLock*> cameras;
  {
    std::lock_guard<std::mutex> guard(g_registryMutex);
    for (const auto& entry : Cameras()) {
      if (entry.second->attached > 0) cameras.push_back(entry.second);
    }
  }
  if (cameras.empty()) cameras.push_back(lock->own);
  // One order for every process (the map's), so two holds that each want
  // two cameras cannot wait for each other.
  for (CameraLock* c : cameras) JoinHold(lock, c);
  t_holding = lock;
}

bool ReleaseCameraLock(Lock* lock) {
  if (lock == nullptr) {
    SetError(EBADF);
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(lock->m);
    if (lock->depth == 0 || lock->owner != ThisThread()) {
      SetError(EPERM);
      return false;
    }
    if (lock->depth > 1) {
      --lock->depth;
      return true;
    }
  }
  // The last release. The hold is given back with m not held (the channels'
  // listeners are found under the registry's mutex, which a fork takes
  // before m); depth stays 1 meanwhile, so no other thread enters.
  for (auto c = lock->taken.rbegin(); c != lock->taken.rend(); ++c) {
    bool keeps = false;
    for (const HoldListener& l : ListenersOf(*c)) {
      l.ends(l.context, (*c)->held ? (*c)->record : nullptr);
      keeps = keeps || l.idle != nullptr;
    }
    GiveCamera(*c);
    if (keeps) {
      (*c)->lastEnd.store(NowMs(), std::memory_order_relaxed);
      Arm(*c);
    }
  }
  lock->taken.clear();
  if (t_holding == lock) t_holding = nullptr;
  std::lock_guard<std::mutex> lk(lock->m);
  lock->depth = 0;
  lock->owner = 0;
  lock->cv.notify_one();
  return true;
}

CameraLock* AttachCamera(const std::string& key, const std::string& node, const HoldListener& listener) {
  Lock* holding = t_holding;
  CameraLock* c = nullptr;
  {
    std::string dir;
    if (!RuntimeDir(&dir)) return nullptr;
    const std::string path = dir + "/QxKamvioMutex." + key + kLockFileSuffix;
    // A camera whose record cannot be made (a file planted under its name
    // is refused) is not opened: its holds could not exclude anyone.
    const int probe = OpenObjectFile(path, true);
    if (probe < 0) return nullptr;
    ::close(probe);
    std::lock_guard<std::mutex> guard(g_registryMutex);
    c = MakeCameraLock(path, node);
    if (c == nullptr) {
      SetError(ENOMEM);
      return nullptr;
    }
    if (listener.begins != nullptr) c->listeners.push_back(listener);
    ++c->attached;
  }
  if (holding != nullptr) {
    bool mine;
    {
      std::lock_guard<std::mutex> lk(holding->m);
      mine = holding->depth > 0 && holding->owner == ThisThread();
    }
    if (mine) {
      if (std::find(holding->taken.begin(), holding->taken.end(), c) == holding->taken.end()) {
        // The lock of the time before a camera was open is given back first:
        // waiting for this camera must not keep other cameras' openers out.
        auto own = std::find(holding->taken.begin(), holding->taken.end(), holding->own);
        if (own != holding->taken.end()) {
          GiveCamera(holding->own);
          holding->taken.erase(own);
        }
        JoinHold(holding, c);
      } else if (listener.begins != nullptr) {
        listener.begins(listener.context, c->held ? c->record : nullptr);
      }
    }
  }
  return c;
}

void DetachCamera(CameraLock* c, void* listenerContext) {
  if (c == nullptr) return;
  std::lock_guard<std::mutex> guard(g_registryMutex);
  auto& ls = c->listeners;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [&](const HoldListener& l) { return l.context == listenerContext; }),
           ls.end());
  if (c->attached > 0) --c->attached;
}

LockRecord* HeldRecord(CameraLock* c) {
  Lock* holding = t_holding;
  if (c == nullptr || holding == nullptr || !c->held) return nullptr;
  return c->record;
}

bool WithCameraAlone(CameraLock* c, bool wait, void (*fn)(void* context, LockRecord* record), void* context) {
  if (c == nullptr) return false;
  if (t_holding != nullptr) {
    // This thread's hold has the camera, or it cannot have it now: taking
    // it in the middle of a hold could wait for a process that waits for us.
    if (!c->held) return false;
    fn(context, c->record);
    return true;
  }
  // Every lock of the process is taken as for a hold, so no thread of ours
  // begins one meanwhile (a hold takes every camera that is open).
  std::vector<Lock*> locks;
  {
    std::lock_guard<std::mutex> guard(g_registryMutex);
    try {
      for (const auto& entry : Names()) locks.push_back(entry.second);
    } catch (...) {
      return false;
    }
  }
  const uint64_t me = ThisThread();
  size_t taken = 0;
  for (; taken < locks.size(); ++taken) {
    Lock* lock = locks[taken];
    std::unique_lock<std::mutex> lk(lock->m);
    if (wait) {
      lock->cv.wait(lk, [lock] { return lock->depth == 0; });
    } else if (lock->depth != 0) {
      break;
    }
    lock->owner = me;
    lock->depth = 1;
  }
  bool ran = false;
  if (taken == locks.size() && (wait ? TakeCamera(c) : TakeCameraNow(c))) {
    fn(context, c->record);
    GiveCamera(c);
    ran = true;
  }
  for (size_t i = 0; i < taken; ++i) {
    std::lock_guard<std::mutex> lk(locks[i]->m);
    locks[i]->depth = 0;
    locks[i]->owner = 0;
    locks[i]->cv.notify_one();
  }
  return ran;
}

void CameraLockForkPrepare() {
  g_registryMutex.lock();
  for (auto& entry : Names()) entry.second->m.lock();
  g_idleMutex.lock();
}

void CameraLockForkParent() {
  g_idleMutex.unlock();
  for (auto& entry : Names()) entry.second->m.unlock();
  g_registryMutex.unlock();
}

void CameraLockForkChild() {
  for (auto& entry : Names()) {
    Lock* lock = entry.second;
    // The child holds nothing; threads that waited in the parent do not
    // exist here, so the condition starts afresh.
    lock->depth = 0;
    lock->owner = 0;
    lock->taken.clear();
    new (&lock->cv) std::condition_variable();
    lock->m.unlock();
  }
  // The idle thread is not in the child, and nothing it waited for is.
  if (g_idleCameras != nullptr) g_idleCameras->clear();
  g_idleThread = false;
  new (&g_idleCv) std::condition_variable();
  g_idleMutex.unlock();
  for (auto& entry : Cameras()) {
    CameraLock* c = entry.second;
    c->armed.store(false);
    // Our copies of the parent's descriptors share its open files, and with
    // them its OFD locks: closed now, before anything can use them. The
    // mapping stays: it is the same file.
    if (c->lockFd >= 0 && c->lockFd != c->recordFd) ::close(c->lockFd);
    if (c->recordFd >= 0) ::close(c->recordFd);
    c->lockFd = c->recordFd = -1;
    c->held = false;
  }
  t_holding = nullptr;
  g_registryMutex.unlock();
}

}  // namespace posix
}  // namespace kamvio::host
