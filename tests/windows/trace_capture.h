// SPDX-License-Identifier: MIT
// Collects this process's debug output lines on Windows. OutputDebugStringA
// raises DBG_PRINTEXCEPTION_C with the line's length and address; a vectored
// exception handler sees it before anything else, copies the line and lets
// the program go on. Lines are kept exactly as handed over (CR LF included).
#ifndef QXKAMVIO_TESTS_WINDOWS_TRACE_CAPTURE_H
#define QXKAMVIO_TESTS_WINDOWS_TRACE_CAPTURE_H

#include <string>
#include <vector>

namespace kamvio::testing {

// At most one at a time per process; captures from construction to
// destruction, on every thread.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Returns the lines so far and forgets them.
  std::vector<std::string> Take();

 private:
  void* handler_;
};

}  // namespace kamvio::testing

#endif  // QXKAMVIO_TESTS_WINDOWS_TRACE_CAPTURE_H
