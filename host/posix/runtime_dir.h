// Which runtime folder the environment names, read in one place for the
// library and for the kamvio tool (which explains a folder it cannot use).
// Nothing here touches the file system.
#ifndef QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
#define QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <cstdlib>
#include <string>

namespace kamvio::host::posix {

// $KAMVIO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qxkamvio, else
// /tmp/qxkamvio-<uid>.
inline std::string RuntimeDirFromEnvironment() {
  const char* explicitDir = std::getenv("KAMVIO_RUNTIME_DIR");
  if (explicitDir != nullptr && *explicitDir != '\0') return explicitDir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/qxkamvio";
  return "/tmp/qxkamvio-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// The lock file's name is the lock's name with this suffix.
inline constexpr char kLockFileSuffix[] = ".lock";

// The pid namespace this process counts pids in; 0 where the system does not
// say. A lock is shared only within one.
inline uint64_t PidNamespaceId() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
  return (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
}

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
