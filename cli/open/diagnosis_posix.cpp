// SPDX-License-Identifier: MIT
// Open-failure diagnosis and the camera lock watch (see diagnosis.h). The
// checks run in the order the library meets them: its runtime folder first
// (without it nothing opens), then the device path itself.
#include "cli/open/diagnosis.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/output/debug_log.h"
#include "cli/os/interrupt.h"
#include "cli/output/output.h"
#include "host/posix/shared_facts.h"

namespace kamvio::cli {
namespace {

// The folder the library keeps its lock and shared section in, chosen as the
// library chooses it.
std::string RuntimeDirectory() { return host::posix::RuntimeDirFromEnvironment(); }

// The process holding a camera lock while this process's main thread
// sleeps waiting for it, read from the lock files' records in the runtime
// folder; 0 otherwise. A holder that has died is no holder: the lock is
// about to pass on.
int LockHolderWhileWeWait(const std::string& runtimeDir) {
  // Two conditions must both hold: the lock files in the folder name a holder, and this process
  // sleeps waiting for a lock. The first alone would report a holder nobody here waits for. The
  // process id is passed twice because on Linux the main thread's thread id equals it, so a wait
  // on another thread is not noticed.
  const pid_t me = ::getpid();
  const int holder = host::posix::LockHolderInFolder(runtimeDir, me);
  if (holder <= 0) return 0;
  return host::posix::SleepsWaitingForLock(me, me) ? holder : 0;
}

// Serves as the fix text where the checks here found no more precise cause.
const char kTraceHint[] = "run again with --debug-log FILE to see the library's trace lines";

// An id without a passwd entry is shown as a number, e.g. "uid 1234". getpwuid returns storage
// that its next call may overwrite, so the name is copied into the result at once.
std::string UserName(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(static_cast<unsigned long>(uid));
}

std::string OwnerAndMode(const struct stat& st) {
  // The mask drops the file type bits and keeps at most four octal digits, so st_mode 0100644
  // prints as "0644"; with the terminating NUL that fits the eight bytes.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + UserName(st.st_uid) + ", mode " + mode;
}

// `denied` is what refused access: the path itself, or a folder above it, in which case the
// message names both. Owner and mode describe `denied`, and are left out when it cannot be
// examined.
Diagnosis PermissionDenied(const std::string& path, const std::string& denied) {
  struct stat st {};
  std::string facts = ::stat(denied.c_str(), &st) == 0 ? " (" + OwnerAndMode(st) + ")" : "";
  std::string message = "permission denied: " + path;
  if (denied != path) message += ": cannot pass through " + denied + facts;
  else message += facts;
  message += "; you are " + UserName(::geteuid());
  return {"permission-denied", message,
          "ask the owner for access (for a device, usually a group such as plugdev), or use a camera of your own"};
}

// The innermost folder on the way to path that this user may not search.
std::string BlockingAncestor(const std::string& path) {
  // Falls back to the whole path when no folder above it proves to be the obstacle.
  std::string denied = path;
  size_t pos = 0;
  // Searching from pos + 1 skips the leading slash, so "/a/b/c" tests "/a" and then "/a/b", never
  // the last component. The first folder refused is the answer, since nothing below it can be
  // reached.
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    std::string dir = path.substr(0, pos);
    if (::access(dir.c_str(), X_OK) != 0 && errno == EACCES) return dir;
  }
  return denied;
}

// An object file of the library's (the camera lock, the shared section)
// that it refuses: not a regular file of this user's, or a lock made by a
// build of another kind or in another pid namespace.
std::optional<Diagnosis> DiagnoseObjectFile(const std::string& file, bool isLock) {
  struct stat st {};
  // A file that does not exist is no obstacle. lstat does not follow symbolic links, so a link
  // fails the regular file test below even when its target would pass.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Diagnosis{"runtime-dir-refused",
                     "the library's file " + file + " is not a regular file of yours that only you may write (" +
                         OwnerAndMode(st) + "), so it is refused: someone else could break the camera lock with it",
                     "remove it (no camera program of yours may be running), or set KAMVIO_RUNTIME_DIR to a "
                     "folder of your own"};
  }
  (void)isLock;
  return std::nullopt;
}

