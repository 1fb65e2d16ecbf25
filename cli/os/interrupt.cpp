// SPDX-License-Identifier: MIT
// Signal handling (see interrupt.h); the handler itself is in the host seam.
#include "cli/os/interrupt.h"

#include "cli/os/platform.h"

namespace kamvio::cli {

void InstallInterruptHandlers() { platform::InstallSignalHandlers(); }
bool Interrupted() { return platform::SignalReceived() != 0; }
int InterruptSignal() { return platform::SignalReceived(); }

InFlight::InFlight(const std::string& work) {
  platform::SetStopMessage("stopping after " + work + " (Ctrl+C again to abort now)");
}

InFlight::~InFlight() { platform::SetStopMessage(""); }

}  // namespace kamvio::cli
