// SPDX-License-Identifier: MIT
// The runtime folder of the POSIX host and the files of its named objects
// (the camera lock and the shared section live there, one file each).
//
// The folder is the one runtime_dir.h names, the same for every process of
// the user whatever its environment. It is created 0700 and used only when it is a real
// folder (not a symlink) of this user that nobody else may write to; an
// object file is used only when it is a regular file of this user: anything
// else would let another user write our lock or plant a FIFO that hangs us.
#ifndef QXKAMVIO_HOST_POSIX_RUNTIME_OBJECTS_H
#define QXKAMVIO_HOST_POSIX_RUNTIME_OBJECTS_H

#include <string>

#include "host/posix/runtime_dir.h"  // RuntimeDirFromEnvironment

namespace kamvio::host::posix {

// The runtime folder, made if missing and checked; false with the host
// error set: EACCES when it is not ours alone (owner, type or mode).
bool RuntimeDir(std::string* dir);

// The path of the named object's file in the runtime folder.
bool ObjectPath(const char* name, std::string* path);

// Opens (or with `create` makes, 0600) an object file and checks it is a
// regular file of this user; -1 with the host error set (EPERM when it is
// not ours or not a regular file).
int OpenObjectFile(const std::string& path, bool create);

// Holds the exclusive flock on an object's guard file for one judgement of
// whether some other process uses the object.
class ObjectGuard {
 public:
  explicit ObjectGuard(const std::string& objectPath);
  ~ObjectGuard();
  ObjectGuard(const ObjectGuard&) = delete;
  ObjectGuard& operator=(const ObjectGuard&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Fork handlers (process.cpp installs them): no guard is in progress across
// a fork.
void ObjectGuardsForkPrepare();
void ObjectGuardsForkParent();
void ObjectGuardsForkChild();

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_RUNTIME_OBJECTS_H
