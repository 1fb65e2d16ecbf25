// The camera lock of the POSIX host (the chart of its states is in
// camera_lock.cpp).
#ifndef QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H
#define QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H

#include "host/host.h"

namespace kamvio::host::posix {

Lock* OpenCameraLock(const char* name);
Lock* CreateCameraLock(const char* name);
void WaitCameraLock(Lock* lock);
bool ReleaseCameraLock(Lock* lock);

// Fork handlers (process.cpp installs them): no lock's in-process state is
// mid-change across a fork, and the child starts holding nothing.
void CameraLockForkPrepare();
void CameraLockForkParent();
void CameraLockForkChild();

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_CAMERA_LOCK_H
