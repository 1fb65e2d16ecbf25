// SPDX-License-Identifier: MIT
// Ctrl+C and SIGTERM. The first signal is answered at once on standard
// error ("stopping after DCIM/100KAMVI/IMG_0042.JPG (Ctrl+C again to abort
// now)"); every loop asks Interrupted() between steps, so a batch keeps the
// file in flight once it has arrived (the library cannot cancel a transfer
// midway), reports what it saved and exits 130. A second Ctrl+C aborts at
// once: the temporary file being written and what --virtual created are
// removed by the handler, nothing else is touched.
#ifndef KAMVIO_CLI_INTERRUPT_H
#define KAMVIO_CLI_INTERRUPT_H

#include <string>

namespace kamvio::cli {

void InstallInterruptHandlers();
bool Interrupted();
// The signal that came (SIGINT or SIGTERM), 0 when none.
int InterruptSignal();

// While alive, the first Ctrl+C says it stops after `work` (a camera path).
class InFlight {
 public:
  explicit InFlight(const std::string& work);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace kamvio::cli

#endif
