// The camera lock as a test sees it from outside, without taking it: which
// process holds it, and whether a process sleeps in the kernel waiting.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host/posix/lock_record.h"

namespace kamvio::testing {

// The pid the lock file's record names as holder; 0 when free or unreadable.
inline pid_t LockHolder(const std::string& lockFile) {
  std::ifstream in(lockFile, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return kamvio::host::posix::LockHolderInRecord(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 bytes.size());
}

// True when the main thread of `pid` sleeps in futex(): where a process whose
// single thread asked for a held lock waits.
inline bool SleepsInFutex(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

}  // namespace kamvio::testing
