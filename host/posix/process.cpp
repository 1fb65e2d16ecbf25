// SPDX-License-Identifier: MIT
// Process facts for the camera lock (see process.h), and the host's fork
// handlers in one place: a child must neither believe it holds what its
// parent holds nor talk on its parent's connection.
#include "host/posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/posix/camera_lock.h"
#include "host/posix/errors.h"
#include "host/posix/runtime_dir.h"
#include "host/posix/runtime_objects.h"
#include "host/posix/usb_channel.h"

namespace kamvio::host::posix {
namespace {

std::atomic<int32_t> g_pid{0};
std::atomic<uint64_t> g_start{0};
std::atomic<uint32_t> g_generation{0};

// The logic's own hooks (OnForkChild); written at load, before any fork.
constexpr int kMaxForkHooks = 4;
void (*g_forkHooks[kMaxForkHooks])() = {};
std::atomic<int> g_forkHookCount{0};

void PrepareFork() {
  CameraLockForkPrepare();
  ObjectGuardsForkPrepare();
  usb::ForkPrepare();
}

void ParentAfterFork() {
  usb::ForkParent();
  ObjectGuardsForkParent();
  CameraLockForkParent();
}

void ChildAfterFork() {
  ObjectGuardsForkChild();
  g_pid.store(0, std::memory_order_relaxed);
  g_start.store(0, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  CameraLockForkChild();
  usb::ForgetAfterFork();
  const int hooks = g_forkHookCount.load(std::memory_order_acquire);
  for (int i = 0; i < hooks; ++i) g_forkHooks[i]();
}

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses of its own; empty when unreadable.
std::string StatAfterName(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {};
  char text[1024];
  const ssize_t n = RetryOnEintr([&] { return ::read(fd, text, sizeof text - 1); });
  ::close(fd);
  if (n <= 0) return {};
  text[n] = '\0';
  const char* paren = std::strrchr(text, ')');
  if (paren == nullptr || paren[1] != ' ') return {};
  return paren + 2;
}

// The process's state letter, or 0 when it cannot be read (gone).
char StateOf(int32_t pid) {
  const std::string rest = StatAfterName(pid);
  return rest.empty() ? 0 : rest[0];
}

}  // namespace

int32_t ProcessId() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint64_t ProcessStartTicks(int32_t pid) {
  if (pid <= 0) return 0;
  // "state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  //  utime stime cutime cstime priority nice threads itreal starttime":
  // the start is the 20th field after the name.
  const std::string rest = StatAfterName(pid);
  size_t at = 0;
  for (int field = 1; field < 20 && at != std::string::npos; ++field) {
    at = rest.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos || at >= rest.size()) return 0;
  return std::strtoull(rest.c_str() + at, nullptr, 10);
}

uint64_t OwnStartTicks() {
  uint64_t start = g_start.load(std::memory_order_relaxed);
  if (start == 0) {
    start = ProcessStartTicks(ProcessId());
    g_start.store(start, std::memory_order_relaxed);
  }
  return start;
}

uint32_t ForkGeneration() { return g_generation.load(std::memory_order_relaxed); }

void WaitUntilEnded(int32_t pid, uint64_t startTicks, int limitMs) {
  if (pid <= 0 || pid == ProcessId()) return;
  // Another process now has that pid: ours has long ended.
  if (startTicks != 0 && ProcessStartTicks(pid) != startTicks) return;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable once the whole process has ended, every thread
  // included, and so after its files are closed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    RetryOnEintr([&] { return ::poll(&p, 1, limitMs); });
    ::close(pidfd);
    return;
  }
  if (errno == ESRCH) return;
#endif
  // Without pidfds: until /proc shows it a zombie or gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = StateOf(pid);
    if (state == 0 || state == 'Z' || state == 'X' || state == 'x') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool InstallForkHandlers() {
  return ::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork) == 0;
}

}  // namespace kamvio::host::posix

namespace kamvio::host {

void OnForkChild(void (*hook)()) {
  const int at = posix::g_forkHookCount.load(std::memory_order_relaxed);
  if (hook == nullptr || at >= posix::kMaxForkHooks) return;
  posix::g_forkHooks[at] = hook;
  posix::g_forkHookCount.store(at + 1, std::memory_order_release);
}

CancellationDeferred::CancellationDeferred() : previous_(PTHREAD_CANCEL_ENABLE) {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
}

CancellationDeferred::~CancellationDeferred() {
  int ignored = 0;
  ::pthread_setcancelstate(previous_, &ignored);
}

}  // namespace kamvio::host
