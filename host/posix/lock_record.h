// SPDX-License-Identifier: MIT
// The record of a camera lock on POSIX hosts: one small file per camera (and
// one for the time before a camera is open) in the runtime folder, which
// every process of the user maps. It holds what the next holder must know
// of the camera's channel, and who holds the lock, for people.
//
// The record is not the lock. The lock is an open-file-description lock
// (fcntl F_OFD_SETLKW) on the camera's device node where there is one, else
// on this file (lock_record.h only describes the bytes; camera_lock.cpp
// takes the locks). Every field has a fixed width and place, so 32- and
// 64-bit processes and any C library share it; no field is a pthread
// object. Fields are written only by the process holding the camera's lock
// and read with atomic loads by anyone.
//
// This header is also read by the tool and by tests, which look at the lock
// from outside without taking it: who holds it (LockHolderInFile,
// LockHolderInFolder), and whether a thread sleeps waiting for it
// (SleepsWaitingForLock).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace kamvio::host::posix {

inline constexpr char kLockMagic[8] = {'Q', 'x', 'K', 'L', 'o', 'c', 'k', '3'};

struct LockRecord {
  char magic[8];         // written once the rest is zero
  uint32_t holder;       // pid of the holding process, 0 when free
  uint32_t torn;         // nonzero from a request's first byte until its
                         // last went out: whoever finds it set resets the
                         // channel before the next request
  uint64_t holderStart;  // the holder's start (clock ticks after boot), to
                         // tell a reused pid
  uint64_t turns;        // holds begun, ever: a holder whose last turn is
                         // not the one before this knows others came between
  uint32_t owed;         // replies owed on the camera's shared channel
                         // (requests written whose reply has not ended)
  uint32_t known;        // nonzero once owed and torn are kept: a new
                         // record knows nothing of what a crash left
  uint64_t claimant;     // the channel that keeps the camera's USB
                         // interface claimed between holds: its process's
                         // pid in the low half, the channel's number in that
                         // process in the high half; 0 none
  uint64_t claimantStart;  // that process's start, to tell a reused pid
  uint32_t replyLeft;    // bytes of the reply being received still to come
  uint32_t lengthHave;   // between replies: bytes of the next length seen
  uint8_t length[4];     // those bytes
  uint32_t waiting;      // processes of this user queued for the lock
                         // (atomic increments; one that died queued leaves
                         // it high, which costs only the fast path)
  uint8_t reserved[8];
};
static_assert(sizeof(LockRecord) == 80, "the record is the same in every build");
static_assert(offsetof(LockRecord, holder) == 8 && offsetof(LockRecord, turns) == 24 &&
                  offsetof(LockRecord, owed) == 32 && offsetof(LockRecord, claimant) == 40 &&
                  offsetof(LockRecord, waiting) == 68,
              "fields have fixed places");

// Byte ranges of the file (or device node) that carry the OFD locks: the
// lock itself, and the gate a waiter passes before queueing on it.
inline constexpr off_t kHeldByte = 0;
inline constexpr off_t kGateByte = 1;
// On a USB camera's node: a shared lock a channel holds on its own usbfs
// descriptor while it keeps the interface claimed outside its holds, so a
// holder of another user (whose record is not ours) can tell such a claim
// from another program's.
inline constexpr off_t kClaimByte = 2;

template <typename T>
inline T LoadField(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void StoreField(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// The holder named by the first bytes of a lock file, or 0 when the bytes are
// not a record or nobody holds the lock.
inline int32_t LockHolderInRecord(const unsigned char* bytes, size_t size) {
  if (size < offsetof(LockRecord, holder) + sizeof(uint32_t)) return 0;
  if (std::memcmp(bytes, kLockMagic, sizeof kLockMagic) != 0) return 0;
  uint32_t holder = 0;
  std::memcpy(&holder, bytes + offsetof(LockRecord, holder), sizeof holder);
  return static_cast<int32_t>(holder);
}

// The live holder that the lock file at `path` names; 0 when free,
// unreadable, or when the process it names has ended (a killed holder
// leaves its pid behind until the next holder writes its own).
inline int32_t LockHolderInFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  unsigned char bytes[sizeof(LockRecord)] = {};
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  const int32_t holder = n > 0 ? LockHolderInRecord(bytes, static_cast<size_t>(n)) : 0;
  if (holder <= 0) return 0;
  if (::kill(holder, 0) != 0 && errno != EPERM) return 0;
  return holder;
}

// The live holder named by any lock file in the runtime folder `dir` (the
// lock before a camera is open, and each camera's), other than `except`;
// 0 when none. With `only`, whether that process is named instead.
inline int32_t LockHolderInFolder(const std::string& dir, int32_t except = 0, int32_t only = 0) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int32_t found = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("QxKamvioMutex", 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) {
      continue;
    }
    const int32_t holder = LockHolderInFile(dir + "/" + name);
    if (holder != 0 && holder != except && (only == 0 || holder == only)) {
      found = holder;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// True when thread `tid` of process `pid` sleeps where a thread that asked
// for a held camera lock waits: in fcntl() for another process's hold, in
// futex() for another thread's.
inline bool SleepsWaitingForLock(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_fcntl64
  if (number == SYS_fcntl64) return true;
#endif
  return number == SYS_futex || number == SYS_fcntl;
}

}  // namespace kamvio::host::posix
