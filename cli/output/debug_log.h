// SPDX-License-Identifier: MIT
// --debug-log FILE: a timestamped log of what the CLI did. The library's own
// trace lines are copied into the same file, exactly as the library writes
// them (it appends to the file named by KAMVIO_TRACE), so one file tells the
// whole story in order.
#ifndef KAMVIO_CLI_DEBUG_LOG_H
#define KAMVIO_CLI_DEBUG_LOG_H

#include <string>

namespace kamvio::cli {

// Opens FILE for appending and points the library's trace at it (unless the
// user chose KAMVIO_TRACE already). False with *error when it cannot.
bool OpenDebugLog(const std::string& path, std::string* error);
// One line "YYYY-MM-DDTHH:MM:SS.mmm kamvio: text"; nothing when no log is open.
void DebugLine(const std::string& text);
void CloseDebugLog();

}  // namespace kamvio::cli

#endif
