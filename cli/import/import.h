// SPDX-License-Identifier: MIT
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
//     gap and a nonzero exit;
//   - a camera file of size 0 is reported as not imported, never skipped.
//
// Durable before recorded, paid per batch. A photo enters the ledger only
// once its bytes, its capture time and its name are durable; a batch of
// files (at most kBatchFiles, kBatchBytes or kBatchSeconds) is made durable
// together:
//   1. each file is written to a temporary file beside its target, given its
//      capture time, and its write-out is started (nothing waits yet);
//   2. the batch's temporary files are synced (fsync: content and time);
//   3. with --verify each is read back from disk and its SHA-256 compared
//      with that of the bytes the camera sent; a mismatch is dropped;
//   4. each is renamed to its name (never over another file without
//      --force);
//   5. each folder that gained a name is synced, and every folder this run
//      created up to the output folder, once;
//   6. the batch's ledger lines are appended in one write and synced.
// Why this is safe in every case:
//   - a power cut before 4 leaves temporary files only, which no ledger line
//     names and the next run sweeps; a cut between 4 and 5 leaves names
//     that point at durable content or are lost, never a name with missing
//     bytes (the rename comes after the sync), and no line names them; a cut
//     between 5 and 6 leaves durable copies the ledger does not know yet:
//     the next import finds them in place (size and capture time) and
//     records them with its next batch, after syncing them and their
//     folders as its own (a killed run may have left them unsynced); a
//     cut inside 6 tears the last line, which the ledger
//     cuts off (ledger.h). Erasing relies on lines only, so a lost line
//     keeps a photo on the camera, never the reverse;
//   - a full disk or a failing write shows at the write or at the sync (2),
//     before any name or line: the file is reported as not imported and that
//     destination stops;
//   - a second import into the same folder waits for the folder's import
//     lock (import_lock.h), so the batch's free names stay its own;
//   - Ctrl+C stops the run after the file in flight, and the batch so far
//     is completed (2 to 6) before the run ends; a second Ctrl+C removes
//     every temporary file still alive and exits: nothing named, nothing
//     recorded that is not whole.
//
// Backups: --backup DIR2 saves every photo into DIR2 as well, downloaded
// once (the bytes received are written to each destination). Each
// destination has its own lock, ledger, names and batch, and its ledger
// lines name the others ("backups"), for rm --imported. A destination that
// fails (full, read-only, gone) is reported by name and stops; the others
// go on, and the run ends incomplete (exit 1).
//
// It runs in two steps: Plan() asks the camera about every file and decides
// what becomes of it in each destination (fetch to a path, skip, fail), then
// Import() fetches what the plan says. Every outcome is counted in one place,
// the Tally.
#ifndef KAMVIO_CLI_IMPORT_H
#define KAMVIO_CLI_IMPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <memory>
#include <set>

#include "cli/camera/camera.h"
#include "cli/import/import_lock.h"
#include "cli/import/ledger.h"

namespace kamvio::cli {

struct ImportOptions {
  bool all = false;      // the whole card, keeping folders; recorded in the ledger
  bool newOnly = false;  // only files the ledger has not seen
  bool force = false;    // replace local files
  std::string output = ".";
  std::string filename;  // --filename pattern, "" for the default names
  bool keepFolders = true;  // with all, default names keep the camera's folders
  std::vector<std::string> backups;  // --backup folders, each a copy of output
  bool verify = false;               // read each copy back before recording it
};

// A batch is made durable once it holds this many files (temporary files,
// in every destination) or bytes, or once this long has passed since its
// first download began: a slow camera pays little for durability, and its
// files are reported soon after they arrive.
inline constexpr int kBatchFiles = 64;
inline constexpr uint64_t kBatchBytes = 64ull << 20;
inline constexpr double kBatchSeconds = 0.25;

// One folder an import saves into.
struct Destination {
  std::string dir;
  std::string absolute;  // as the other destinations' ledgers record it
  std::string identity;  // platform::FolderIdentity when opened
  ImportLock lock;
  Ledger ledger;
  std::string stopped;  // why it takes no more files; "" while it does
  // Folders whose own entry (in their parent) is durable.
  std::set<std::string> durableEntries;
};
using Destinations = std::vector<std::unique_ptr<Destination>>;

// Opens the output folder and each backup folder: creates it and, with
// opt.all, takes its import lock (all in one order, so two imports with
// crossed destinations never wait for each other) and loads its ledger. A
// backup that cannot be opened is reported by name and stopped. False, with
// the exit code in *code, when the run cannot start.
bool OpenDestinations(const ImportOptions& opt, Destinations* out, int* code);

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

// One camera file's plan in each destination (in Destinations' order).
using PlanRow = std::vector<PlannedFile>;

// Counts every outcome (once per camera file), and why a batch ended early.
struct Tally {
  int imported = 0;  // saved in at least one destination
  int skipped = 0;
  int failed = 0;    // saved nowhere
  std::string stopped;  // "disk-full", ..., "" when the batch ran to its end
  std::vector<std::string> incomplete;  // backup runs: destinations that stopped
  void Count(Outcome outcome);
};

// Decides what becomes of each of `files`; %n of --filename counts from
// firstCounter.
std::vector<PlanRow> Plan(const Camera& camera, const ImportOptions& opt, const std::vector<CameraFile>& files,
                          const Destinations& dests, unsigned firstCounter = 1);

// Carries out a plan, reporting each file; the tally of what happened.
Tally Import(const Camera& camera, const ImportOptions& opt, const std::vector<PlanRow>& plan, Destinations* dests);

// The batch's last line: "imported 12, skipped 30, failed 0[, interrupted]".
void EmitSummary(const Tally& t, bool interrupted, bool textToo, const CardListing* card);

}  // namespace kamvio::cli

#endif
