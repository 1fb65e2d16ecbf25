// SPDX-License-Identifier: MIT
// Runs a script of session steps given as arguments and prints one result
// line per step, flushed at once so that a test can follow a live probe:
//
//   init PATH        KamvioInitialize(PATH)            "init R"
//   init-null        KamvioInitialize(NULL)            "init R"
//   exit             KamvioExit()                      "exit"
//   connected        KamvioIsKamvioConnected()         "connected R"
//   flush            KamvioFlushBuffers()              "flush R"
//   last-error       KamvioGetLastError()              "last-error R"
//   lock             take the camera lock (no I/O)     "lock 1" or "lock 0"
//   unlock           release it once                   "unlock R"
//   touch FILE       create FILE                       "touch"
//   wait-file FILE   wait until FILE exists (bounded)  "wait-file 1" or 0
//   fork-lock FILE   fork; the child takes the camera  "forked PID"
//                    lock, creates FILE, releases it
//                    and ends
//   thread-fork-lock FILE  the same, forked from a     "forked PID"
//                    thread of its own
//   reap             wait for the forked child         "reaped STATUS"
//   get NAME         KamvioGetProperty(NAME), number   "get R VALUE"
//   size NAME        KamvioGetFileSize of NAME in      "size R VALUE"
//                    DCIM/100KAMVI
//   hold NAME TOUCH GO  download NAME; the first       "hold R"
//                    progress call (the export holds
//                    the camera) creates TOUCH and
//                    waits for GO (bounded)
//   timed-size NAME N  N times KamvioGetFileSize(NAME), "timed T0 T1 R" each
//                    with the monotonic clock (ns)
//                    read before the call and after
//   timed-image NAME N  the same with downloads of NAME
//   nondumpable      prctl(PR_SET_DUMPABLE, 0)         "nondumpable R"
//
// Trace lines go wherever $KAMVIO_TRACE names. Exit status 0 when every step
// was understood, 2 otherwise.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"
#ifndef PROBE_EXPORTS_ONLY
#include "session/session.h"
#endif

namespace {

// A probe left behind by a failed test ends by itself.
constexpr auto kWaitFileBound = std::chrono::seconds(60);

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool Touch(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WaitFile(const char* path) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitFileBound;
  while (::access(path, F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr char kFolder[] = "DCIM/100KAMVI";

// The hold step's files: the progress callback has no context of its own.
const char* g_holdTouch = nullptr;
const char* g_holdGo = nullptr;

void KAMVIO_CALL HoldInCallback(int) {
  if (g_holdTouch == nullptr) return;
  Touch(g_holdTouch);
  WaitFile(g_holdGo);
  g_holdTouch = nullptr;
}

int Download(const char* name, ProgressCallback progress) {
  std::string path = kFolder;
  static std::vector<char> buffer(4u << 20);
  int size = static_cast<int>(buffer.size());
  return KamvioGetImage(0, path.data(), name, buffer.data(), &size, nullptr, nullptr, progress);
}

int FileSize(const char* name, int* size) {
  std::string path = kFolder, file = name;
  *size = 0;
  return KamvioGetFileSize(path.data(), file.data(), size);
}

long long Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

#ifndef PROBE_EXPORTS_ONLY
pid_t g_child = -1;

// The child of a fork takes the lock its own way, whatever the parent held.
pid_t ForkLocker(const char* file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool locked = kamvio::AcquireCameraLock(kamvio::Session());
    if (locked) Touch(file);
    kamvio::ReleaseCameraLock(kamvio::Session());
    std::_Exit(locked ? 0 : 1);
  }
  return pid;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (step == "init" && arg != nullptr) {
      Say("init " + std::to_string(KamvioInitialize(arg)));
      ++i;
    } else if (step == "init-null") {
      Say("init " + std::to_string(KamvioInitialize(nullptr)));
    } else if (step == "exit") {
      KamvioExit();
      Say("exit");
    } else if (step == "connected") {
      Say("connected " + std::to_string(KamvioIsKamvioConnected()));
    } else if (step == "flush") {
      Say("flush " + std::to_string(KamvioFlushBuffers()));
    } else if (step == "last-error") {
      Say("last-error " + std::to_string(KamvioGetLastError()));
#ifndef PROBE_EXPORTS_ONLY
    } else if (step == "lock") {
      Say(std::string("lock ") + (kamvio::AcquireCameraLock(kamvio::Session()) ? "1" : "0"));
    } else if (step == "unlock") {
      Say("unlock " + std::to_string(kamvio::ReleaseCameraLock(kamvio::Session())));
    } else if (step == "fork-lock" && arg != nullptr) {
      g_child = ForkLocker(arg);
      Say("forked " + std::to_string(g_child));
      ++i;
    } else if (step == "thread-fork-lock" && arg != nullptr) {
      std::thread([arg] { g_child = ForkLocker(arg); }).join();
      Say("forked " + std::to_string(g_child));
      ++i;
    } else if (step == "reap") {
      int status = -1;
      if (g_child > 0) ::waitpid(g_child, &status, 0);
      Say("reaped " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
#endif
    } else if (step == "get" && arg != nullptr) {
      uint32_t value = 0;
      const int r = KamvioGetProperty(arg, 0, &value);
      Say("get " + std::to_string(r) + " " + std::to_string(value));
      ++i;
    } else if (step == "size" && arg != nullptr) {
      int size = 0;
      const int r = FileSize(arg, &size);
      Say("size " + std::to_string(r) + " " + std::to_string(size));
      ++i;
    } else if (step == "hold" && i + 3 < argc) {
      g_holdTouch = argv[i + 2];
      g_holdGo = argv[i + 3];
      Say("hold " + std::to_string(Download(arg, HoldInCallback)));
      i += 3;
    } else if ((step == "timed-size" || step == "timed-image") && i + 2 < argc) {
      const int n = std::atoi(argv[i + 2]);
      for (int k = 0; k < n; ++k) {
        int size = 0;
        const long long t0 = Now();
        const int r = step == "timed-size" ? FileSize(arg, &size) : Download(arg, nullptr);
        const long long t1 = Now();
        Say("timed " + std::to_string(t0) + " " + std::to_string(t1) + " " + std::to_string(r));
      }
      i += 2;
    } else if (step == "nondumpable") {
      Say("nondumpable " + std::to_string(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)));
    } else if (step == "touch" && arg != nullptr) {
      Say(Touch(arg) ? "touch" : "touch failed");
      ++i;
    } else if (step == "wait-file" && arg != nullptr) {
      Say(std::string("wait-file ") + (WaitFile(arg) ? "1" : "0"));
      ++i;
    } else {
      Say("unknown " + step);
      return 2;
    }
  }
  return 0;
}
