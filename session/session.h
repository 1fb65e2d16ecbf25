// SPDX-License-Identifier: MIT
// The process-wide camera session and the helpers every exchange relies on:
// the cross-process camera lock, the device channel and the trace line.
#ifndef QXKAMVIO_SESSION_SESSION_H
#define QXKAMVIO_SESSION_SESSION_H

#include <atomic>
#include <shared_mutex>
#include <cstdint>

#include "host/host.h"

namespace kamvio {

inline constexpr const char* kLockName = "QxKamvioMutex";
inline constexpr const char* kSectionName = "QxKamvioHandleToCamera";
inline constexpr uint32_t kSharedPathSize = 260;

// One per process, zero at load, never freed.
struct CameraSession {
  // Set and cleared under the camera lock; read without it by the checks
  // before the lock and by KamvioFlushBuffers, hence atomic.
  std::atomic<host::Device*> deviceHandle{nullptr};
  // KamvioFlushBuffers uses the device without the camera lock: it holds this
  // shared, and closing the device holds it exclusive, so a flush never
  // meets a device that another thread is closing.
  std::shared_mutex deviceClosing;
  host::Lock* lockHandle = nullptr;       // set once, under an in-process mutex
  host::Section* sectionHandle = nullptr; // guarded by the camera lock
  char* sharedPath = nullptr;             // 260 shared bytes; camera lock
  std::atomic<int16_t> lastError{0};      // written under the camera lock,
                                          // read without it
};

CameraSession& Session();

// Writes one trace line: the text cut to 257 characters, then CR LF.
int TraceMessage(const char* text);
// printf-style convenience over TraceMessage.
void TraceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Takes the camera lock (waiting without limit), then flushes and purges the
// device channel. False only when no lock could be opened or created; then
// nothing is held and the caller must not talk to the camera.
bool AcquireCameraLock(CameraSession& session);
// Releases one acquisition; the host's success flag.
int ReleaseCameraLock(CameraSession& session);

// Holds the camera lock for a scope.
class CameraLockHold {
 public:
  explicit CameraLockHold(CameraSession& session)
      : session_(session), held_(AcquireCameraLock(session)) {}
  ~CameraLockHold() {
    if (held_) ReleaseCameraLock(session_);
  }
  CameraLockHold(const CameraLockHold&) = delete;
  CameraLockHold& operator=(const CameraLockHold&) = delete;
  bool held() const { return held_; }
  // Releases early and hands back the release's result.
  int Release() {
    if (!held_) return 0;
    held_ = false;
    return ReleaseCameraLock(session_);
  }

 private:
  CameraSession& session_;
  bool held_;
};

// Opens the device at path into session.deviceHandle: 1 opened, 0 failed.
int OpenCameraDevice(const char* path, CameraSession& session);

// KamvioFlushBuffers on a given session.
int FlushCameraBuffers(CameraSession& session);

}  // namespace kamvio

#endif  // QXKAMVIO_SESSION_SESSION_H
