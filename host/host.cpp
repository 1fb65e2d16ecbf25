// SPDX-License-Identifier: MIT
// Selects the host the logic talks to: the build's native host, or one that a
// test installed in its place. Also the settings both hosts read alike.
#include "host/host.h"

#include <atomic>

#include "host/channel_limits.h"

namespace kamvio::host {
namespace {
std::atomic<const HostOps*> g_override{nullptr};
}  // namespace

const HostOps& Host() {
  const HostOps* ops = g_override.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : NativeHost();
}

void SetHost(const HostOps* ops) { g_override.store(ops, std::memory_order_release); }

uint32_t ReadBoundFromSetting(const char* value) {
  if (value == nullptr || *value < '0' || *value > '9') return kDefaultReadBoundMs;
  uint64_t ms = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultReadBoundMs;
    ms = ms * 10 + static_cast<uint64_t>(*p - '0');
    if (ms > kMaxReadBoundMs) return kDefaultReadBoundMs;
  }
  return ms == 0 ? kDefaultReadBoundMs : static_cast<uint32_t>(ms);
}

}  // namespace kamvio::host