// Returns nothing when the folder gives no reason for the failure, which lets the caller go on to
// the device path. Type, owner and mode are checked in that order, so the message names the most
// basic problem first.
std::optional<Diagnosis> DiagnoseRuntimeDir() {
  const std::string dir = RuntimeDirectory();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Diagnosis{"runtime-dir-refused", "the library's runtime folder " + dir + " is not a folder",
                       "remove it, or set KAMVIO_RUNTIME_DIR to a folder of your own"};
    }
    if (st.st_uid != ::geteuid()) {
      return Diagnosis{"runtime-dir-refused",
                       "the library's runtime folder " + dir + " belongs to " + UserName(st.st_uid) +
                           ", not to you (" + UserName(::geteuid()) + "), so it is refused",
                       "set KAMVIO_RUNTIME_DIR to a folder of your own"};
    }
    // Write permission for group or others is enough to refuse: 0775 leaves the group bit set
    // under this mask, while 0755 leaves nothing.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Diagnosis{"runtime-dir-refused",
                       "the library's runtime folder " + dir + " may be written by others (" + OwnerAndMode(st) +
                           "), so it is refused: they could break the camera lock",
                       "chmod 700 " + dir + ", or set KAMVIO_RUNTIME_DIR to a folder of your own"};
    }
    if (auto lock = DiagnoseObjectFile(dir + "/QxKamvioMutex.lock", true)) return lock;
    if (auto section = DiagnoseObjectFile(dir + "/QxKamvioHandleToCamera", false)) return section;
    return std::nullopt;
  }
  // The folder does not exist yet, so what counts is whether it could be created: the parent must
  // allow both writing and searching. For a folder directly under the root, such as "/run", the
  // cut leaves an empty string, which stands for "/".
  std::string parent = dir.substr(0, dir.rfind('/'));
  if (parent.empty()) parent = "/";
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return Diagnosis{"runtime-dir-refused",
                     "cannot create the library's runtime folder " + dir + ": " + std::strerror(errno),
                     "set KAMVIO_RUNTIME_DIR to a folder of your own"};
  }
  return std::nullopt;
}

Diagnosis DiagnoseSocket(const std::string& path, const struct stat& st) {
  struct sockaddr_un addr {};
  // A path as long as sun_path is refused too, because the terminating NUL needs a byte. With the
  // 108 bytes Linux has, 107 is the longest that passes, and the copy below relies on this check.
  if (path.size() >= sizeof addr.sun_path) {
    return {"path-too-long",
            "the socket path " + path + " has " + std::to_string(path.size()) + " bytes; a socket path has at most " +
                std::to_string(sizeof addr.sun_path - 1),
            "serve the camera on a shorter path (e.g. under /tmp)"};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"open-failed", "cannot make a socket to reach " + path + ": " + std::strerror(errno), ""};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (r == 0) {
    return {"open-failed", "the camera at " + path + " accepts connections but could not be opened", kTraceHint};
  }
  if (err == EACCES || err == EPERM) return PermissionDenied(path, path);
  if (err == ECONNREFUSED) {
    return {"nobody-listening",
            "nobody listens on the socket " + path + " (a stale socket left by a camera that stopped, " +
                OwnerAndMode(st) + ")",
            "start the camera again on that path, or remove the stale socket"};
  }
  return {"open-failed", "cannot connect to " + path + ": " + std::strerror(err), kTraceHint};
}

Diagnosis DiagnoseDevice(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a device or FIFO that is not ready, and O_NOCTTY
  // keeps a terminal device from becoming this process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int err = errno;
  if (fd >= 0) {
    ::close(fd);
    return {"open-failed", "the device " + path + " opens but the camera could not be opened", kTraceHint};
  }
  if (err == EACCES || err == EPERM) return PermissionDenied(path, path);
  if (err == ENXIO || err == ENODEV) {
    return {"no-device", "no device answers at " + path + " (unplugged?)", "plug the camera in and turn it on"};
  }
  if (err == EBUSY) return {"device-busy", "the device " + path + " is busy", "close the program that uses it"};
  return {"open-failed", "cannot open " + path + ": " + std::strerror(err), kTraceHint};
}

}  // namespace


