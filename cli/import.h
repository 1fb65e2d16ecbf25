// get: one careful path for files asked by name and for the whole card
// (--all, an import). What it promises a photographer:
//   - presence is decided before any transfer, by content identity: a local
//     file counts as a camera file's copy only when its size and its
//     modification time (every saved file gets the capture time) match, and,
//     where the ledger recorded that local file, its checksum still matches;
//     a camera file the ledger saw imported under another name (another
//     --filename) counts as present while that copy is intact;
//   - a different file under a taken name is saved as NAME~1.EXT, NAME~2.EXT,
//     ...: nothing is skipped unless it is there, nothing overwritten without
//     --force;
//   - the target folder's room and write access are checked before each
//     transfer; a full disk or an unwritable folder stops the batch at once;
//   - nothing half-written is left on any failure or signal (local_files.h);
//     a file that has arrived is kept even when Ctrl+C came meanwhile;
//   - a card the library could not list whole ends in a message naming the
//     gap and a nonzero exit.
//
// It runs in two steps: Plan() asks the camera about every file and decides
// what becomes of it (fetch to a path, skip, fail), then Import() fetches
// what the plan says. Every outcome is counted in one place, the Tally.
#ifndef KAMVIO_CLI_IMPORT_H
#define KAMVIO_CLI_IMPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/camera.h"
#include "cli/ledger.h"

namespace kamvio::cli {

struct ImportOptions {
  bool all = false;      // the whole card, keeping folders; recorded in the ledger
  bool newOnly = false;  // only files the ledger has not seen
  bool force = false;    // replace local files
  std::string output = ".";
  std::string filename;  // --filename pattern, "" for the default names
  bool keepFolders = true;  // with all, default names keep the camera's folders
};

enum class Outcome { kImported, kSkippedPresent, kSkippedBefore, kFailed };

struct PlannedFile {
  CameraFile file;
  std::string camera;  // display path
  uint64_t size = 0;
  CaptureTime when;
  enum class Action { kFetch, kSkip, kFail } action = Action::kFail;
  std::string local;     // the path it is saved at (or already is)
  std::string localRel;  // relative to the output folder
  unsigned renamed = 0;  // n of NAME~n.EXT, 0 for the name itself
  std::string target;    // the name it would have had
  Outcome skipped = Outcome::kSkippedPresent;
  bool recordPresent = false;  // present but unknown to the ledger: record it
  Failure failure;             // for kFail
};

// Counts every outcome, and why a batch ended early.
struct Tally {
  int imported = 0;
  int skipped = 0;
  int failed = 0;
  std::string stopped;  // "disk-full", ..., "" when the batch ran to its end
  void Count(Outcome outcome);
};

// Decides what becomes of each of `files`; %n of --filename counts from
// firstCounter.
std::vector<PlannedFile> Plan(const Camera& camera, const ImportOptions& opt, const std::vector<CameraFile>& files,
                              Ledger* ledger, unsigned firstCounter = 1);

// Carries out a plan, reporting each file; the tally of what happened.
Tally Import(const Camera& camera, const ImportOptions& opt, const std::vector<PlannedFile>& plan, Ledger* ledger);

// The batch's last line: "imported 12, skipped 30, failed 0[, interrupted]".
void EmitSummary(const Tally& t, bool interrupted, bool textToo, const CardListing* card);

}  // namespace kamvio::cli

#endif
