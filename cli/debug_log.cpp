// The debug log (see debug_log.h). Our lines go through an O_APPEND
// descriptor, one write() each, so they interleave whole with the library's
// appended trace lines.
#include "cli/debug_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kamvio::cli {
namespace {

int g_fd = -1;

}  // namespace

bool OpenDebugLog(const std::string& path, std::string* error) {
  g_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_fd < 0) {
    *error = "cannot open the debug log " + path + ": " + std::strerror(errno);
    return false;
  }
  const char* trace = ::getenv("KAMVIO_TRACE");
  if (trace == nullptr || *trace == '\0') {
    ::setenv("KAMVIO_TRACE", path.c_str(), 1);
  } else {
    DebugLine(std::string("library trace lines go to KAMVIO_TRACE=") + trace + ", not here");
  }
  return true;
}

void DebugLine(const std::string& text) {
  if (g_fd < 0) return;
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string line = std::string(stamp) + "." + std::to_string(now.tv_usec / 100000) +
                     std::to_string(now.tv_usec / 10000 % 10) + std::to_string(now.tv_usec / 1000 % 10) +
                     " kamvio: " + text + "\n";
  ssize_t ignored = ::write(g_fd, line.data(), line.size());
  (void)ignored;  // a log that cannot be written must not stop the work
}

void CloseDebugLog() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace kamvio::cli
