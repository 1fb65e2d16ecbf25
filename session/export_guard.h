// SPDX-License-Identifier: MIT
// The one way every export keeps exceptions inside the library: GuardExport
// runs the export's body and hands back its result, or the export's failure
// result when anything is thrown.
//
// Cancellation is deferred while the body runs (host::CancellationDeferred):
// a thread cancelled in an export ends the export first, so it never leaves
// the camera lock, a library-internal lock or a half-written request
// behind; the cancel acts at its next cancellation point afterwards.
//
// One exception is let through: the forced unwind that glibc runs when a
// thread calls pthread_exit (from a progress callback, say). It must travel
// on to the thread's start; a handler that swallows it makes glibc abort
// the whole process. On its way out the destructors run as for any
// exception, so what the export held is given back: the camera lock
// (CameraLockHold), the device-closing guard, buffers.
#ifndef QXKAMVIO_SESSION_EXPORT_GUARD_H
#define QXKAMVIO_SESSION_EXPORT_GUARD_H

#include <cxxabi.h>

#include "host/host.h"

namespace kamvio {

template <typename Result, typename Body>
Result GuardExport(Result failure, Body&& body) {
  host::CancellationDeferred deferred;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return failure;
  }
}

// For the exports that return nothing.
template <typename Body>
void GuardExport(Body&& body) {
  host::CancellationDeferred deferred;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace kamvio

#endif  // QXKAMVIO_SESSION_EXPORT_GUARD_H
