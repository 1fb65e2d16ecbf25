// get: one careful path for one file or a whole card (--all), and
// rm --imported. What an import promises a photographer:
//   - presence is decided before any transfer, by content identity: a local
//     file counts as this camera file's copy only when its size and its
//     modification time (every saved file gets the capture time) match, and,
//     where the ledger recorded that local file, its checksum still matches;
//   - a different file under a taken name is saved as NAME~1.EXT, NAME~2.EXT,
//     ...: nothing is skipped unless it is there, nothing overwritten without
//     --force;
//   - the target folder's room and write access are checked before each
//     transfer; a full disk or an unwritable folder stops the batch at once;
//   - nothing half-written is left on any failure or signal (local_files.h).
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/commands.h"
#include "cli/filename_pattern.h"
#include "cli/interrupt.h"
#include "cli/ledger.h"
#include "cli/library.h"
#include "cli/local_files.h"
#include "cli/output.h"
#include "cli/result_codes.h"

namespace kamvio::cli {
namespace {

struct Tally {
  int imported = 0;
  int skipped = 0;
  int failed = 0;
};

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Whether the local file at `path` (`rel` under the import folder) is the
// copy of a camera file of this size and capture time.
bool IsCopyOf(const std::string& path, const std::string& rel, const std::string& camera, uint64_t size,
              const CaptureTime& when, const Ledger& ledger) {
  uint64_t localSize = 0;
  long long mtime = 0;
  if (!RegularFileFacts(path, &localSize, &mtime) || localSize != size) return false;
  const LedgerEntry* entry = ledger.FindLocal(rel);
  if (entry != nullptr) {
    if (entry->size != size || entry->captured != when.Iso()) return false;
    std::string sha;
    if (!Sha256File(path, &sha) || sha != entry->sha256) return false;
  }
  if (when.known) return mtime == when.Epoch();
  // Without a capture time only the ledger can vouch for the file.
  return entry != nullptr && SameCameraPath(entry->camera, camera);
}

// `stopped` names why the batch ended early ("disk-full", ...), or "".
void EmitSummary(const Tally& t, bool interrupted, const std::string& stopped, bool textToo) {
  std::string text = "imported " + std::to_string(t.imported) + ", skipped " + std::to_string(t.skipped) +
                     ", failed " + std::to_string(t.failed) + (interrupted ? ", interrupted" : "") +
                     (stopped.empty() ? "" : ", stopped (" + stopped + ")");
  Json o{{"type", "summary"}, {"imported", t.imported}, {"skipped", t.skipped}, {"failed", t.failed},
         {"interrupted", interrupted}};
  o["stopped"] = stopped.empty() ? Json(nullptr) : Json(stopped);
  if (textToo) {
    Emit(text, o);
  } else {
    EmitJson(o);
  }
}

// A local write failure that no later file could escape either.
bool StopsTheBatch(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS || err == EACCES || err == EPERM;
}

std::string WriteFailureName(int err) {
  if (err == ENOSPC || err == EDQUOT) return "disk-full";
  if (err == EFBIG) return "size-limit";
  if (err == EROFS || err == EACCES || err == EPERM) return "not-writable";
  return "write-failed";
}

}  // namespace

int Get(const Options& opt) {
  if (opt.all == !opt.files.empty()) return Fail("usage", "get needs camera files or --all (not both)", kUsage);
  if (opt.newOnly && !opt.all) return Fail("usage", "--new goes with --all", kUsage);
  std::string error;
  bool needsTime = false;
  if (!opt.filename.empty() && !CheckFilenamePattern(opt.filename, &needsTime, &error)) {
    return Fail("usage", error, kUsage);
  }
  // Check every argument before the first transfer.
  std::vector<CameraFile> wanted;
  for (const std::string& text : opt.files) {
    CameraFile f;
    if (!ParseCameraFile(text, &f, &error)) return Fail("usage", error, kUsage);
    wanted.push_back(f);
  }
  if (!MakeFolders(opt.outDir, &error)) return Fail("not-writable", error);
  Ledger ledger;
  if (!ledger.Load(opt.outDir, &error)) return Fail("bad-ledger", error);
  const std::vector<std::string> listing = ListAllFiles(nullptr);
  if (opt.all) {
    for (const std::string& listed : listing) wanted.push_back(SplitListed(listed));
  }

  Tally tally;
  std::string stopped;
  unsigned counter = 0;
  for (const CameraFile& file : wanted) {
    if (Interrupted()) break;
    ++counter;
    const std::string camera = DisplayPath(file);
    if (!opt.all && !CameraHasFile(listing, file)) {
      Report(NoSuchFile(file));
      ++tally.failed;
      continue;
    }
    int before = KamvioGetLastError();
    int cameraSize = 0;
    if (!FileSize(file, &cameraSize)) {
      Report(FailureSince(before, camera, "size-unknown", "the camera did not tell its size"));
      ++tally.failed;
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(cameraSize);
    const CaptureTime when = FileCaptureTime(file);
    if (opt.newOnly && ledger.FindCamera(camera, size, when.Iso()) != nullptr) {
      Emit("skipped " + camera + ": imported before",
           Json{{"type", "skipped"}, {"camera", camera}, {"reason", "imported-before"}});
      ++tally.skipped;
      continue;
    }

    // Where it goes.
    std::vector<std::string> parts;
    if (!opt.filename.empty()) {
      if (!ExpandFilenamePattern(opt.filename, file, when, counter, &parts, &error)) {
        Fail("no-date", error);
        ++tally.failed;
        continue;
      }
    } else {
      if (opt.all) parts = FolderComponents(file.folder);
      parts.push_back(file.name);
    }
    std::string target;
    if (!JoinUnder(opt.outDir, parts, &target, &error)) {
      Fail("unsafe-name", camera + ": " + error);
      ++tally.failed;
      continue;
    }
    const std::string rel = JoinParts(parts);

    // Present already? Else the first free name.
    unsigned n = 0;
    bool present = false;
    while (!opt.force && PathExists(NumberedName(target, n))) {
      if (IsCopyOf(NumberedName(target, n), NumberedName(rel, n), camera, size, when, ledger)) {
        present = true;
        break;
      }
      // Files asked for by name do not wander to another name.
      if (!opt.all) break;
      ++n;
    }
    const std::string local = NumberedName(target, n);
    const std::string localRel = NumberedName(rel, n);
    if (present) {
      Emit("skipped " + camera + ": already at " + local,
           Json{{"type", "skipped"}, {"camera", camera}, {"local", local}, {"reason", "present"}});
      ++tally.skipped;
      continue;
    }
    if (!opt.force && PathExists(local)) {
      Fail("exists", local + " exists and differs from " + camera + "; not overwritten", kFailed,
           "use --force to replace it, or -o to save elsewhere");
      ++tally.failed;
      continue;
    }

    // Room and write access before the transfer; either failing stops the
    // batch, since every later file would meet it too.
    const std::string parent = local.substr(0, local.rfind('/'));
    std::string problem;
    if (!MakeFolders(parent, &error) || !CheckRoom(parent, size, &problem, &error)) {
      if (problem.empty()) problem = "not-writable";
      Fail(problem, error, kFailed, problem == "disk-full" ? "free some space or import elsewhere with -o" : "");
      stopped = problem;
      break;
    }

    std::vector<uint8_t> data;
    Failure failure;
    bool downloaded = DownloadFile(file, &data, &failure);
    // The library cannot stop a transfer midway; what arrived after a
    // signal is dropped, and the rerun fetches it.
    if (Interrupted()) break;
    if (!downloaded) {
      Report(failure);
      ++tally.failed;
      continue;
    }
    WriteOutcome outcome = WriteBytesSafely(local, data.data(), data.size(), opt.force, &error,
                                            when.known ? when.Epoch() : -1);
    if (outcome == WriteOutcome::kExists) {
      Fail("exists", local + " appeared during the download; not overwritten");
      ++tally.failed;
      continue;
    }
    if (outcome == WriteOutcome::kFailed) {
      const int err = LastWriteErrno();
      Fail(WriteFailureName(err), error);
      ++tally.failed;
      if (StopsTheBatch(err)) {
        stopped = WriteFailureName(err);
        break;
      }
      continue;
    }
    if (opt.all) {
      LedgerEntry entry{camera, data.size(), when.Iso(), localRel, Sha256Bytes(data.data(), data.size())};
      if (!ledger.Add(entry, &error)) {
        Fail("ledger-failed", "saved " + local + " but cannot record it in the import ledger: " + error);
        ++tally.imported;
        stopped = "ledger-failed";
        break;
      }
    }
    ++tally.imported;
    Json o{{"type", "saved"}, {"camera", camera}, {"local", local}, {"size", data.size()}};
    o["captured"] = when.known ? Json(when.Iso()) : Json(nullptr);
    o["renamed"] = n > 0;
    Emit("saved " + local + (n > 0 ? " (" + target + " is a different file)" : ""), o);
  }
  const bool interrupted = Interrupted();
  // A batch ends with its summary; text gets one for imports and interrupts.
  EmitSummary(tally, interrupted, stopped, opt.all || interrupted);
  if (interrupted) return kInterrupted;
  return !stopped.empty() || tally.failed > 0 ? kFailed : kOk;
}

int RmImported(const Options& opt) {
  Ledger ledger;
  std::string error;
  if (!ledger.Load(opt.importedDir, &error)) return Fail("bad-ledger", error);
  if (ledger.Entries().empty()) {
    return Fail("no-ledger", "nothing was imported into " + opt.importedDir + " (no " + ledger.Path() + ")",
                kFailed, "import with: kamvio get --all -o " + opt.importedDir);
  }
  // The latest entry per camera path decides.
  std::map<std::string, const LedgerEntry*> latest;
  for (const LedgerEntry& e : ledger.Entries()) latest[e.camera] = &e;
  int erased = 0;
  int kept = 0;
  int failed = 0;
  const std::vector<std::string> listing = ListAllFiles(nullptr);
  for (const std::string& listed : listing) {
    if (Interrupted()) break;
    CameraFile file = SplitListed(listed);
    const std::string camera = DisplayPath(listed);
    const LedgerEntry* entry = nullptr;
    for (const auto& [path, e] : latest) {
      if (SameCameraPath(path, camera)) entry = e;
    }
    if (entry == nullptr) continue;  // never imported: not ours to judge
    auto keep = [&](const std::string& reason, const std::string& why) {
      Emit("kept " + camera + ": " + why, Json{{"type", "kept"}, {"camera", camera}, {"reason", reason}});
      ++kept;
    };
    int size = 0;
    CaptureTime when = FileCaptureTime(file);
    if (!FileSize(file, &size) || static_cast<uint64_t>(size) != entry->size || when.Iso() != entry->captured) {
      keep("camera-file-differs", "the camera's file is not the one imported");
      continue;
    }
    const std::string local = opt.importedDir + "/" + entry->local;
    std::string sha;
    if (!PathExists(local)) {
      keep("local-missing", local + " is gone");
      continue;
    }
    if (!Sha256File(local, &sha)) {
      keep("local-unreadable", local + " cannot be read");
      continue;
    }
    if (sha != entry->sha256) {
      keep("local-changed", local + " changed since the import");
      continue;
    }
    std::vector<char> path = Writable(file.folder);
    int result = KamvioEraseFile(path.data(), file.name.c_str());
    if (result != 0) {
      Report(CameraFailure(camera, result));
      ++failed;
      continue;
    }
    Emit("erased " + camera + " (kept as " + local + ")",
         Json{{"type", "erased"}, {"camera", camera}, {"local", local}});
    ++erased;
  }
  const bool interrupted = Interrupted();
  Emit("erased " + std::to_string(erased) + ", kept " + std::to_string(kept) + ", failed " +
           std::to_string(failed) + (interrupted ? ", interrupted" : ""),
       Json{{"type", "summary"}, {"erased", erased}, {"kept", kept}, {"failed", failed}, {"interrupted", interrupted}});
  if (interrupted) return kInterrupted;
  return failed > 0 ? kFailed : kOk;
}

}  // namespace kamvio::cli
