// SPDX-License-Identifier: MIT
// Picture counts and taking a picture.
#include "QxKamvio.h"
#include "protocol/exchanges.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"

namespace kamvio {
namespace {

// The counts reply area, as large as a property's.
constexpr int32_t kCountsArea = 4096;

}  // namespace
}  // namespace kamvio

using namespace kamvio;

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioPicturesTaken(unsigned int* firstCount, unsigned int* secondCount) {
  return kamvio::GuardExport(0, [&] {
    TraceMessage(kamvio::trace_line::kPicturesTaken);
    uint8_t area[kCountsArea];
    int32_t stored = 0;
    const int result = GetPictureCountsExchange(Session(), area, kCountsArea, &stored);
    // Counts that did not arrive are never read from the area.
    if (result == 0 || stored < 8) return 0;
    const uint32_t first = SwapLongAt(area);
    const uint32_t second = SwapLongAt(area + 4);
    if (firstCount != nullptr) *firstCount = first;
    if (secondCount != nullptr) *secondCount = second;
    return static_cast<int>(second);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioTakePictureSeq(void) {
  return kamvio::GuardExport(0, [&] {
    PrepareCaptureExchange(Session());
    return TakePictureExchange(Session());
  });
}

}  // extern "C"
