// get: download files by name, one file to standard output (-o -), or
// import the card (--all). The steps are in import.h.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/filename_pattern.h"
#include "cli/import.h"
#include "cli/import_lock.h"
#include "cli/interrupt.h"
#include "cli/local_files.h"
#include "cli/progress.h"

namespace kamvio::cli {
namespace {

struct GetOptions {
  std::vector<std::string> files;
  ImportOptions import;
};

std::string Usage(const GetOptions& opt, const CLI::App& sub) {
  const ImportOptions& o = opt.import;
  if (o.all == !opt.files.empty()) return "get needs camera files or --all (not both)";
  if (o.newOnly && !o.all) return "--new goes with --all";
  CameraFile file;
  std::string error;
  for (const std::string& text : opt.files) {
    if (!ParseCameraFile(text, &file, &error)) return error;
  }
  if (sub.count("--filename") > 0) {
    std::string problem = FilenamePatternProblem(o.filename);
    if (!problem.empty()) return problem;
  }
  if (o.output == "-" && (o.all || opt.files.size() != 1)) return "-o - writes one file to standard output";
  if (o.output == "-" && !o.filename.empty()) return "-o - writes to standard output: no --filename";
  return "";
}

// get FILE -o -: the bytes alone on standard output, for pipes.
int ToStdout(const Camera& camera, const CameraFile& file) {
  const std::string shown = DisplayPath(file);
  std::vector<uint8_t> data;
  try {
    InFlight inFlight(shown);
    data = camera.session.Download(shown, FileProgress(shown));
    EndProgress();
  } catch (const qxkamvio::CameraError& e) {
    EndProgress();
    return Report(FromCameraError(e, shown, "download-failed", "the download failed"));
  }
  if (!platform::WriteStdout(data.data(), data.size())) return Fail("write-failed", "cannot write to standard output");
  return kOk;
}

int Get(GetOptions& opt, const Camera& camera) {
  ImportOptions& o = opt.import;
  std::vector<CameraFile> wanted;
  for (const std::string& text : opt.files) {
    CameraFile f;
    std::string error;
    ParseCameraFile(text, &f, &error);
    wanted.push_back(f);
  }
  if (o.output == "-") return ToStdout(camera, wanted.front());
  std::string error;
  if (!MakeFolders(o.output, &error)) return Fail("not-writable", error);
  // The ledger has one writer: the import that holds the folder's lock.
  ImportLock lock;
  if (o.all && !lock.Take(o.output, &error)) {
    if (error.empty()) return Fail("interrupted", "interrupted while waiting for the other import", kInterrupted);
    // A folder nobody can write into needs no lock: the batch stops at its
    // first file, saying why.
    if (platform::LastWriteError() != WriteError::kNotWritable) return Fail("not-writable", error);
  }
  Ledger ledger;
  if (!ledger.Load(o.output, &error, o.all)) return Fail("bad-ledger", error);
  if (ledger.TornBytes() > 0) {
    Detail("the import ledger's last line was cut short by an earlier run that stopped mid-write (" +
           std::to_string(ledger.TornBytes()) + " bytes); it was dropped and its file is checked again");
  }
  CardListing card;
  if (o.all) {
    if (ProgressOnTerminal()) StepProgress("listing the card", 0, 1);
    card = ListCard(camera, true);
    EndProgress();
    ReportNameSearch(card);
    wanted = card.files;
  }
  const std::vector<PlannedFile> plan = Plan(camera, o, wanted, &ledger);
  const Tally tally = Import(camera, o, plan, &ledger);
  const bool interrupted = Interrupted();
  // A batch ends with its summary; text gets one for imports and interrupts.
  EmitSummary(tally, interrupted, o.all || interrupted, o.all ? &card : nullptr);
  if (interrupted) return kInterrupted;
  if (tally.stopped == "camera-gone") return kUnreachable;
  if (o.all && card.Missing() > 0) return Report(ListingGap(card.Missing(), card.total, "files on the card", &card));
  return !tally.stopped.empty() || tally.failed > 0 ? kFailed : kOk;
}

}  // namespace

CommandRow GetCommand() {
  auto opt = std::make_shared<GetOptions>();
  CommandRow row;
  row.name = "get";
  row.help = "Download files, or import the card with --all";
  row.options = [opt](CLI::App& c) {
    ImportOptions& o = opt->import;
    c.add_option("FILE", opt->files, "Camera files");
    c.add_flag("-a,--all", o.all,
               "Import every file, keeping folders: files already there (same size and capture time) are "
               "skipped, a different file under a taken name is saved as NAME~1.EXT; recorded in "
               "DIR/.kamvio/imported.jsonl; one import per folder at a time");
    c.add_flag("--new", o.newOnly, "With --all: only files the import ledger has not seen");
    c.add_option("-o,--output", o.output, "Folder to save into (default: current folder); - writes one file "
                                          "to standard output")
        ->type_name("PATH");
    c.add_option("--filename", o.filename,
                 "Local name pattern under the output folder: %Y %m %d %H %M %S (capture time), %f name, %C "
                 "extension, %F camera folder, %n counter, %%; '/' makes folders");
    c.add_flag("-f,--force", o.force, "Replace existing local files");
  };
  row.usage = [opt](const CLI::App& sub) { return Usage(*opt, sub); };
  row.run = [opt](Camera* camera) { return Get(*opt, *camera); };
  row.otherWords = {{"import", "get --all -o DIR"}, {"download", "get FILE... -o DIR"}, {"pull", "get"}};
  return row;
}

}  // namespace kamvio::cli
