// SPDX-License-Identifier: MIT
// The host contract on Linux and other POSIX systems: the table, and the
// device handle that is either of the two channels.
//
// Each mechanism has a file of its own:
//   runtime_objects  the runtime folder and the object files in it
//   fd_channel       a Unix-domain socket, character device or FIFO
//   usb_channel      a camera on a USB port, through libusb
//   camera_lock      the cross-process, per-thread camera lock
//   shared_section   the named section that carries the device path
//   process          facts about processes, and the fork handlers
//
// Error codes: errno values stand for the host error code, kept per thread
// (errors.h). The USB channel hands back errno values too (libusb's codes are
// translated in ErrnoFromUsb, its one place): an unplugged camera is ENODEV.
//
// A forked child does not share its parent's device: the two would read each
// other's replies. A handle the child inherited reopens its path on first
// use (a socket, a character device, a FIFO); a USB channel cannot be carried
// over libusb into a child, so there it fails with ENODEV and the child opens
// the camera anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/channel_limits.h"
#include "host/host.h"
#include "host/posix/camera_lock.h"
#include "host/posix/errors.h"
#include "host/posix/fd_channel.h"
#include "host/posix/process.h"
#include "host/posix/shared_section.h"
#include "host/posix/usb_channel.h"

namespace kamvio::host {

struct Device {
  std::string path;                  // fixed
  uint32_t readBoundMs = 0;          // fixed
  uint32_t generation = 0;           // the fork generation the channel is of
  posix::FdChannel* fd = nullptr;    // a socket or device, or nullptr
  usb::Channel* usb = nullptr;       // a USB camera instead, or nullptr
  posix::CameraLock* camera = nullptr;  // the camera's lock; fixed
};

namespace posix {

namespace {

thread_local uint32_t t_lastError = 0;

uint32_t ReadBoundMs() { return ReadBoundFromSetting(std::getenv("KAMVIO_READ_TIMEOUT_MS")); }

// The USB channel's result (0 or an errno value) as the contract's success.
bool UsbResult(int err) {
  if (err != 0) SetError(err);
  return err == 0;
}

// A handle inherited across fork gets a connection of this process's own,
// and so does one whose last write failed part-way (the camera would take
// the next request's bytes as the rest of the torn one).
bool Current(Device* device) {
  if (device->usb != nullptr) {
    if (device->generation == ForkGeneration()) return true;
    SetError(ENODEV);
    return false;
  }
  if (device->generation == ForkGeneration() && !FdTorn(device->fd)) return true;
  FdChannel* fresh = OpenFdChannel(device->path.c_str(), device->readBoundMs);
  if (fresh == nullptr) return false;
  FdClose(device->fd);  // our copy only: the parent's connection stays
  device->fd = fresh;
  device->generation = ForkGeneration();
  return true;
}

// The key of the camera behind a socket, character device or FIFO, and the
// node to lock (none for a socket, which cannot be opened as a file).
bool FdCameraKey(const char* path, std::string* key, std::string* node) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    SetErrorFromErrno();
    return false;
  }
  char text[64];
  if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) {
    std::snprintf(text, sizeof text, "%c%llx-%llx", S_ISSOCK(st.st_mode) ? 's' : 'f',
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    if (S_ISFIFO(st.st_mode)) *node = path;
  } else if (S_ISCHR(st.st_mode)) {
    std::snprintf(text, sizeof text, "c%llx", static_cast<unsigned long long>(st.st_rdev));
    *node = path;
  } else {
    SetError(ENODEV);
    return false;
  }
  *key = text;
  return true;
}

void UsbHoldBegins(void* context, LockRecord* record) { usb::HoldBegins(static_cast<usb::Channel*>(context), record); }
void UsbHoldEnds(void* context, LockRecord* record) { usb::HoldEnds(static_cast<usb::Channel*>(context), record); }
void UsbIdle(void* context, LockRecord* record) { usb::GiveBack(static_cast<usb::Channel*>(context), record); }

// Opens the USB camera: found first, then its lock joined (a hold in
// progress waits for the camera), and only then its interface claimed.
bool OpenUsb(Device* device, const char* path) {
  if (!UsbResult(usb::Open(path, static_cast<int>(device->readBoundMs), &device->usb))) return false;
  std::string key, node;
  usb::Identity(device->usb, &key, &node);
  HoldListener listener;
  listener.begins = UsbHoldBegins;
  listener.ends = UsbHoldEnds;
  listener.idle = UsbIdle;
  listener.context = device->usb;
  device->camera = AttachCamera(key, node, listener);
  if (device->camera == nullptr || !UsbResult(usb::ClaimOnOpen(device->usb))) {
    const uint32_t code = LastErrorCode();
    DetachCamera(device->camera, device->usb);
    usb::Close(device->usb);
    SetErrorCode(code);
    return false;
  }
  return true;
}

bool OpenFd(Device* device, const char* path) {
  std::string key, node;
  if (!FdCameraKey(path, &key, &node)) return false;
  device->camera = AttachCamera(key, node, HoldListener{});
  if (device->camera == nullptr) return false;
  device->fd = OpenFdChannel(path, device->readBoundMs);
  if (device->fd == nullptr) {
    const uint32_t code = LastErrorCode();
    DetachCamera(device->camera, nullptr);
    SetErrorCode(code);
    return false;
  }
  return true;
}

Device* OpenDevice(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetError(ENOENT);
    return nullptr;
  }
  Device* device = new (std::nothrow) Device;
  if (device == nullptr) {
    SetError(ENOMEM);
    return nullptr;
  }
  try {
    device->path = path;
  } catch (...) {
    delete device;
    SetError(ENOMEM);
    return nullptr;
  }
  device->readBoundMs = ReadBoundMs();
  device->generation = ForkGeneration();
  const bool ok = usb::IsUsbPath(path) ? OpenUsb(device, path) : OpenFd(device, path);
  if (!ok) {
    delete device;
    return nullptr;
  }
  return device;
}

