// The transfer progress bar. The library reports progress through a plain
// function pointer with no context argument, so the bar is process-wide: one
// transfer at a time, which is how the CLI works. Drawn on standard error,
// and only when that is a terminal; scripts see nothing.
#ifndef KAMVIO_CLI_PROGRESS_H
#define KAMVIO_CLI_PROGRESS_H

#include <string>

#include "QxKamvio.h"

namespace kamvio::cli {

// Turns the bar on or off for the whole run (off: Callback() returns null).
void EnableProgress(bool enabled);
// Starts a bar labelled with `label` and returns the callback to hand to the
// library (null when bars are off).
ProgressCallback BeginProgress(const std::string& label);
// Ends the current bar (a newline if one was drawn).
void EndProgress();

}  // namespace kamvio::cli

#endif
