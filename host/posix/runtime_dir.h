// SPDX-License-Identifier: MIT
// Which runtime folder this user's processes share, read in one place for
// the library and for the kamvio tool (which explains a folder it cannot
// use). Nothing here creates anything.
//
// Every process of one user must arrive at the same folder whatever its
// environment: a cron job has no $XDG_RUNTIME_DIR, a sandbox may set its own
// or run in another network or pid namespace, and a logout removes
// /run/user/UID under processes that live on. So the folder does not follow
// $XDG_RUNTIME_DIR: it is $KAMVIO_RUNTIME_DIR when set (tests, and users
// who want another place), else .cache/qxkamvio in the home folder that the
// password database names for the effective user, when that folder is a
// directory of this user; for a user the database does not know (a uid of a
// container or a test), in $HOME when that is a directory of this user;
// else /tmp/qxkamvio-UID. Only the last can be made first by another user
// (it is then refused, not used).
#ifndef QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
#define QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kamvio::host::posix {

// `dir` when it is an absolute path to a directory owned by `uid`; empty
// otherwise.
inline std::string OwnedFolder(const char* dir, uid_t uid) {
  if (dir == nullptr || dir[0] != '/') return {};
  struct stat st {};
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return {};
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The home folder of the effective user, when it is a directory of that
// user's: the password database's, or $HOME for a user it does not know.
inline std::string OwnHomeFolder() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> text(size > 0 ? static_cast<size_t>(size) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
    return OwnedFolder(found->pw_dir, uid);
  }
  return OwnedFolder(std::getenv("HOME"), uid);
}

// The folder, and in `parent` a folder above it that may have to be made
// first (empty when none).
inline std::string RuntimeDirFromEnvironment(std::string* parent = nullptr) {
  if (parent != nullptr) parent->clear();
  const char* explicitDir = std::getenv("KAMVIO_RUNTIME_DIR");
  if (explicitDir != nullptr && *explicitDir != '\0') return explicitDir;
  const std::string home = OwnHomeFolder();
  if (!home.empty()) {
    const std::string cache = (home == "/" ? std::string() : home) + "/.cache";
    if (parent != nullptr) *parent = cache;
    return cache + "/qxkamvio";
  }
  return "/tmp/qxkamvio-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// The lock files' names: the lock's name, then for a camera its key, then
// this suffix ("QxKamvioMutex.lock" before any camera is open).
inline constexpr char kLockFileSuffix[] = ".lock";

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
