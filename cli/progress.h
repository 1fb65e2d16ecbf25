// Transfer progress: a bar on standard error when that is a terminal, or,
// with --json --progress, "progress" events on standard output. The library
// reports progress through a plain function pointer with no context
// argument, so the state is process-wide: one transfer at a time, which is
// how the CLI works.
#ifndef KAMVIO_CLI_PROGRESS_H
#define KAMVIO_CLI_PROGRESS_H

#include <string>

#include "QxKamvio.h"

namespace kamvio::cli {

enum class ProgressMode { kOff, kBar, kJsonEvents };

void SetProgressMode(ProgressMode mode);
// Starts a transfer labelled `label` (kept whole) and returns the callback
// to hand to the library (null when progress is off).
ProgressCallback BeginProgress(const std::string& label);
// Ends the current transfer: clears the bar's line.
void EndProgress();

// The bar's text for a terminal `columns` wide: the whole label first; the
// bar shrinks, then goes, before the label is cut. Never wider than columns-1,
// so the terminal never wraps it onto a new line.
std::string ProgressLine(const std::string& label, int percent, int columns);

}  // namespace kamvio::cli

#endif
