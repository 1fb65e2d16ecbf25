// SPDX-License-Identifier: MIT
// The session exports: opening and closing the camera, the shared device
// path, the camera lock and the last camera result code.
//
// Objects and who guards them:
//
//   object          OS side (host)              kept in           guarded by
//   --------------  --------------------------  ----------------  ------------
//   camera lock     named lock "QxKamvioMutex"  lockHandle        g_lockInit
//                                                                 (first use)
//   shared section  "QxKamvioHandleToCamera",   sectionHandle,    camera lock
//                   260 bytes: the device path  sharedPath
//   device          the camera's channel        deviceHandle      camera lock
//
// A process that gives KamvioInitialize a path stores it in the section; a
// later process may pass null and opens the path stored there, for as long
// as some process still holds the section.
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "QxKamvio.h"
#include "session/export_guard.h"
#include "session/session.h"
#include "session/trace_lines.h"

namespace kamvio {
namespace {

std::mutex g_lockInit;

// In a forked child the threads that held the session's mutexes are gone:
// they start afresh there, so the child can call any export at once.
void SessionAfterFork() {
  new (&g_lockInit) std::mutex();
  new (&Session().deviceClosing) std::shared_mutex();
}
const bool g_forkHookInstalled = (host::OnForkChild(SessionAfterFork), true);

// Obtains the process's lock handle once; two threads at first use end up
// with the same handle.
host::Lock* LockHandle(CameraSession& session) {
  (void)g_forkHookInstalled;
  std::lock_guard<std::mutex> guard(g_lockInit);
  if (session.lockHandle == nullptr) {
    const host::HostOps& h = host::Host();
    host::Lock* lock = h.openLock(kLockName);
    if (lock == nullptr) lock = h.createLock(kLockName);
    session.lockHandle = lock;
  }
  return session.lockHandle;
}

// Finds or creates the shared section and maps it; 0 when it cannot.
int AttachSharedSection(CameraSession& session, const char* devicePath) {
  const host::HostOps& h = host::Host();
  TraceMessage(trace_line::kOpeningSection);
  host::Section* section = h.openSection(kSectionName);
  const uint32_t openError = h.lastError();
  if (section != nullptr) {
    TraceMessage(trace_line::kSectionFound);
  } else {
    if (devicePath == nullptr) return 0;
    TraceFormat(trace_line::kSectionMissingFormat,
                static_cast<int>(openError));
    // Each attempt is judged by the error code, not by the handle: a handle
    // to a section that already existed counts as a failure.
    section = h.createSection(kSectionName, kSharedPathSize, true);
    uint32_t code = h.lastError();
    if (code != 0) {
      if (section != nullptr) h.closeSection(section);
      section = h.createSection(kSectionName, kSharedPathSize, false);
      code = h.lastError();
    }
    if (code != 0 || section == nullptr) {
      if (section != nullptr) h.closeSection(section);
      TraceFormat(trace_line::kSectionNotCreatedFormat, static_cast<int>(code));
      return 0;
    }
    TraceFormat(trace_line::kSectionCreatedFormat, static_cast<unsigned>(h.sectionValue(section)));
  }
  void* view = h.mapSection(section, kSharedPathSize);
  if (view == nullptr) {
    h.closeSection(section);  // nothing half-attached stays behind
    return 0;
  }
  session.sectionHandle = section;
  session.sharedPath = static_cast<char*>(view);
  return 1;
}

int InitializeLocked(CameraSession& session, const char* devicePath) {
  if (session.sectionHandle == nullptr && !AttachSharedSection(session, devicePath)) return 0;

  char stored[kSharedPathSize];
  const char* path = devicePath;
  if (devicePath != nullptr) {
    const size_t length = std::strlen(devicePath);
    // A path that does not fit with its NUL is not stored: a cut path would
    // send other processes to a different device.
    if (length > 0 && length < kSharedPathSize) std::memcpy(session.sharedPath, devicePath, length + 1);
  } else {
    // Another process may rewrite the shared bytes; work on a terminated copy.
    std::memcpy(stored, session.sharedPath, kSharedPathSize - 1);
    stored[kSharedPathSize - 1] = '\0';
    path = stored;
  }

  if (session.deviceHandle != nullptr) {
    TraceMessage(trace_line::kAlreadyInitialized);
    return 1;
  }
  TraceMessage(trace_line::kInitializing);
  const int result = OpenCameraDevice(path, session);
  if (result == 0) TraceMessage(trace_line::kCouldNotOpen);
  return result;
}

}  // namespace

CameraSession& Session() {
  static CameraSession session;
  return session;
}

bool AcquireCameraLock(CameraSession& session) {
  host::Lock* lock = LockHandle(session);
  if (lock == nullptr) return false;
  host::Host().waitLock(lock);
  FlushCameraBuffers(session);
  return true;
}

int ReleaseCameraLock(CameraSession& session) {
  return host::Host().releaseLock(session.lockHandle) ? 1 : 0;
}

int OpenCameraDevice(const char* path, CameraSession& session) {
  TraceMessage(path);
  host::Device* device = host::Host().openDevice(path);
  if (device == nullptr) {
    TraceMessage(trace_line::kNoDriver);
    return 0;
  }
  session.deviceHandle = device;
  return 1;
}

int FlushCameraBuffers(CameraSession& session) {
  const host::HostOps& h = host::Host();
  host::Device* device = session.deviceHandle;
  h.flush(device);
  const int purged = h.purge(device);
  if (purged != 0) return purged;
  return static_cast<int>(h.lastError());
}

}  // namespace kamvio

using kamvio::CameraSession;
using kamvio::Session;
using kamvio::TraceMessage;

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioInitialize(const char* devicePath) {
  return kamvio::GuardExport(0, [&] {
    CameraSession& session = Session();
    kamvio::CameraLockHold hold(session);
    if (!hold.held()) return 0;
    const int result = kamvio::InitializeLocked(session, devicePath);
    hold.Release();
    if (result == 1) TraceMessage(kamvio::trace_line::kOpened);
    return result;
  });
}

KAMVIO_API void KAMVIO_CALL KamvioExit(void) {
  kamvio::GuardExport([&] {
    CameraSession& session = Session();
    if (session.deviceHandle == nullptr) {
      TraceMessage(kamvio::trace_line::kExitWithoutHandle);
      return;
    }
    TraceMessage(kamvio::trace_line::kClosing);
    kamvio::CameraLockHold hold(session);
    kamvio::FlushCameraBuffers(session);
    // Another thread may have closed it while we waited for the lock.
    std::unique_lock<std::shared_mutex> closing(session.deviceClosing);
    if (session.deviceHandle != nullptr) {
      kamvio::host::Host().closeDevice(session.deviceHandle);
      session.deviceHandle = nullptr;
    }
  });
}

KAMVIO_API int KAMVIO_CALL KamvioFlushBuffers(void) {
  return kamvio::GuardExport(0, [&] {
    CameraSession& session = Session();
    std::shared_lock<std::shared_mutex> use(session.deviceClosing);
    return kamvio::FlushCameraBuffers(session);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioGetLastError(void) {
  return Session().lastError.load(std::memory_order_relaxed);
}

}  // extern "C"
