// SPDX-License-Identifier: MIT
// Open-failure diagnosis on Windows (see diagnosis.h), beside the POSIX
// diagnosis_posix.cpp. The library reaches a camera through a path it opens with
// CreateFileA: a still-image device (\\.\Usbscan0) or the named pipe of a
// virtual camera (\\.\pipe\NAME). Its lock and shared section are named
// kernel objects, which need no checking. This opens the path once more
// from outside and names what the system says.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>

#include "cli/open/diagnosis.h"
#include "cli/os/text_win32.h"

namespace kamvio::cli {
namespace {

const char kTraceHint[] = "run a debugger or DebugView to see the library's trace lines (OutputDebugString)";

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

Diagnosis OpenedAnyway(const std::string& path) {
  return {"open-failed", "the camera at " + path + " opens but could not be opened as a camera", kTraceHint};
}

std::string Code(DWORD err) { return "system error " + std::to_string(static_cast<unsigned long>(err)); }

Diagnosis DiagnosePipe(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD err = GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return OpenedAnyway(path);
  }
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {"nobody-listening", "nobody serves the pipe " + path,
              "start the camera on that pipe (kamvio-camera --dir DIR --pipe " + path + ")"};
    case ERROR_PIPE_BUSY:
      return {"device-busy", "the pipe " + path + " is busy: every instance is in use", "try again in a moment"};
    case ERROR_ACCESS_DENIED:
      return {"permission-denied", "permission denied: " + path,
              "serve the camera as the same user, or ask its owner for access"};
    default:
      return {"open-failed", "cannot open " + path + " (" + Code(err) + ")", kTraceHint};
  }
}

Diagnosis DiagnoseDevice(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD err = GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return OpenedAnyway(path);
  }
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
      return {"no-device", "no device answers at " + path + " (unplugged?)",
              "plug the camera in and turn it on; kamvio devices lists the still-image devices present"};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return {"device-busy", "the device " + path + " is in use by another program",
              "close the program that uses it (a photo import tool or scanner software), then try again"};
    default:
      return {"open-failed", "cannot open " + path + " (" + Code(err) + ")", kTraceHint};
  }
}

}  // namespace

Diagnosis DiagnoseOpenFailure(const std::string& path) {
  if (path.empty()) {
    return {"no-such-path", "no camera: the device path is empty", "give --device PATH"};
  }
  if (StartsWithNoCase(path, "\\\\.\\pipe\\")) return DiagnosePipe(path);
  if (StartsWithNoCase(path, "\\\\.\\") || StartsWithNoCase(path, "\\\\?\\")) return DiagnoseDevice(path);
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {"no-such-path", "no camera at " + path + ": there is no such file or device",
            "give a still-image device (\\\\.\\Usbscan0; kamvio devices lists them) or a virtual camera's pipe "
            "(\\\\.\\pipe\\NAME)"};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {"not-a-camera", path + " is a folder, not a camera device",
            "to serve a card folder as a camera, use --virtual " + path};
  }
  return {"not-a-camera", path + " is a file, not a camera device",
          "give a still-image device (\\\\.\\Usbscan0) or a virtual camera's pipe (\\\\.\\pipe\\NAME)"};
}

// Windows names no owner of a mutex, so there is no holder to tell of: the
// watch does nothing here. A Ctrl+C while the library waits for the lock
// is noted, and a second one ends the process (the console handler).
struct LockWatch::State {};

LockWatch::LockWatch(std::function<void()>, int) : state_(std::make_unique<State>()) {}

LockWatch::~LockWatch() = default;

}  // namespace kamvio::cli
