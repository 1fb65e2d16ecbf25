// Signal handling (see interrupt.h).
#include "cli/interrupt.h"

#include <signal.h>

#include <csignal>

namespace kamvio::cli {
namespace {

// Records the latest SIGINT or SIGTERM for callers to poll; a handler can portably do little more
// than set a volatile sig_atomic_t.
volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signal) { g_signal = signal; }

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  // A write to a closed pipe then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_signal != 0; }
int InterruptSignal() { return g_signal; }

}  // namespace kamvio::cli
