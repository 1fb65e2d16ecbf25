// SPDX-License-Identifier: MIT
// The camera lock of the POSIX host (the chart of its states is in
// camera_lock.cpp).
#ifndef QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H
#define QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H

#include <string>

#include "host/host.h"
#include "host/posix/lock_record.h"

namespace kamvio::host::posix {

// The contract's named lock: per thread, recursive, cross-process.
Lock* OpenCameraLock(const char* name);
Lock* CreateCameraLock(const char* name);
void WaitCameraLock(Lock* lock);
bool ReleaseCameraLock(Lock* lock);

// One camera's cross-process lock, shared by the processes that use that
// camera. A channel names its camera by a key (unique per camera: the
// socket's or node's identity) and, where there is one, the device node
// that is locked itself.
struct CameraLock;

// What a channel does when a hold of its camera begins and ends: a USB
// channel claims its interface and reads the record (nullptr: no record,
// nothing is known of what others left). Called on the holding thread.
// `idle`, where set, is called once no hold of the camera began for
// kIdleGiveBackMs after one ended, while this process holds the camera with
// no thread of it in a hold: a USB channel gives back there the claim it
// kept between holds. It may be called more than once.
struct HoldListener {
  void (*begins)(void* context, LockRecord* record) = nullptr;
  void (*ends)(void* context, LockRecord* record) = nullptr;
  void (*idle)(void* context, LockRecord* record) = nullptr;
  void* context = nullptr;
};

// How long after its last hold a camera's channels keep what they keep.
inline constexpr int kIdleGiveBackMs = 1000;

// A channel of this process is open on the camera `key`: every later hold
// of this process takes the camera's lock, and when the calling thread
// holds the camera lock now, the camera's lock joins that hold at once
// (waiting for the camera). nullptr with the host error set when the
// camera's lock cannot be made.
CameraLock* AttachCamera(const std::string& key, const std::string& node, const HoldListener& listener);
// The channel is closed; a hold that took the camera keeps it to its end.
void DetachCamera(CameraLock* camera, void* listenerContext);
// The camera's record while the calling thread's hold has the camera's
// lock; nullptr otherwise.
LockRecord* HeldRecord(CameraLock* camera);

// Runs fn(context, record) while this process holds the camera's lock and
// no other thread of it is in a hold (record: nullptr when there is none):
// at once when the calling thread's hold has the camera; else `wait` waits
// for its turn as a hold does, and without it fn does not run when the
// camera is held or waited for. False when fn did not run.
bool WithCameraAlone(CameraLock* camera, bool wait, void (*fn)(void* context, LockRecord* record), void* context);

// Fork handlers (process.cpp installs them): no lock's in-process state is
// mid-change across a fork, and the child starts holding nothing, with no
// descriptor of its parent's locks.
void CameraLockForkPrepare();
void CameraLockForkParent();
void CameraLockForkChild();

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H
