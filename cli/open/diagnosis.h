// SPDX-License-Identifier: MIT
// Why the camera could not be opened, and what to do about it: the one place
// every command's open failure is explained, so a cause reads the same way
// whatever the command. The library itself only says "failed"; this looks at
// the device path (and, for USB paths, the bus) from the outside.
//
// Also here: the watch on the camera lock, which names the process that has
// held the camera for more than a few seconds while this one waits for it.
#ifndef KAMVIO_CLI_DIAGNOSIS_H
#define KAMVIO_CLI_DIAGNOSIS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kamvio::cli {

struct Diagnosis {
  std::string name;     // short, stable, for --json ("no-such-path", "permission-denied", ...)
  std::string message;  // what is wrong, naming the path
  std::string fix;      // what to do; may be empty
};

// Examines why KamvioInitialize(path) failed. Never fails itself: an
// unrecognised cause still gets a message that names the path.
Diagnosis DiagnoseOpenFailure(const std::string& path);

// The USB part of the diagnosis (usb_devices_posix.cpp): a diagnosis when the
// path names a USB camera ("usb:..." or a /dev/bus/usb node), else nothing.
std::optional<Diagnosis> DiagnoseUsbOpenFailure(const std::string& path);

// While alive, watches whether this process waits for the camera lock that
// another process holds (the holder the lock file names); after `patienceMs` it says once
// on standard error which process holds it, and keeps waiting. The library
// waits for the lock through signals, so a Ctrl+C while waiting ends the
// process from here: `giveUp` removes what the run created, then exit 130.
class LockWatch {
 public:
  explicit LockWatch(std::function<void()> giveUp, int patienceMs = 3000);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kamvio::cli

#endif
