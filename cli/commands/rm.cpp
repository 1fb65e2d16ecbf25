// SPDX-License-Identifier: MIT
// rm: erase files by name, or every file safely imported into a folder.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/import/import_lock.h"
#include "cli/os/interrupt.h"
#include "cli/import/ledger.h"
#include "cli/import/local_files.h"
#include "cli/import/sha256.h"

namespace kamvio::cli {
namespace {

struct RmOptions {
  std::vector<std::string> files;
  std::string importedDir;
  bool any = false;       // one intact copy suffices, not one in every destination
  bool noVerify = false;  // compare sizes only, not checksums
};

// Both ways of erasing build their failure here, so the same error has the same code and words.
Failure EraseFailure(const qxkamvio::CameraError& e, const std::string& shown) {
  return FromCameraError(e, shown, "erase-failed", "the camera did not confirm the erase");
}

int RmFiles(const RmOptions& opt, const Camera& camera) {
  int failed = 0;
  for (const std::string& text : opt.files) {
    // Asked between files, so an erase under way is not cut off here. Files erased before the
    // interrupt have already been printed.
    if (Interrupted()) return Fail("interrupted", "interrupted", kInterrupted);
    CameraFile file;
    std::string error;
    ParseCameraFile(text, &file, &error);
    const std::string shown = DisplayPath(file);
    try {
      camera.session.Erase(shown);
    } catch (const qxkamvio::CameraError& e) {
      // The code that Report returns is dropped on purpose: one failure must not end the loop, and
      // the exit code comes from the count.
      Report(EraseFailure(e, shown));
      ++failed;
      continue;
    }
    Emit("erased " + shown, Json{{"type", "erased"}, {"camera", shown}});
  }
  return failed > 0 ? kFailed : kOk;
}

// One folder an import saved into, as rm --imported checks it.
struct Kept {
  std::string dir;
  ImportLock lock;
  Ledger ledger;
  bool loaded = false;
  std::string problem;  // why it cannot vouch for anything
  bool ledgerDurable = false;
  std::set<std::string> durable;  // paths made durable by this run
};

std::string FolderOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

// Whether `entry`'s copy in `k` is whole and durable: the copy, every
// folder up to the import folder and the ledger are synced first (an
// erase relies on all three), then the copy is read back from the disk and
// compared with the ledger (its size only with --no-verify). "" when it
// is; else why not.
std::string CheckCopy(Kept* k, const LedgerEntry& entry, bool verify) {
  const std::string local = k->dir + "/" + entry.local;
  uint64_t size = 0;
  long long mtime = 0;
  if (!PathExists(local)) return local + " is gone";
  if (!RegularFileFacts(local, &size, &mtime)) return local + " cannot be read";
  std::string error;
  std::vector<std::string> paths{local};
  for (std::string f = FolderOf(local); f.size() >= k->dir.size(); f = FolderOf(f)) {
    paths.push_back(f);
    if (f == k->dir || f.find('/') == std::string::npos) break;
  }
  if (!k->ledgerDurable) paths.push_back(k->ledger.Path());
  for (const std::string& path : paths) {
    if (k->durable.count(path) != 0) continue;
    if (!platform::MakeDurable(path, &error)) return local + " cannot be made durable: " + error;
    if (path != local) k->durable.insert(path);
  }
  k->ledgerDurable = true;
  if (!verify) return size == entry.size ? "" : local + " changed since the import";
  Sha256 digest;
  std::string sha;
  if (!platform::ReadInPieces(local, [&](const uint8_t* d, size_t n) { return digest.Update(d, n); }, true) ||
      !digest.Finish(&sha)) {
    return local + " cannot be read";
  }
  return sha == entry.sha256 && size == entry.size ? "" : local + " changed since the import";
}

int RmImported(const RmOptions& opt, const Camera& camera) {
  std::string error;
  std::map<std::string, std::unique_ptr<Kept>> folders;  // by absolute path
  auto open = [&](const std::string& dir, bool named) -> Kept* {
    auto k = std::make_unique<Kept>();
    k->dir = dir;
    // Not while an import into the folder is still recording what it saved.
    // The other folders are only read: their lines are appended after their
    // copies are durable, so a line being written is one more copy at most,
    // and waiting for their locks could wait for an import that waits for
    // this folder.
    if (named && PathExists(dir) && !k->lock.Take(dir, &error)) {
      if (error.empty()) {
        throw CommandFailure(Failure{kInterrupted, "interrupted", "interrupted while waiting for the import", "", 0});
      }
      throw CommandFailure(Failure{kFailed, "not-writable", error, "", 0});
    } else if (!PathExists(dir)) {
      k->problem = dir + " is not there";
    } else if (!k->ledger.Load(dir, &error, false)) {
      if (named) throw CommandFailure(Failure{kFailed, "bad-ledger", error, "", 0});
      k->problem = error;
    } else {
      k->loaded = true;
    }
    Kept* raw = k.get();
    folders[dir] = std::move(k);
    return raw;
  };
  Kept* main = open(opt.importedDir, true);
  if (main->ledger.Entries().empty()) {
    return Fail("no-ledger", "nothing was imported into " + opt.importedDir + " (no " + main->ledger.Path() + ")",
                kFailed, "import with: kamvio get --all -o " + opt.importedDir);
  }
  int erased = 0;
  int kept = 0;
  int failed = 0;
  const CardListing card = ListCard(camera, true);
  ReportNameSearch(card);
  for (const CameraFile& file : card.files) {
    if (Interrupted()) break;
    const std::string shown = DisplayPath(file);
    auto keep = [&](const std::string& reason, const std::string& why) {
      Emit("kept " + shown + ": " + why, Json{{"type", "kept"}, {"camera", shown}, {"reason", reason}});
      ++kept;
    };
    uint64_t size = 0;
    Failure sizeFailure;
    const bool sized = FileSize(camera, file, &size, &sizeFailure);
    const CaptureTime when = FileCaptureTime(camera, file);
    const LedgerEntry* entry = sized ? main->ledger.FindCamera(shown, size, when.Iso()) : nullptr;
    if (entry == nullptr) {
      // Never imported, or imported as another file than the camera's now.
      bool seen = false;
      for (const LedgerEntry& e : main->ledger.Entries()) seen = seen || SameCameraPath(e.camera, shown);
      if (seen) keep("camera-file-differs", "the camera's file is not the one imported");
      continue;
    }
    // Its copy here, and in each folder the import saved it into besides.
    std::string problem = CheckCopy(main, *entry, !opt.noVerify);
    const std::string local = opt.importedDir + "/" + entry->local;
    if (!problem.empty() && (!opt.any || entry->backups.empty())) {
      const std::string reason = !PathExists(local)           ? "local-missing"
                                 : problem.find("cannot") != std::string::npos ? "local-unreadable"
                                                                               : "local-changed";
      keep(reason, problem);
      continue;
    }
    int intact = problem.empty() ? 1 : 0;
    std::string missing;
    for (const std::string& dir : entry->backups) {
      auto it = folders.find(dir);
      Kept* k = it != folders.end() ? it->second.get() : open(dir, false);
      std::string why = k->problem;
      if (why.empty()) {
        const LedgerEntry* copy = k->ledger.FindCamera(shown, size, when.Iso());
        why = copy == nullptr ? dir + " holds no recorded copy" : CheckCopy(k, *copy, !opt.noVerify);
      }
      if (why.empty()) {
        ++intact;
      } else if (missing.empty()) {
        missing = why;
      }
    }
    if (opt.any ? intact == 0 : !missing.empty()) {
      keep("backup-missing", (opt.any ? problem + "; " : "") + missing +
                                 (opt.any ? "" : " (--any erases with one intact copy)"));
      continue;
    }
    try {
      camera.session.Erase(shown);
    } catch (const qxkamvio::CameraError& e) {
      Report(EraseFailure(e, shown));
      ++failed;
      continue;
    }
    // "kept" is what stays on the camera; the copy is named otherwise.
    Emit("erased " + shown + " (its copy: " + local + ")", Json{{"type", "erased"}, {"camera", shown}, {"local", local}});
    ++erased;
  }
  const bool interrupted = Interrupted();
  Json summary{{"type", "summary"}, {"erased", erased}, {"kept", kept}, {"failed", failed}, {"interrupted", interrupted}};
  summary["not_listed"] = card.Missing();
  Emit("erased " + std::to_string(erased) + ", kept " + std::to_string(kept) + ", failed " + std::to_string(failed) +
           (interrupted ? ", interrupted" : ""),
       summary);
  if (card.Missing() > 0 && !JsonOutput()) {
    // Not a failure of this command: what it could not see was not imported
    // either. The next import reaches it now that room was made.
    std::fprintf(stderr, "kamvio: %d more files on the card could not be listed; import again to reach them\n",
                 card.Missing());
  }
  if (interrupted) return kInterrupted;
  return failed > 0 ? kFailed : kOk;
}

}  // namespace

CommandRow RmCommand() {
  auto opt = std::make_shared<RmOptions>();
  CommandRow row;
  row.name = "rm";
  row.help = "Erase FILEs, or with --imported DIR every file safely imported there";
  row.options = [opt](CLI::App& c) {
    auto* files = c.add_option("FILE", opt->files, "Camera files");
    c.add_option("--imported", opt->importedDir,
                 "Erase only files whose copy in DIR still matches its import record; list what is kept")
        ->excludes(files)
        ->type_name("DIR");
    c.add_flag("--any", opt->any,
               "With --imported: erase a file with one intact copy, in DIR or a folder its import also saved "
               "into (by default every one of them must hold it)");
    c.add_flag("--no-verify", opt->noVerify,
               "With --imported: compare the copies' sizes only, without reading them back");
  };
  row.usage = [opt](const CLI::App&) -> std::string {
    if (opt->importedDir.empty() && opt->files.empty()) return "rm needs camera files or --imported DIR";
    if (opt->importedDir.empty() && (opt->any || opt->noVerify)) return "--any and --no-verify go with --imported";
    CameraFile file;
    std::string error;
    for (const std::string& text : opt->files) {
      if (!ParseCameraFile(text, &file, &error)) return error;
    }
    return "";
  };
  row.run = [opt](Camera* camera) {
    return opt->importedDir.empty() ? RmFiles(*opt, *camera) : RmImported(*opt, *camera);
  };
  row.otherWords = {{"delete", "rm"}, {"erase", "rm"}, {"del", "rm"}};
  return row;
}

}  // namespace kamvio::cli