Diagnosis DiagnoseOpenFailure(const std::string& path) {
  // USB comes first because a "usb:..." path is no file name, and the stat below would report it
  // as missing.
  if (std::optional<Diagnosis> usb = DiagnoseUsbOpenFailure(path)) return *usb;
  if (std::optional<Diagnosis> runtime = DiagnoseRuntimeDir()) return *runtime;
  struct stat st {};
  // stat follows symbolic links, so a link to a device node is judged by its target. An empty path
  // never reaches stat, so errno would be stale and ENOENT is used instead.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    int err = path.empty() ? ENOENT : errno;
    if (err == ENAMETOOLONG) {
      return {"path-too-long", "the device path is too long (" + std::to_string(path.size()) + " bytes)",
              "use a shorter path"};
    }
    // EACCES from stat means a folder on the way may not be searched, not that the file itself is
    // closed, so that folder is looked up for the message.
    if (err == EACCES) return PermissionDenied(path, BlockingAncestor(path));
    return {"no-such-path", "no camera at " + path + ": there is no such file",
            "check the path; a virtual camera's socket exists only while kamvio-camera runs"};
  }
  if (S_ISREG(st.st_mode)) {
    return {"not-a-camera", path + " is a regular file, not a camera device",
            "give the camera's socket or device node"};
  }
  if (S_ISDIR(st.st_mode)) {
    return {"not-a-camera", path + " is a folder, not a camera device",
            "to serve a card folder as a camera, use --virtual " + path};
  }
  if (S_ISSOCK(st.st_mode)) return DiagnoseSocket(path, st);
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return DiagnoseDevice(path);
  return {"not-a-camera", path + " is not a camera device (not a socket, character device or FIFO)",
          "give the camera's socket or device node"};
}


// Shared by the owner and the watch thread; `m` guards `stop`. It lives on the heap and the
// destructor joins before it is freed, so the thread's raw pointer stays valid.
struct LockWatch::State {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

LockWatch::LockWatch(std::function<void()> giveUp, int patienceMs) : state_(std::make_unique<State>()) {
  const std::string lockFile = RuntimeDirectory();
  State* s = state_.get();
  // The captures besides the state pointer are copies, because the thread outlives the
  // constructor's arguments.
  s->thread = std::thread([s, lockFile, patienceMs, giveUp] {
    using Clock = std::chrono::steady_clock;
    Clock::time_point since{};
    int since_holder = 0;
    bool said = false;
    std::unique_lock<std::mutex> lk(s->m);
    // Polls every 200 ms and leaves as soon as `stop` is set. The mutex is released only during
    // the wait, so the body runs with it held and the destructor waits for a round in progress.
    while (!s->cv.wait_for(lk, std::chrono::milliseconds(200), [s] { return s->stop; })) {
      const int holder = LockHolderWhileWeWait(lockFile);
      if (holder != 0 && Interrupted()) {
        DebugLine("interrupted while waiting for the camera lock");
        std::fprintf(stderr, "\nkamvio: interrupted while waiting for the camera\n");
        // Runs on the watch thread with the mutex held, so it must not destroy this LockWatch,
        // whose destructor takes the same mutex and joins this thread.
        if (giveUp) giveUp();
        // _exit skips the stdio flush and the exit handlers, so buffered output has to be written
        // here.
        std::fflush(stdout);
        ::_exit(130);
      }
      // A new holder, or none, restarts the clock and allows another message. Patience is
      // therefore counted per holder, from the poll that first saw it: with 3000 ms, a lock
      // passing from one process to another after 2 s is reported only 3 s later.
      if (holder != since_holder) {
        since_holder = holder;
        since = Clock::now();
        said = false;
      }
      if (holder != 0 && !said && Clock::now() - since >= std::chrono::milliseconds(patienceMs)) {
        std::string name;
        std::ifstream comm("/proc/" + std::to_string(holder) + "/comm");
        // The holder may have ended meanwhile; the name then stays empty and the text leaves out
        // the parentheses.
        std::getline(comm, name);
        std::string text = "waiting for the camera: process " + std::to_string(holder) +
                           (name.empty() ? "" : " (" + name + ")") + " has held it for " +
                           std::to_string(patienceMs / 1000) + " s; still waiting (Ctrl+C to give up)";
        DebugLine(text);
        if (JsonOutput()) {
          EmitJson(Json{{"type", "waiting"}, {"holder", holder}, {"holder_name", name}});
        } else {
          std::fprintf(stderr, "kamvio: %s\n", text.c_str());
        }
        said = true;
      }
    }
  });
}

LockWatch::~LockWatch() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between testing the
    // condition and going to sleep. The join must come after the mutex is released, as the thread
    // needs it to wake up and finish.
    std::lock_guard<std::mutex> lk(state_->m);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

}  // namespace kamvio::cli
