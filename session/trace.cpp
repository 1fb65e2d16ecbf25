// SPDX-License-Identifier: MIT
// Trace lines: diagnostics handed to the host's debug output, one line each.
#include <cstdarg>
#include <cstdio>

#include "session/session.h"

namespace kamvio {

namespace {

// Every export traces; a line nobody reads is not formatted.
bool Wanted() {
  const host::HostOps& h = host::Host();
  return h.debugWanted == nullptr || h.debugWanted();
}

}  // namespace

int TraceMessage(const char* text) {
  if (!Wanted()) return 0;
  // 257 characters, CR, LF and the NUL fill the 260-byte line exactly.
  char line[260];
  std::snprintf(line, sizeof line, "%.257s\r\n", text != nullptr ? text : "");
  host::Host().debugOutput(line);
  return 0;
}

void TraceFormat(const char* format, ...) {
  if (!Wanted()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TraceMessage(text);
}

}  // namespace kamvio
