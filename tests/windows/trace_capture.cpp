// SPDX-License-Identifier: MIT
#include "tests/windows/trace_capture.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <mutex>

namespace kamvio::testing {
namespace {

// Catches this process's debug output by handling the exception that OutputDebugStringA raises,
// and keeps the texts in one process-wide list, which lives as long as the capture object and is
// shared with the raising threads under a mutex.
constexpr DWORD kDbgPrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C

std::mutex g_mutex;
std::vector<std::string>* g_lines = nullptr;  // guarded by g_mutex

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != kDbgPrintException || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // Parameters: the length including the NUL, then the text's address.
  const size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  if (text != nullptr) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // The reported length counts the NUL, so "ab" arrives with length 3 and is stored as 2
    // characters.
    if (g_lines != nullptr) g_lines->emplace_back(text, strnlen(text, length));
  }
  // Ends the handler search: the raising thread resumes, and handlers further down the chain don't
  // see the exception.
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

TraceCapture::TraceCapture() {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines = new std::vector<std::string>;
  }
  // Registered only once the list exists; the 1 puts it ahead of handlers already registered.
  handler_ = AddVectoredExceptionHandler(1, OnException);
}

TraceCapture::~TraceCapture() {
  // Unregistered before the list is deleted; a call still under way finds null under the lock and
  // drops its text.
  RemoveVectoredExceptionHandler(handler_);
  std::lock_guard<std::mutex> guard(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<std::string> TraceCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return *g_lines;
}

std::vector<std::string> TraceCapture::Take() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<std::string> lines;
  // The swap leaves the shared list empty, so the next call returns only newer lines.
  lines.swap(*g_lines);
  return lines;
}

}  // namespace kamvio::testing
