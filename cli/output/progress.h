// SPDX-License-Identifier: MIT
// Transfer progress: a line on standard error when that is a terminal
// (redrawn in place), or, with --json --progress, "progress" events on
// standard output. A batch adds where it stands as a whole to each file's
// line: "186/2000, 2.1 MB of 23 MB, 0:12 left". The CLI has one thread
// that transfers, so the state is process-wide.
#ifndef KAMVIO_CLI_PROGRESS_H
#define KAMVIO_CLI_PROGRESS_H

#include <cstdint>
#include <string>

#include "QxKamvio.hpp"

namespace kamvio::cli {

enum class ProgressMode { kOff, kBar, kJsonEvents };

void SetProgressMode(ProgressMode mode);

// The progress function for one transfer labelled `label` (empty when
// progress is off); EndProgress() clears the line afterwards.
qxkamvio::Progress FileProgress(const std::string& label);
void EndProgress();

// Progress counted in items rather than bytes: "thumbnails 12/200" with
// its bar; EndProgress() clears it.
void StepProgress(const std::string& what, int done, int total);
// A step without a known end ("encoding sheet.png, 12 MB"): on a terminal
// only, redrawn when the text changes; EndProgress() clears it.
void ActivityProgress(const std::string& text);
// Whether progress is a line on a terminal (not events, not off): for steps
// that only a person watching needs, which a script's events do not carry.
bool ProgressOnTerminal();

// A batch of `files` transfers of `bytes` bytes in all: while alive, each
// file's progress carries the batch's standing.
class BatchProgress {
 public:
  BatchProgress(int files, uint64_t bytes);
  ~BatchProgress();
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;
  // One file of `bytes` bytes finished (or was given up).
  void FileDone(uint64_t bytes);
};

// "186/2000, 2.1 MB of 23 MB, 0:12 left" (no time before the first second).
std::string BatchStanding(int doneFiles, int files, uint64_t doneBytes, uint64_t bytes, double secondsLeft);

// The bar's text for a terminal `columns` wide: the whole label first; the
// bar shrinks, then goes, before the label is cut. Never wider than columns-1,
// so the terminal never wraps it onto a new line.
std::string ProgressLine(const std::string& label, int percent, int columns);

}  // namespace kamvio::cli

#endif