bool WriteDevice(Device* device, const void* data, uint32_t size) {
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  if (!Current(device)) return false;
  if (device->usb != nullptr) return UsbResult(usb::Write(device->usb, data, size));
  return FdWrite(device->fd, data, size);
}

bool ReadDevice(Device* device, void* area, uint32_t count, uint32_t* got) {
  uint32_t n = 0;
  if (got != nullptr) *got = 0;
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  if (!Current(device)) return false;
  const bool ok = device->usb != nullptr ? UsbResult(usb::Read(device->usb, area, count, &n))
                                         : FdRead(device->fd, area, count, &n);
  if (got != nullptr) *got = n;
  return ok;
}

bool FlushDevice(Device* device) {
  if (device == nullptr) {
    SetError(EBADF);
    return false;
  }
  return true;  // writes are synchronous: nothing is queued for sending
}

int PurgeDevice(Device* device) {
  if (device == nullptr) {
    SetError(EBADF);
    return 0;
  }
  if (!Current(device)) return 0;
  if (device->usb != nullptr) return UsbResult(usb::Purge(device->usb)) ? 1 : 0;
  return FdPurge(device->fd) ? 1 : 0;
}

void CloseDevice(Device* device) {
  if (device == nullptr) return;
  // A claim kept between holds is given back holding the camera, so that no
  // holder takes it over just as it goes.
  if (device->usb != nullptr && usb::Parked(device->usb)) {
    WithCameraAlone(device->camera, true, UsbIdle, device->usb);
  }
  DetachCamera(device->camera, device->usb);
  if (device->usb != nullptr) usb::Close(device->usb);
  FdClose(device->fd);
  delete device;
}

Section* CreateSection(const char* name, uint32_t size, bool /*inheritable: no meaning here*/) {
  return CreateSharedSection(name, size);
}

uint32_t LastError() { return t_lastError; }

void DebugOutput(const char* line) {
  const char* target = std::getenv("KAMVIO_TRACE");
  if (target == nullptr || *target == '\0' || line == nullptr) return;
  const int savedErrno = errno;
  const size_t length = std::strlen(line);
  if (std::strcmp(target, "stderr") == 0) {
    ssize_t ignored = ::write(STDERR_FILENO, line, length);
    (void)ignored;
  } else {
    // O_NOFOLLOW: a symlink planted under the trace file's name must not
    // make us append to a file of its choosing; O_NONBLOCK: nor a FIFO
    // without a reader hang us.
    int fd = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
      // One write per line: O_APPEND keeps lines of several processes whole.
      ssize_t ignored = ::write(fd, line, length);
      (void)ignored;
      ::close(fd);
    }
  }
  errno = savedErrno;
}

bool DebugWanted() {
  const char* target = std::getenv("KAMVIO_TRACE");
  return target != nullptr && *target != '\0';
}

void* LocalAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void LocalFree(void* block) { std::free(block); }

constexpr HostOps MakePosixHost() {
  HostOps ops{};
  ops.openDevice = OpenDevice;
  ops.write = WriteDevice;
  ops.read = ReadDevice;
  ops.flush = FlushDevice;
  ops.purge = PurgeDevice;
  ops.closeDevice = CloseDevice;
  ops.openLock = OpenCameraLock;
  ops.createLock = CreateCameraLock;
  ops.waitLock = WaitCameraLock;
  ops.releaseLock = ReleaseCameraLock;
  ops.openSection = OpenSharedSection;
  ops.createSection = CreateSection;
  ops.mapSection = MapSharedSection;
  ops.closeSection = CloseSharedSection;
  ops.sectionValue = SharedSectionValue;
  ops.lastError = LastError;
  ops.debugOutput = DebugOutput;
  ops.localAlloc = LocalAlloc;
  ops.localFree = LocalFree;
  ops.debugWanted = DebugWanted;
  return ops;
}

constexpr HostOps kPosixHost = MakePosixHost();
const ErrorCodes kPosixErrors = {HostError(EEXIST), HostError(EBADF)};
// At load, before any fork a program may make.
const bool g_forkHandlers = InstallForkHandlers();

}  // namespace

uint32_t LastErrorCode() { return t_lastError; }
void SetErrorCode(uint32_t code) { t_lastError = code; }

}  // namespace posix

const HostOps& NativeHost() {
  (void)posix::g_forkHandlers;
  return posix::kPosixHost;
}
const ErrorCodes& NativeErrorCodes() { return posix::kPosixErrors; }

}  // namespace kamvio::host
