// The camera lock's file on POSIX hosts: what every process of one user maps.
//
// The file starts with one LockRecord. Its mutex is the cross-process lock:
// process-shared and robust, so an uncontended take and give-back are two
// atomic operations in user space (no system call), and a holder that dies is
// replaced by the next waiter (the kernel marks the mutex "owner died").
// `holder` names the holding process for people (the kamvio tool's "waiting
// for the camera" line, tests) and for the next holder when this one dies.
//
// Every process using the record keeps a shared flock on the file, so an
// opener that can take it exclusively knows nobody uses the record and makes
// it afresh (a file from an older build, or one left by a crash).
//
// A record is shared only by processes that lay out a mutex alike and count
// pids alike: the layout tag names the record's size, the word size and the
// C library (glibc and musl both make a 40-byte mutex on x86-64, with the
// lock word in different places), and `pidNamespace` the pid namespace of
// its maker. Anyone else is refused rather than let in half-excluded.
//
// This header is also read by the tool and by tests, which look at the lock
// from outside without taking it: who holds it (LockHolderInFile), and
// whether a thread sleeps waiting (SleepsInFutex).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace kamvio::host::posix {

inline constexpr char kLockMagic[8] = {'Q', 'x', 'K', 'L', 'o', 'c', 'k', '2'};

struct LockRecord {
  char magic[8];                   // written last, once the record is whole
  uint32_t layout;                 // kLockLayout of the build that made it
  std::atomic<int32_t> holder;     // pid of the holding process, 0 when free;
                                   // written by the holder only
  pthread_mutex_t mutex;           // process-shared, robust
  std::atomic<int32_t> lastTaker;  // pid of the process that took the lock
                                   // last; written by the holder only
  std::atomic<uint32_t> channel;   // what the USB bus holds, in the USB
                                   // channel's terms (0: nothing known);
                                   // written by the holder
  uint64_t pidNamespace;           // of the maker; fixed once made
  uint64_t bornNs;                 // when it was made (CLOCK_REALTIME);
                                   // fixed once made
  std::atomic<uint64_t> holderStart;  // the holder's start time (clock
                                      // ticks after boot), to tell a reused
                                      // pid; written by the holder only
};

static_assert(std::atomic<int32_t>::is_always_lock_free, "the holder is shared between processes");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the holder's start is shared between processes");

#if defined(__GLIBC__)
inline constexpr uint32_t kCLibraryTag = 1;
#else
inline constexpr uint32_t kCLibraryTag = 2;  // musl, bionic, the BSDs' libc
#endif

inline constexpr uint32_t kLockLayout =
    (kCLibraryTag << 24) | (static_cast<uint32_t>(sizeof(void*)) << 16) | static_cast<uint32_t>(sizeof(LockRecord));

// The holder named by the first bytes of a lock file, or 0 when the bytes are
// not a record of this layout or nobody holds the lock.
inline int32_t LockHolderInRecord(const unsigned char* bytes, size_t size) {
  if (size < offsetof(LockRecord, holder) + sizeof(int32_t)) return 0;
  if (std::memcmp(bytes, kLockMagic, sizeof kLockMagic) != 0) return 0;
  uint32_t layout = 0;
  std::memcpy(&layout, bytes + offsetof(LockRecord, layout), sizeof layout);
  if (layout != kLockLayout) return 0;
  int32_t holder = 0;
  std::memcpy(&holder, bytes + offsetof(LockRecord, holder), sizeof holder);
  return holder;
}

// The holder that the lock file at `path` names; 0 when free or unreadable.
inline int32_t LockHolderInFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  unsigned char bytes[sizeof(LockRecord)] = {};
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  return n > 0 ? LockHolderInRecord(bytes, static_cast<size_t>(n)) : 0;
}

// True when thread `tid` of process `pid` sleeps in futex(): where a thread
// that asked for a held lock waits.
inline bool SleepsInFutex(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

}  // namespace kamvio::host::posix
