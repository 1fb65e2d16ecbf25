// SPDX-License-Identifier: MIT
// The connected probe: one GetStatus exchange tells whether the camera
// answers. It sits above the protocol layer, as every export that talks to
// the camera does; the session below it only opens and closes.
#include "QxKamvio.h"
#include "protocol/transaction.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"

using kamvio::CameraSession;
using kamvio::Session;
using kamvio::TraceMessage;

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioIsKamvioConnected(void) {
  return kamvio::GuardExport(0, [&] {
    CameraSession& session = Session();
    if (session.deviceHandle == nullptr) {
      TraceMessage(kamvio::trace_line::kConnectedWithoutHandle);
      return 0;
    }
    TraceMessage(kamvio::trace_line::kConnected);
    unsigned char status[256];
    return kamvio::GetStatusExchange(session, status, sizeof status);
  });
}

}  // extern "C"
