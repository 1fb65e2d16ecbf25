// Which runtime folder the environment names, read in one place for the
// library and for the kamvio tool (which explains a folder it cannot use).
// Nothing here touches the file system.
#ifndef QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
#define QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H

#include <unistd.h>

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

// The names of the object files in it, for the lock and the section.
inline constexpr char kLockFileSuffix[] = ".lock";

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_RUNTIME_DIR_H
