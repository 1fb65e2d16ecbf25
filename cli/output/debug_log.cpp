// SPDX-License-Identifier: MIT
// The debug log (see debug_log.h). Our lines are appended one write each,
// so they interleave whole with the library's appended trace lines.
#include "cli/output/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/os/platform.h"

namespace kamvio::cli {
namespace {

std::unique_ptr<platform::AppendOnlyFile> g_log;

}  // namespace

bool OpenDebugLog(const std::string& path, std::string* error) {
  auto log = std::make_unique<platform::AppendOnlyFile>();
  if (!log->OpenLog(path, error)) {
    *error = "cannot open the debug log: " + *error;
    return false;
  }
  g_log = std::move(log);
  const char* trace = std::getenv("KAMVIO_TRACE");
  if (trace == nullptr || *trace == '\0') {
    platform::SetEnvironment("KAMVIO_TRACE", path);
  } else {
    DebugLine(std::string("library trace lines go to KAMVIO_TRACE=") + trace + ", not here");
  }
  return true;
}

void DebugLine(const std::string& text) {
  if (!g_log) return;
  std::time_t seconds = 0;
  int ms = 0;
  platform::Now(&seconds, &ms);
  struct tm local = platform::LocalTime(seconds);
  char stamp[48];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", ms);
  std::string ignored;
  // A log that cannot be written must not stop the work.
  g_log->Append(std::string(stamp) + millis + " kamvio: " + text + "\n", &ignored);
}

void CloseDebugLog() { g_log.reset(); }

}  // namespace kamvio::cli
