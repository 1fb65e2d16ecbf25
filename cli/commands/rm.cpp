// rm: erase files by name, or every file safely imported into a folder.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/import_lock.h"
#include "cli/interrupt.h"
#include "cli/ledger.h"
#include "cli/local_files.h"

namespace kamvio::cli {
namespace {

struct RmOptions {
  std::vector<std::string> files;
  std::string importedDir;
};

Failure EraseFailure(const qxkamvio::CameraError& e, const std::string& shown) {
  return FromCameraError(e, shown, "erase-failed", "the camera did not confirm the erase");
}

int RmFiles(const RmOptions& opt, const Camera& camera) {
  int failed = 0;
  for (const std::string& text : opt.files) {
    if (Interrupted()) return Fail("interrupted", "interrupted", kInterrupted);
    CameraFile file;
    std::string error;
    ParseCameraFile(text, &file, &error);
    const std::string shown = DisplayPath(file);
    try {
      camera.session.Erase(shown);
    } catch (const qxkamvio::CameraError& e) {
      Report(EraseFailure(e, shown));
      ++failed;
      continue;
    }
    Emit("erased " + shown, Json{{"type", "erased"}, {"camera", shown}});
  }
  return failed > 0 ? kFailed : kOk;
}

int RmImported(const RmOptions& opt, const Camera& camera) {
  std::string error;
  // Not while an import into the folder is still recording what it saved.
  ImportLock lock;
  if (PathExists(opt.importedDir) && !lock.Take(opt.importedDir, &error)) {
    if (error.empty()) return Fail("interrupted", "interrupted while waiting for the import", kInterrupted);
    return Fail("not-writable", error);
  }
  Ledger ledger;
  if (!ledger.Load(opt.importedDir, &error, false)) return Fail("bad-ledger", error);
  if (ledger.Entries().empty()) {
    return Fail("no-ledger", "nothing was imported into " + opt.importedDir + " (no " + ledger.Path() + ")",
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
    const LedgerEntry* entry = sized ? ledger.FindCamera(shown, size, when.Iso()) : nullptr;
    if (entry == nullptr) {
      // Never imported, or imported as another file than the camera's now.
      bool seen = false;
      for (const LedgerEntry& e : ledger.Entries()) seen = seen || SameCameraPath(e.camera, shown);
      if (seen) keep("camera-file-differs", "the camera's file is not the one imported");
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
  };
  row.usage = [opt](const CLI::App&) -> std::string {
    if (opt->importedDir.empty() && opt->files.empty()) return "rm needs camera files or --imported DIR";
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
