// SPDX-License-Identifier: MIT
// The runtime folder and the object files in it (see runtime_objects.h).
#include "host/posix/runtime_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "host/posix/errors.h"

namespace kamvio::host::posix {
namespace {

// Counts the guards alive; a fork waits until none is, and holds the mutex
// across itself so that none starts meanwhile. A child would inherit the
// descriptors of guards in progress, and with them their flock (it belongs
// to the open file, which fork shares); the guard's thread is not in the
// child to give it back, so the child would wait on itself. (A plain mutex
// and a count, not a reader-writer lock: glibc's gives a write lock back
// only to the thread id that took it, and the child's thread has another.)
std::mutex g_guardsMutex;
std::condition_variable g_guardsIdle;  // signalled when g_guardsAlive is 0
int g_guardsAlive = 0;                 // guarded by g_guardsMutex

}  // namespace

void ObjectGuardsForkPrepare() {
  std::unique_lock<std::mutex> lk(g_guardsMutex);
  g_guardsIdle.wait(lk, [] { return g_guardsAlive == 0; });
  lk.release();  // held until the fork is done, in the parent and the child
}
void ObjectGuardsForkParent() { g_guardsMutex.unlock(); }
void ObjectGuardsForkChild() {
  new (&g_guardsIdle) std::condition_variable();
  g_guardsMutex.unlock();
}

bool RuntimeDir(std::string* dir) {
  std::string parent;
  *dir = RuntimeDirFromEnvironment(&parent);
  // The home folder's .cache may not exist yet; it is the user's own, like
  // the home folder it is in.
  if (!parent.empty()) ::mkdir(parent.c_str(), 0700);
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
  // Another user who may write here could replace our files between our
  // checks and our use; a folder of ours alone cannot change under us.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SetError(EACCES);
    return false;
  }
  return true;
}

bool ObjectPath(const char* name, std::string* path) {
  if (name == nullptr) {
    SetError(EINVAL);
    return false;
  }
  std::string dir;
  if (!RuntimeDir(&dir)) return false;
  *path = dir + "/" + name;
  return true;
}

int OpenObjectFile(const std::string& path, bool create) {
  // O_NONBLOCK: opening a FIFO planted under our name must not wait for a
  // writer; the type check below then refuses it.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags, 0600); });
  if (fd < 0) {
    SetErrorFromErrno();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetErrorFromErrno();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    SetError(EPERM);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

ObjectGuard::ObjectGuard(const std::string& objectPath) {
  {
    std::lock_guard<std::mutex> lk(g_guardsMutex);
    ++g_guardsAlive;
  }
  fd_ = OpenObjectFile(objectPath + ".guard", true);
  if (fd_ >= 0 && RetryOnEintr([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
    SetErrorFromErrno();
    ::close(fd_);
    fd_ = -1;
  }
}

ObjectGuard::~ObjectGuard() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  std::lock_guard<std::mutex> lk(g_guardsMutex);
  if (--g_guardsAlive == 0) g_guardsIdle.notify_all();
}

}  // namespace kamvio::host::posix
