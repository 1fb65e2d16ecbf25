// SPDX-License-Identifier: MIT
// The plan and import steps of get (see import.h).
//
// One file because the plan and the batches share their helpers; in order:
// what a local copy is (IsCopyOf, IsIntact), the plan (the camera's side of
// each file, then each destination's), the report of each file and the
// tally, the destinations (OpenDestinations), the batches (Batches: write,
// sync, ledger), Import and the summary.
#include "cli/import/import.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "cli/import/filename_pattern.h"
#include "cli/os/interrupt.h"
#include "cli/import/local_files.h"
#include "cli/output/output.h"
#include "cli/output/progress.h"
#include "cli/import/sha256.h"

namespace kamvio::cli {
namespace {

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

// A copy the ledger recorded that is still as it was imported.
bool IsIntact(const std::string& output, const LedgerEntry& entry) {
  uint64_t size = 0;
  long long mtime = 0;
  std::string sha;
  return RegularFileFacts(output + "/" + entry.local, &size, &mtime) && size == entry.size &&
         Sha256File(output + "/" + entry.local, &sha) && sha == entry.sha256;
}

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

// The camera's side of a file, asked once for every destination: its size
// and capture time, or why it cannot be imported.
struct CameraFacts {
  uint64_t size = 0;
  CaptureTime when;
  bool ok = false;
  Failure failure;
};

CameraFacts AskCamera(const Camera& camera, const ImportOptions& opt, const CameraFile& file,
                      const std::string& shown) {
  CameraFacts facts;
  if (!FileSize(camera, file, &facts.size, &facts.failure)) {
    // A folder asked for by name is no missing file.
    if (!opt.all && IsCameraFolder(camera, shown)) {
      facts.failure = Failure{kFailed, "is-a-folder", shown + " is a folder, not a file",
                              "kamvio ls " + shown + " lists it; kamvio get --all -o DIR imports the card", 0};
    }
    return facts;
  }
  if (facts.size == 0) {
    // A transfer cannot carry an empty file (a block without data fails),
    // and a size of 0 may as well be a camera that could not tell.
    facts.failure = Failure{kFailed, "empty", shown + " not imported: the camera reports its size as 0",
                            "check the file on the camera (kamvio ls -l); an empty file has nothing to keep", 0};
    return facts;
  }
  facts.when = FileCaptureTime(camera, file);
  facts.ok = true;
  return facts;
}

PlannedFile PlanOne(const ImportOptions& opt, const std::string& output, const CameraFile& file,
                    const CameraFacts& facts, unsigned counter, const Ledger& ledger,
                    std::set<std::string>* reserved) {
  PlannedFile p;
  p.file = file;
  p.camera = DisplayPath(file);
  if (!facts.ok) return Failed(p, facts.failure);
  p.size = facts.size;
  p.when = facts.when;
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
  if (!JoinUnder(output, parts, &p.target, &error)) {
    return Failed(p, Failure{kFailed, "unsafe-name", p.camera + ": " + error, "", 0});
  }
  const std::string rel = JoinParts(parts);
  // Imported before under another name (another --filename) and still intact.
  if (opt.all && !opt.force) {
    const LedgerEntry* before = ledger.FindCamera(p.camera, p.size, p.when.Iso());
    if (before != nullptr && before->local != rel && IsIntact(output, *before)) {
      p.action = PlannedFile::Action::kSkip;
      p.local = output + "/" + before->local;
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

namespace {

std::string AbsoluteFolder(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(std::filesystem::u8path(dir), ec);
  if (ec) return dir;
  std::string text = p.lexically_normal().u8string();
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// What to do about a destination that stopped taking files.
std::string StopFix(const std::string& kind, const std::string& dir) {
  if (kind == "disk-full") return "free some space in " + dir + ", then import again";
  if (kind == "not-writable") return "make " + dir + " writable (or plug it in again), then import again";
  return "check " + dir + ", then import again";
}

}  // namespace

bool OpenDestinations(const ImportOptions& opt, Destinations* out, int* code) {
  out->clear();
  std::vector<std::string> dirs{opt.output};
  dirs.insert(dirs.end(), opt.backups.begin(), opt.backups.end());
  for (const std::string& dir : dirs) {
    auto d = std::make_unique<Destination>();
    d->dir = dir;
    d->absolute = AbsoluteFolder(dir);
    for (const auto& other : *out) {
      if (other->absolute == d->absolute) {
        *code = Fail("usage", dir + " is named twice as a destination", kUsage);
        return false;
      }
    }
    out->push_back(std::move(d));
  }
  const bool single = out->size() == 1;
  // Locks in the order of their paths.
  std::vector<Destination*> order;
  for (auto& d : *out) order.push_back(d.get());
  std::sort(order.begin(), order.end(), [](Destination* a, Destination* b) { return a->absolute < b->absolute; });
  for (Destination* d : order) {
    std::string error;
    if (!MakeFolders(d->dir, &error)) {
      if (single) {
        *code = Fail("not-writable", error);
        return false;
      }
      d->stopped = "not-writable";
      Fail("not-writable", d->dir + ": " + error + "; the import goes on without it", kFailed,
           StopFix("not-writable", d->dir));
      continue;
    }
    if (opt.all && !d->lock.Take(d->dir, &error)) {
      if (error.empty()) {
        *code = Fail("interrupted", "interrupted while waiting for the other import", kInterrupted);
        return false;
      }
      // A folder nobody can write into needs no lock: the batch stops at its
      // first file, saying why.
      if (platform::LastWriteError() != WriteError::kNotWritable) {
        if (single) {
          *code = Fail("not-writable", error);
          return false;
        }
        d->stopped = "not-writable";
        Fail("not-writable", d->dir + ": " + error + "; the import goes on without it", kFailed,
             StopFix("not-writable", d->dir));
        continue;
      }
    }
    d->identity = platform::FolderIdentity(d->dir);
    if (!d->ledger.Load(d->dir, &error, opt.all)) {
      *code = Fail("bad-ledger", error);
      return false;
    }
    if (d->ledger.TornBytes() > 0) {
      Detail("the import ledger's last line was cut short by an earlier run that stopped mid-write (" +
             std::to_string(d->ledger.TornBytes()) + " bytes); it was dropped and its file is checked again");
    }
  }
  return true;
}

std::vector<PlanRow> Plan(const Camera& camera, const ImportOptions& opt, const std::vector<CameraFile>& files,
                          const Destinations& dests, unsigned firstCounter) {
  std::vector<PlanRow> plan;
  std::vector<std::set<std::string>> reserved(dests.size());
  unsigned counter = firstCounter - 1;
  for (const CameraFile& file : files) {
    if (Interrupted()) break;
    ++counter;
    // Two queries per file before the first transfer: a card of thousands
    // shows where the check stands rather than a silent terminal.
    if (ProgressOnTerminal()) StepProgress("checking", static_cast<int>(plan.size()), static_cast<int>(files.size()));
    CameraFacts facts = AskCamera(camera, opt, file, DisplayPath(file));
    // A size query nobody answered, and no answer to a status query: the
    // plan ends there, and the import stops when it reaches that entry.
    const bool gone = !facts.ok && facts.failure.cameraCode == 0 && facts.failure.name == "size-unknown" &&
                      !camera.session.Connected();
    if (gone) facts.failure = CameraGone(camera.where);
    PlanRow row;
    for (size_t i = 0; i < dests.size(); ++i) {
      row.push_back(PlanOne(opt, dests[i]->dir, file, facts, counter, dests[i]->ledger, &reserved[i]));
    }
    plan.push_back(std::move(row));
    if (gone) break;
  }
  EndProgress();
  return plan;
}

namespace {

std::string FolderOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

// A file written to its temporary file and waiting for its batch.
struct Pending {
  size_t row = 0;
  const PlannedFile* plan = nullptr;
  std::unique_ptr<platform::TemporaryFile> tmp;  // null once dropped
  bool placed = false;                           // renamed to its name
  bool present = false;  // a copy found in place, unrecorded: recorded with the batch
  LedgerEntry entry;
};

// The run's batches and what became of each camera file.
class Batches {
 public:
  Batches(const ImportOptions& opt, Destinations* dests, size_t rows)
      : opt_(opt), dests_(*dests), pending_(dests->size()), saved_(rows, false), failed_(rows, false) {}

  bool Live(size_t d) const { return dests_[d]->stopped.empty(); }
  bool AnyLive() const {
    for (size_t d = 0; d < dests_.size(); ++d) {
      if (Live(d)) return true;
    }
    return false;
  }
  bool Single() const { return dests_.size() == 1; }

  // Stops a destination: no more files for it (what its batch holds is
  // still completed).
  void Stop(size_t d, const std::string& kind, const std::string& message) {
    Destination& dest = *dests_[d];
    if (!dest.stopped.empty()) return;
    dest.stopped = kind;
    if (Single()) {
      Fail(kind, message, kFailed, kind == "disk-full" ? "free some space or import elsewhere with -o" : "");
    } else {
      Fail(kind, message + "; the import goes on without " + dest.dir, kFailed, StopFix(kind, dest.dir));
    }
  }

  // The file could not be saved into destination d.
  void Miss(size_t d, size_t row) {
    failed_[row] = true;
    missed_.insert(d);
  }
  bool Missed(size_t d) const { return missed_.count(d) != 0; }
  void FileFailed(size_t row) { failed_[row] = true; }

  // Writes the bytes to a temporary file for destination d, to wait for the
  // batch; a failure is reported (and may stop d).
  void Write(size_t d, size_t row, const PlannedFile& p, const std::vector<uint8_t>& data, const std::string& sha) {
    Destination& dest = *dests_[d];
    std::string error;
    auto tmp = std::make_unique<platform::TemporaryFile>();
    const std::string folder = FolderOf(p.local);
    SweepFolderOnce(folder);
    bool ok = tmp->Create(folder, &error);
    if (ok) {
      // A short write shows in Written, which says why (a full disk).
      const bool whole = data.empty() || std::fwrite(data.data(), 1, data.size(), tmp->Stream()) == data.size();
      ok = tmp->Written(p.when.known ? p.when.Epoch() : -1, &error);
      if (ok && !whole) {
        error = "cannot write " + p.local;
        ok = false;
      }
    }
    if (!ok) {
      WriteFailed(d, row, error);
      return;
    }
    Pending pending;
    pending.row = row;
    pending.plan = &p;
    pending.tmp = std::move(tmp);
    pending.entry = LedgerEntry{p.camera, data.size(), p.when.Iso(), p.localRel, sha, {}};
    for (const auto& other : dests_) {
      if (other.get() != &dest) pending.entry.backups.push_back(other->absolute);
    }
    pending_[d].push_back(std::move(pending));
    ++files_;
    bytes_ += data.size();
  }

  // A copy found in place that the ledger does not know (a crash came
  // before its line): recorded with the batch, once its name is durable too.
  void Present(size_t d, size_t row, const PlannedFile& p, LedgerEntry entry) {
    Pending pending;
    pending.row = row;
    pending.plan = &p;
    pending.present = true;
    pending.entry = std::move(entry);
    pending_[d].push_back(std::move(pending));
    if (files_++ == 0) started_ = Clock::now();
  }

  // A download begins: a batch's age counts from its first one, so that a
  // slow camera has each file recorded soon after it arrived.
  void Downloading() {
    if (files_ == 0) started_ = Clock::now();
  }

  bool Due() const {
    return files_ >= kBatchFiles || bytes_ >= kBatchBytes ||
           (files_ > 0 && std::chrono::duration<double>(Clock::now() - started_).count() >= kBatchSeconds);
  }

  // Makes every destination's batch durable and records it (import.h, 2 to 6).
  void Flush() {
    for (size_t d = 0; d < dests_.size(); ++d) FlushOne(d);
    files_ = 0;
    bytes_ = 0;
    started_ = Clock::time_point();
  }

  void Count(size_t rows, Tally* tally) const {
    for (size_t r = 0; r < rows; ++r) {
      if (saved_[r]) {
        tally->Count(Outcome::kImported);
      } else if (failed_[r]) {
        tally->Count(Outcome::kFailed);
      }
    }
  }
  bool FailedRow(size_t row) const { return failed_[row]; }

 private:
  using Clock = std::chrono::steady_clock;

  void WriteFailed(size_t d, size_t row, const std::string& error) {
    const WriteError why = platform::LastWriteError();
    const Destination& dest = *dests_[d];
    // A destination whose folder has gone (a drive unplugged) takes no more.
    if (StopsTheBatch(why) || !platform::IsFolder(dest.dir)) {
      Miss(d, row);
      Stop(d, StopsTheBatch(why) ? WriteErrorName(why) : "not-writable", error);
      return;
    }
    Fail(WriteErrorName(why), error);
    Miss(d, row);
  }

  void SweepFolderOnce(const std::string& folder) {
    if (swept_.insert(folder).second) SweepLeftoverTemporaries(folder, kLeftoverAgeSeconds);
  }

  void FlushOne(size_t d) {
    Destination& dest = *dests_[d];
    std::vector<Pending>& batch = pending_[d];
    if (batch.empty()) return;
    std::string error;
    // 2. Content and capture times durable.
    for (Pending& p : batch) {
      if (p.present) {
        // Found whole; its content is made durable in case a killed run
        // left it unsynced (nothing is reported if not: it stays unrecorded).
        std::string ignored;
        p.placed = platform::MakeDurable(p.plan->local, &ignored);
        continue;
      }
      if (!p.tmp->Sync(&error)) {
        Miss(d, p.row);
        p.tmp.reset();
        WriteFailed(d, p.row, error);
      }
    }
    // 3. What the disk holds is what the camera sent.
    if (opt_.verify) {
      for (Pending& p : batch) {
        if (!p.tmp) continue;
        Sha256 digest;
        std::string sha;
        if (!p.tmp->ReadBack([&](const uint8_t* data, size_t size) { return digest.Update(data, size); }, &error) ||
            !digest.Finish(&sha) || sha != p.entry.sha256) {
          Report(Failure{kFailed, "verify-failed",
                         p.plan->local + ": the copy read back from the disk differs from what the camera sent; "
                                         "not saved, not recorded",
                         "check the disk (" + dest.dir + "), then import again", 0});
          Miss(d, p.row);
          p.tmp.reset();
        }
      }
    }
    // 4. Names.
    std::vector<Pending*> placed;
    for (Pending& p : batch) {
      if (p.present && p.placed) placed.push_back(&p);
      if (!p.tmp) continue;
      switch (p.tmp->MoveTo(p.plan->local, opt_.force, &error)) {
        case platform::TemporaryFile::Move::kDone:
          p.placed = true;
          placed.push_back(&p);
          break;
        case platform::TemporaryFile::Move::kExists:
          Fail("exists", p.plan->local + " appeared during the download; not overwritten");
          Miss(d, p.row);
          break;
        case platform::TemporaryFile::Move::kFailed: {
          const WriteError why = platform::LastWriteError();
          Fail(WriteErrorName(why), error);
          Miss(d, p.row);
          break;
        }
      }
    }
    // 5. Names durable: each folder that gained one, and once each folder
    // between it and the output folder (and the output folder's own entry).
    std::set<std::string> folders;
    for (Pending* p : placed) {
      std::string folder = FolderOf(p->plan->local);
      folders.insert(folder);
      while (folder != dest.dir && folder.size() > dest.dir.size() && !dest.durableEntries.count(folder)) {
        dest.durableEntries.insert(folder);
        folder = FolderOf(folder);
        folders.insert(folder);
      }
    }
    bool durable = true;
    for (const std::string& folder : folders) {
      if (!platform::MakeDurable(folder, &error)) {
        durable = false;
        break;
      }
    }
    if (durable && !dest.durableEntries.count(dest.dir)) {
      // The output folder's own entry: best effort, since its parent may be
      // a folder this user cannot open (it was there before, then).
      std::string ignored;
      platform::MakeDurable(FolderOf(dest.dir), &ignored);
      dest.durableEntries.insert(dest.dir);
    }
    if (!durable) {
      for (Pending* p : placed) Miss(d, p->row);
      Stop(d, "write-failed", "cannot make the new files in " + dest.dir + " durable: " + error);
      batch.clear();
      return;
    }
    // 6. The ledger, once for the batch.
    if (opt_.all) {
      std::vector<LedgerEntry> entries;
      for (Pending* p : placed) entries.push_back(p->entry);
      if (!dest.ledger.AddAll(entries, &error)) {
        for (Pending* p : placed) {
          if (p->present) continue;
          EmitSaved(*p->plan, p->entry.size);
          saved_[p->row] = true;
        }
        Stop(d, "ledger-failed", "saved " + std::to_string(placed.size()) + " files in " + dest.dir +
                                     " but cannot record them in the import ledger: " + error);
        batch.clear();
        return;
      }
    }
    for (Pending* p : placed) {
      if (p->present) continue;
      EmitSaved(*p->plan, p->entry.size);
      saved_[p->row] = true;
    }
    batch.clear();
  }

  const ImportOptions& opt_;
  Destinations& dests_;
  std::vector<std::vector<Pending>> pending_;  // per destination
  std::vector<bool> saved_, failed_;           // per camera file
  std::set<size_t> missed_;                    // destinations that missed a file
  std::set<std::string> swept_;
  int files_ = 0;
  uint64_t bytes_ = 0;
  Clock::time_point started_;
};

}  // namespace

Tally Import(const Camera& camera, const ImportOptions& opt, const std::vector<PlanRow>& plan, Destinations* dests) {
  Tally tally;
  int fetches = 0;
  uint64_t bytes = 0;
  for (const PlanRow& row : plan) {
    for (size_t d = 0; d < row.size(); ++d) {
      if (row[d].action == PlannedFile::Action::kFetch && (*dests)[d]->stopped.empty()) {
        ++fetches;
        bytes += row[d].size;
        break;
      }
    }
  }
  BatchProgress progress(fetches, bytes);
  Batches batches(opt, dests, plan.size());
  std::string error;
  size_t done = 0;
  bool cameraGone = false;
  for (size_t r = 0; r < plan.size() && !cameraGone; ++r) {
    const PlanRow& row = plan[r];
    if (Interrupted() || !batches.AnyLive()) break;
    done = r + 1;
    std::vector<size_t> fetch;
    std::set<std::string> reported;
    bool skipped = false;
    Outcome skipOutcome = Outcome::kSkippedPresent;
    for (size_t d = 0; d < row.size(); ++d) {
      if (!batches.Live(d)) continue;
      const PlannedFile& p = row[d];
      if (p.action == PlannedFile::Action::kFail) {
        // A camera-side failure is the same in every destination: once.
        if (reported.insert(p.failure.name + p.failure.message).second) Report(p.failure);
        if (p.failure.name == "camera-gone") cameraGone = true;
        // Failing in one folder only (a taken name there) leaves it short.
        bool everywhere = true;
        for (size_t e = 0; e < row.size(); ++e) {
          everywhere = everywhere && (!batches.Live(e) || (row[e].action == PlannedFile::Action::kFail &&
                                                           row[e].failure.message == p.failure.message));
        }
        if (everywhere) {
          batches.FileFailed(r);
        } else {
          batches.Miss(d, r);
        }
      } else if (p.action == PlannedFile::Action::kSkip) {
        if (p.recordPresent) {
          std::string sha;
          LedgerEntry entry{p.camera, p.size, p.when.Iso(), p.localRel, "", {}};
          for (const auto& other : *dests) {
            if (other.get() != (*dests)[d].get()) entry.backups.push_back(other->absolute);
          }
          if (Sha256File(p.local, &sha)) {
            entry.sha256 = sha;
            batches.Present(d, r, p, std::move(entry));
          }
        }
        EmitSkipped(p);
        skipped = true;
        skipOutcome = p.skipped;
      } else {
        fetch.push_back(d);
      }
    }
    if (cameraGone) {
      batches.FileFailed(r);
      break;
    }
    if (fetch.empty()) {
      if (skipped && !batches.FailedRow(r)) tally.Count(skipOutcome);
      if (batches.Due()) batches.Flush();
      continue;
    }
    // Room and write access before the transfer; either failing stops that
    // destination, since every later file would meet it too.
    std::vector<size_t> ready;
    for (size_t d : fetch) {
      const PlannedFile& p = row[d];
      const std::string parent = FolderOf(p.local);
      // Never into the mount point a drive left behind, nor a folder made
      // anew where the one opened was.
      const Destination& dest = *(*dests)[d];
      if (!dest.identity.empty() && platform::FolderIdentity(dest.dir) != dest.identity) {
        batches.Stop(d, "not-writable", dest.dir + " is gone (unplugged or removed) since the import began");
        continue;
      }
      WriteError kind = WriteError::kNone;
      if (!MakeFolders(parent, &error) || !CheckRoom(parent, p.size, &kind, &error)) {
        batches.Stop(d, kind == WriteError::kNone ? "not-writable" : WriteErrorName(kind), error);
        continue;
      }
      ready.push_back(d);
    }
    if (ready.empty()) continue;
    const PlannedFile& first = row[ready.front()];
    batches.Downloading();
    std::vector<uint8_t> data;
    {
      InFlight inFlight(first.camera);
      try {
        data = camera.session.Download(first.camera, FileProgress(first.camera));
        EndProgress();
      } catch (const qxkamvio::CameraError& e) {
        EndProgress();
        batches.FileFailed(r);
        // One exchange that timed out or hung up, confirmed by a status
        // query nobody answers: the batch stops, keeping what finished.
        if (StoppedAnswering(camera, e)) {
          Report(CameraGone(camera.where));
          cameraGone = true;
          break;
        }
        Report(FromCameraError(e, first.camera, "download-failed", "the download failed"));
        progress.FileDone(first.size);
        continue;
      }
      // The file has arrived whole: it is kept even when a signal came
      // meanwhile (the batch stops after it). One transfer, every
      // destination written from the same bytes.
      const std::string sha = Sha256Bytes(data.data(), data.size());
      for (size_t d : ready) {
        if (batches.Live(d)) batches.Write(d, r, row[d], data, sha);
      }
    }
    progress.FileDone(first.size);
    if (batches.Due()) batches.Flush();
  }
  batches.Flush();
  batches.Count(done, &tally);
  // With backups, a folder that stopped or missed a file leaves the run
  // incomplete even when the others hold everything.
  for (size_t d = 0; d < dests->size() && dests->size() > 1; ++d) {
    if (!(*dests)[d]->stopped.empty() || batches.Missed(d)) tally.incomplete.push_back((*dests)[d]->dir);
  }
  if (!batches.AnyLive()) {
    for (const auto& d : *dests) {
      if (!d->stopped.empty()) tally.stopped = d->stopped;
    }
  }
  if (cameraGone) tally.stopped = "camera-gone";
  return tally;
}

void EmitSummary(const Tally& t, bool interrupted, bool textToo, const CardListing* card) {
  std::string text = "imported " + std::to_string(t.imported) + ", skipped " + std::to_string(t.skipped) +
                     ", failed " + std::to_string(t.failed) + (interrupted ? ", interrupted" : "") +
                     (t.stopped.empty() ? "" : ", stopped (" + t.stopped + ")");
  Json o{{"type", "summary"}, {"imported", t.imported}, {"skipped", t.skipped}, {"failed", t.failed},
         {"interrupted", interrupted}};
  o["stopped"] = t.stopped.empty() ? Json(nullptr) : Json(t.stopped);
  if (!t.incomplete.empty()) {
    o["incomplete"] = t.incomplete;
    std::string names;
    for (const std::string& dir : t.incomplete) names += (names.empty() ? "" : ", ") + dir;
    text += ", incomplete (" + names + ")";
  }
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
