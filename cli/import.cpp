// The plan and import steps of get (see import.h).
#include "cli/import.h"

#include <set>
#include <stdexcept>

#include "cli/filename_pattern.h"
#include "cli/interrupt.h"
#include "cli/local_files.h"
#include "cli/output.h"
#include "cli/progress.h"

namespace kamvio::cli {
namespace {

// Joins with '/' and no leading slash; this is the form of the names the ledger keeps relative to
// the output folder.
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
  // The size comes first because it is cheap, and a mismatch saves hashing the file.
  if (!RegularFileFacts(path, &localSize, &mtime) || localSize != size) return false;
  const LedgerEntry* entry = ledger.FindLocal(rel);
  // An entry for this local name must agree in size, capture time and hash, so a file edited since
  // its import is no copy. Without an entry the decision rests on the time below.
  if (entry != nullptr) {
    if (entry->size != size || entry->captured != when.Iso()) return false;
    std::string sha;
    if (!Sha256File(path, &sha) || sha != entry->sha256) return false;
  }
  // Import hands the same Epoch value to WriteBytesSafely as the file's time, which is what makes
  // this comparison work.
  if (when.known) return mtime == when.Epoch();
  // Without a capture time only the ledger can vouch for the file.
  return entry != nullptr && SameCameraPath(entry->camera, camera);
}

// A copy the ledger recorded that is still as it was imported.
bool IsIntact(const std::string& output, const LedgerEntry& entry) {
  uint64_t size = 0;
  long long mtime = 0;
  std::string sha;
  // The operands run in order, so the file is hashed only when its size still matches.
  return RegularFileFacts(output + "/" + entry.local, &size, &mtime) && size == entry.size &&
         Sha256File(output + "/" + entry.local, &sha) && sha == entry.sha256;
}

// Listing the path is the test: any exception counts as "not a folder".
bool IsCameraFolder(const Camera& camera, const std::string& path) {
  try {
    camera.session.FolderListing(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

PlannedFile Failed(PlannedFile p, Failure f) {
  p.action = PlannedFile::Action::kFail;
  p.failure = std::move(f);
  return p;
}

PlannedFile PlanOne(const Camera& camera, const ImportOptions& opt, const CameraFile& file, unsigned counter,
                    const Ledger& ledger, std::set<std::string>* reserved) {
  PlannedFile p;
  p.file = file;
  p.camera = DisplayPath(file);
  Failure failure;
  if (!FileSize(camera, file, &p.size, &failure)) {
    // A folder asked for by name is no missing file.
    if (!opt.all && IsCameraFolder(camera, p.camera)) {
      failure = Failure{kFailed, "is-a-folder", p.camera + " is a folder, not a file",
                        "kamvio ls " + p.camera + " lists it; kamvio get --all -o DIR imports the card", 0};
    }
    return Failed(p, failure);
  }
  p.when = FileCaptureTime(camera, file);
  if (opt.newOnly && ledger.FindCamera(p.camera, p.size, p.when.Iso()) != nullptr) {
    p.action = PlannedFile::Action::kSkip;
    p.skipped = Outcome::kSkippedBefore;
    return p;
  }
  // Where it goes.
  std::vector<std::string> parts;
  std::string error;
  if (!opt.filename.empty()) {
    if (!ExpandFilenamePattern(opt.filename, file, p.when, counter, &parts, &error)) {
      return Failed(p, Failure{kFailed, "no-date", error, "", 0});
    }
  } else {
    if (opt.all && opt.keepFolders) parts = FolderComponents(file.folder);
    parts.push_back(file.name);
  }
  if (!JoinUnder(opt.output, parts, &p.target, &error)) {
    return Failed(p, Failure{kFailed, "unsafe-name", p.camera + ": " + error, "", 0});
  }
  const std::string rel = JoinParts(parts);
  // Imported before under another name (another --filename) and still intact.
  if (opt.all && !opt.force) {
    const LedgerEntry* before = ledger.FindCamera(p.camera, p.size, p.when.Iso());
    if (before != nullptr && before->local != rel && IsIntact(opt.output, *before)) {
      p.action = PlannedFile::Action::kSkip;
      p.local = opt.output + "/" + before->local;
      return p;
    }
  }
  // Present already? Else the first free name, not one this batch took.
  unsigned n = 0;
  bool present = false;
  auto taken = [&](unsigned k) {
    return reserved->count(NumberedName(p.target, k)) != 0 || PathExists(NumberedName(p.target, k));
  };
  // A name this batch gave another camera file is never reused, --force or
  // not: two files of one name (A/IMG_0001.JPG, B/IMG_0001.JPG) both arrive.
  auto ours = [&](unsigned k) { return reserved->count(NumberedName(p.target, k)) != 0; };
  while ((!opt.force && taken(n)) || ours(n)) {
    if (!ours(n) && IsCopyOf(NumberedName(p.target, n), NumberedName(rel, n), p.camera, p.size, p.when, ledger)) {
      present = true;
      break;
    }
    // Files asked for by name do not wander away from a local file.
    if (!opt.all && !ours(n)) break;
    ++n;
  }
  p.renamed = n;
  p.local = NumberedName(p.target, n);
  p.localRel = NumberedName(rel, n);
  if (present) {
    p.action = PlannedFile::Action::kSkip;
    // A copy that a crash left unrecorded joins the ledger now.
    p.recordPresent = opt.all && ledger.FindLocal(p.localRel) == nullptr;
    return p;
  }
  if (!opt.force && taken(n)) {
    return Failed(p, Failure{kFailed, "exists", p.local + " exists and differs from " + p.camera + "; not overwritten",
                             "use --force to replace it, or -o to save elsewhere", 0});
  }
  reserved->insert(p.local);
  p.action = PlannedFile::Action::kFetch;
  return p;
}

void EmitSkipped(const PlannedFile& p) {
  Json o{{"type", "skipped"}, {"camera", p.camera}};
  std::string text;
  // This kind was skipped before a local name was chosen, so there is no "local" to report.
  if (p.skipped == Outcome::kSkippedBefore) {
    o["reason"] = "imported-before";
    text = "skipped " + p.camera + ": imported before";
  } else {
    o["local"] = p.local;
    o["reason"] = "present";
    text = "skipped " + p.camera + ": already at " + p.local;
  }
  // One line per skipped file only when asked: an import of new files from
  // a full card would otherwise print thousands.
  if (JsonOutput()) {
    EmitJson(o);
  } else if (TextVerbosity() == Verbosity::kVerbose) {
    Emit(text, o);
  }
}

void EmitSaved(const PlannedFile& p, uint64_t size) {
  Json o{{"type", "saved"}, {"camera", p.camera}, {"local", p.local}, {"size", size}};
  // An unknown capture time is an explicit null, so the key is present either way.
  o["captured"] = p.when.known ? Json(p.when.Iso()) : Json(nullptr);
  o["renamed"] = p.renamed > 0;
  const std::string text = "saved " + p.local + (p.renamed > 0 ? " (" + p.target + " is a different file)" : "");
  if (JsonOutput() || TextVerbosity() != Verbosity::kQuiet) Emit(text, o);
}

}  // namespace

void Tally::Count(Outcome outcome) {
  switch (outcome) {
    case Outcome::kImported: ++imported; break;
    case Outcome::kSkippedPresent:
    case Outcome::kSkippedBefore: ++skipped; break;
    case Outcome::kFailed: ++failed; break;
  }
}

std::vector<PlannedFile> Plan(const Camera& camera, const ImportOptions& opt, const std::vector<CameraFile>& files,
                              Ledger* ledger, unsigned firstCounter) {
  std::vector<PlannedFile> plan;
  std::set<std::string> reserved;
  unsigned counter = firstCounter - 1;
  for (const CameraFile& file : files) {
    if (Interrupted()) break;
    // Two queries per file before the first transfer: a card of thousands
    // shows where the check stands rather than a silent terminal.
    if (ProgressOnTerminal()) StepProgress("checking", static_cast<int>(plan.size()), static_cast<int>(files.size()));
    plan.push_back(PlanOne(camera, opt, file, ++counter, *ledger, &reserved));
    // A size query nobody answered, and no answer to a status query: the
    // plan ends there, and the import stops when it reaches that entry.
    PlannedFile& last = plan.back();
    if (last.action == PlannedFile::Action::kFail && last.failure.cameraCode == 0 &&
        last.failure.name == "size-unknown" && !camera.session.Connected()) {
      last.failure = CameraGone(camera.where);
      break;
    }
  }
  EndProgress();
  return plan;
}

Tally Import(const Camera& camera, const ImportOptions& opt, const std::vector<PlannedFile>& plan, Ledger* ledger) {
  Tally tally;
  int fetches = 0;
  uint64_t bytes = 0;
  for (const PlannedFile& p : plan) {
    if (p.action == PlannedFile::Action::kFetch) {
      ++fetches;
      bytes += p.size;
    }
  }
  BatchProgress batch(fetches, bytes);
  std::string error;
  for (const PlannedFile& p : plan) {
    if (Interrupted()) break;
    if (p.action == PlannedFile::Action::kFail) {
      Report(p.failure);
      tally.Count(Outcome::kFailed);
      if (p.failure.name == "camera-gone") {
        tally.stopped = p.failure.name;
        break;
      }
      continue;
    }
    if (p.action == PlannedFile::Action::kSkip) {
      if (p.recordPresent) {
        std::string sha;
        if (Sha256File(p.local, &sha) &&
            !ledger->Add(LedgerEntry{p.camera, p.size, p.when.Iso(), p.localRel, sha}, &error, false)) {
          Fail("ledger-failed", "cannot record " + p.local + " in the import ledger: " + error);
          tally.stopped = "ledger-failed";
          break;
        }
      }
      EmitSkipped(p);
      tally.Count(p.skipped);
      continue;
    }
    // Room and write access before the transfer; either failing stops the
    // batch, since every later file would meet it too.
    const std::string parent = p.local.substr(0, p.local.rfind('/'));
    WriteError kind = WriteError::kNone;
    if (!MakeFolders(parent, &error) || !CheckRoom(parent, p.size, &kind, &error)) {
      const std::string name = kind == WriteError::kNone ? "not-writable" : WriteErrorName(kind);
      Fail(name, error, kFailed, name == "disk-full" ? "free some space or import elsewhere with -o" : "");
      tally.stopped = name;
      break;
    }
    std::vector<uint8_t> data;
    {
      InFlight inFlight(p.camera);
      try {
        data = camera.session.Download(p.camera, FileProgress(p.camera));
        EndProgress();
      } catch (const qxkamvio::CameraError& e) {
        EndProgress();
        tally.Count(Outcome::kFailed);
        if (StoppedAnswering(camera, e)) {
          Report(CameraGone(camera.where));
          tally.stopped = "camera-gone";
          break;
        }
        Report(FromCameraError(e, p.camera, "download-failed", "the download failed"));
        batch.FileDone(p.size);
        continue;
      }
      // The file has arrived whole: it is kept even when a signal came
      // meanwhile (the batch stops after it).
      const WriteOutcome outcome =
          WriteBytesSafely(p.local, data.data(), data.size(), opt.force, &error, p.when.known ? p.when.Epoch() : -1);
      if (outcome == WriteOutcome::kExists) {
        Fail("exists", p.local + " appeared during the download; not overwritten");
        tally.Count(Outcome::kFailed);
        continue;
      }
      if (outcome == WriteOutcome::kFailed) {
        const WriteError why = platform::LastWriteError();
        Fail(WriteErrorName(why), error);
        tally.Count(Outcome::kFailed);
        if (StopsTheBatch(why)) {
          tally.stopped = WriteErrorName(why);
          break;
        }
        continue;
      }
    }
    batch.FileDone(p.size);
    if (opt.all) {
      LedgerEntry entry{p.camera, data.size(), p.when.Iso(), p.localRel, Sha256Bytes(data.data(), data.size())};
      if (!ledger->Add(entry, &error)) {
        Fail("ledger-failed", "saved " + p.local + " but cannot record it in the import ledger: " + error);
        tally.Count(Outcome::kImported);
        tally.stopped = "ledger-failed";
        break;
      }
    }
    tally.Count(Outcome::kImported);
    EmitSaved(p, data.size());
  }
  return tally;
}

void EmitSummary(const Tally& t, bool interrupted, bool textToo, const CardListing* card) {
  std::string text = "imported " + std::to_string(t.imported) + ", skipped " + std::to_string(t.skipped) +
                     ", failed " + std::to_string(t.failed) + (interrupted ? ", interrupted" : "") +
                     (t.stopped.empty() ? "" : ", stopped (" + t.stopped + ")");
  Json o{{"type", "summary"}, {"imported", t.imported}, {"skipped", t.skipped}, {"failed", t.failed},
         {"interrupted", interrupted}};
  o["stopped"] = t.stopped.empty() ? Json(nullptr) : Json(t.stopped);
  // Without a card listing these keys are left out entirely. With one, not_listed is in the JSON
  // even when 0, while the text mentions it only when files are missing.
  if (card != nullptr) {
    o["camera_files"] = card->total;
    o["not_listed"] = card->Missing();
    if (card->Missing() > 0) text += ", not listed " + std::to_string(card->Missing());
  }
  if (textToo) {
    Emit(text, o);
  } else {
    EmitJson(o);
  }
}

}  // namespace kamvio::cli
