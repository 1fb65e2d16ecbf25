// SPDX-License-Identifier: MIT
// Camera properties: read and set by their four-letter names, and the
// pass-through and test entries.
#include <cstring>
#include <memory>

#include "QxKamvio.h"
#include "protocol/exchanges.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"

namespace kamvio {
namespace {

constexpr int32_t kPropertyArea = 4096;
constexpr int32_t kPassThroughArea = 0x3000;
constexpr int32_t kValueOffset = 12;

int GetProperty(const char* propertyName, int isString, void* value) {
  TraceMessage(trace_line::kGetProperty);
  if (value == nullptr) return 0;
  uint8_t area[kPropertyArea] = {};
  int32_t stored = 0;
  const int result = GetPropertyExchange(Session(), propertyName, area, kPropertyArea, &stored);
  if (result == 0) return 0;
  if (isString == 0) {
    // A payload that ends before the value holds no value to hand out.
    if (stored < kValueOffset + 4) return 0;
    const uint32_t number = SwapLongAt(area + kValueOffset);
    std::memcpy(value, &number, sizeof number);
    return result;
  }
  if (stored < kValueOffset + 1) return 0;
  // The area is zeroed beyond what arrived, so the copy ends at the text's
  // NUL or at the first byte that did not arrive, whichever comes first.
  const auto* text = reinterpret_cast<const char*>(area + kValueOffset);
  const size_t length = strnlen(text, static_cast<size_t>(kPropertyArea - kValueOffset));
  std::memcpy(value, text, length);
  static_cast<char*>(value)[length] = '\0';
  return result;
}

}  // namespace
}  // namespace kamvio

using namespace kamvio;

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioGetProperty(const char* propertyName, int isString, void* value) {
  return kamvio::GuardExport(0, [&] {
    return GetProperty(propertyName, isString, value);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioSetProperty(const char* propertyName, int isBlock, const void* value,
                                             int blockLength) {
  return kamvio::GuardExport(0, [&] {
    TraceMessage(kamvio::trace_line::kSetProperty);
    return SetPropertyExchange(Session(), propertyName, isBlock, value, blockLength);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioPassThrough(void) {
  return kamvio::GuardExport(0, [&] {
    auto area = std::make_unique<uint8_t[]>(kPassThroughArea);
    return GetPropertyExchange(Session(), "scpn", area.get(), kPassThroughArea);
  });
}

// A diagnostics entry that does nothing: neither the camera nor the session
// is touched, and no trace line is written.
KAMVIO_API int KAMVIO_CALL KamvioTest(void) {
  return 0;
}

}  // extern "C"
