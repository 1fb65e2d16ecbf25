// Ctrl+C and SIGTERM: the handler only records the signal; every loop asks
// Interrupted() between steps, so a batch stops after the transfer in flight
// (the library cannot cancel a transfer midway), removes its temporary file,
// reports what it saved and exits 130. The normal way out of main also stops
// a --virtual camera and removes what it created.
#ifndef KAMVIO_CLI_INTERRUPT_H
#define KAMVIO_CLI_INTERRUPT_H

namespace kamvio::cli {

// Installs the handlers for SIGINT and SIGTERM (with SA_RESTART: the library
// retries interrupted calls anyway), and ignores SIGXFSZ so a
// file size limit shows as a write error instead of killing the process.
void InstallInterruptHandlers();
bool Interrupted();
// The signal that came (SIGINT or SIGTERM), 0 when none.
int InterruptSignal();

}  // namespace kamvio::cli

#endif
