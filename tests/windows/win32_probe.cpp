// SPDX-License-Identifier: MIT
// A Windows process for multi-process tests. It runs a script of steps given
// as arguments and prints one result line per step, flushed at once, so a
// test can follow it while it runs:
//
//   init PATH        KamvioInitialize(PATH)                 "init R"
//   init-null        KamvioInitialize(NULL)                 "init R"
//   exit             KamvioExit()                           "exit"
//   flush            KamvioFlushBuffers()                   "flush R"
//   connected        KamvioIsKamvioConnected()              "connected R"
//   list             KamvioGetImageList()                   "list N NAME..."
//   traces           the debug output lines since the last  "trace LINE" each
//                    "traces" (CR, LF shown as \r, \n)      then "traces N"
//   mutex-lock       wait for "QxKamvioMutex" directly      "mutex-lock owned"
//                                                           or "... abandoned"
//   mutex-try        take and give back the mutex if free   "mutex-try 1" or 0
//   mutex-unlock     ReleaseMutex                           "mutex-unlock R"
//   acquire          AcquireCameraLock (static build only)  "acquire R"
//   release          ReleaseCameraLock (static build only)  "release R"
//   signal EVENT     set the named event                    "signal R"
//   wait EVENT       wait for the named event (bounded)     "wait R"
//   die              end the process at once, owning        "die"
//                    whatever it owns
//
// Exit status 0 when every step was understood, 1 otherwise (Wine passes on
// only the low byte of an exit status).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "tests/windows/trace_capture.h"
#ifdef PROBE_INTERNAL
#include "session/session.h"
#endif

namespace {

// A probe left behind by a failed test ends by itself.
constexpr DWORD kWaitBoundMs = 60000;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Escaped(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

HANDLE Mutex() {
  static HANDLE mutex = nullptr;
  if (mutex == nullptr) mutex = OpenMutexA(SYNCHRONIZE, FALSE, "QxKamvioMutex");
  if (mutex == nullptr) mutex = CreateMutexA(nullptr, FALSE, "QxKamvioMutex");
  return mutex;
}

HANDLE Event(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }

}  // namespace

int main(int argc, char** argv) {
  kamvio::testing::TraceCapture capture;
  bool understood = true;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (step == "init" && arg != nullptr) {
      Say("init " + std::to_string(KamvioInitialize(arg)));
      ++i;
    } else if (step == "init-null") {
      Say("init " + std::to_string(KamvioInitialize(nullptr)));
    } else if (step == "exit") {
      KamvioExit();
      Say("exit");
    } else if (step == "flush") {
      Say("flush " + std::to_string(KamvioFlushBuffers()));
    } else if (step == "connected") {
      Say("connected " + std::to_string(KamvioIsKamvioConnected()));
    } else if (step == "list") {
      std::vector<char> buffer(64 * 1024, '\0');
      int count = 0;
      KamvioGetImageList(&count, buffer.data(), static_cast<int>(buffer.size()));
      std::string line = "list " + std::to_string(count);
      for (size_t at = 0, i = 0; i < static_cast<size_t>(count) && at < buffer.size(); ++i) {
        const std::string name(buffer.data() + at);
        line += " " + name;
        at += name.size() + 1;
      }
      Say(line);
    } else if (step == "traces") {
      const auto lines = capture.Take();
      for (const auto& line : lines) Say("trace " + Escaped(line));
      Say("traces " + std::to_string(lines.size()));
    } else if (step == "mutex-lock") {
      const DWORD r = WaitForSingleObject(Mutex(), INFINITE);
      Say(r == WAIT_OBJECT_0 ? "mutex-lock owned" : r == WAIT_ABANDONED ? "mutex-lock abandoned" : "mutex-lock failed");
    } else if (step == "mutex-try") {
      const DWORD r = WaitForSingleObject(Mutex(), 0);
      const bool got = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
      if (got) ReleaseMutex(Mutex());
      Say(got ? "mutex-try 1" : "mutex-try 0");
    } else if (step == "mutex-unlock") {
      Say("mutex-unlock " + std::to_string(ReleaseMutex(Mutex()) ? 1 : 0));
#ifdef PROBE_INTERNAL
    } else if (step == "acquire") {
      Say("acquire " + std::to_string(kamvio::AcquireCameraLock(kamvio::Session()) ? 1 : 0));
    } else if (step == "release") {
      Say("release " + std::to_string(kamvio::ReleaseCameraLock(kamvio::Session())));
#endif
    } else if (step == "signal" && arg != nullptr) {
      Say("signal " + std::to_string(SetEvent(Event(arg)) ? 1 : 0));
      ++i;
    } else if (step == "wait" && arg != nullptr) {
      Say("wait " + std::to_string(WaitForSingleObject(Event(arg), kWaitBoundMs) == WAIT_OBJECT_0 ? 1 : 0));
      ++i;
    } else if (step == "die") {
      Say("die");
      ExitProcess(0);
    } else {
      Say("unknown step " + step);
      understood = false;
    }
  }
  return understood ? 0 : 1;
}
