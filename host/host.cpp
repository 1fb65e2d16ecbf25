// Selects the host the logic talks to: the build's native host, or one that a
// test installed in its place.
#include "host/host.h"

#include <atomic>

namespace kamvio::host {
namespace {
std::atomic<const HostOps*> g_override{nullptr};
}  // namespace

const HostOps& Host() {
  const HostOps* ops = g_override.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : NativeHost();
}

void SetHost(const HostOps* ops) { g_override.store(ops, std::memory_order_release); }

}  // namespace kamvio::host
