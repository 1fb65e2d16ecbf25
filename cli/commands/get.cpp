// SPDX-License-Identifier: MIT
// get: download files by name, one file to standard output (-o -), or
// import the card (--all). The steps are in import.h.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/import/filename_pattern.h"
#include "cli/import/import.h"
#include "cli/import/import_lock.h"
#include "cli/os/interrupt.h"
#include "cli/import/local_files.h"
#include "cli/output/progress.h"

namespace kamvio::cli {
namespace {

struct GetOptions {
  std::vector<std::string> files;
  ImportOptions import;
};

std::string Usage(const GetOptions& opt, const CLI::App& sub) {
  const ImportOptions& o = opt.import;
  // Equal sides are the two wrong cases: --all together with files (true and true), and neither of
  // them (false and false).
  if (o.all == !opt.files.empty()) return "get needs camera files or --all (not both)";
  if (o.newOnly && !o.all) return "--new goes with --all";
  if (!o.backups.empty() && !o.all) return "--backup goes with --all";
  for (const std::string& dir : o.backups) {
    // "-" means standard output for -o, which has no counterpart for a backup.
    if (dir.empty() || dir == "-") return "--backup needs a folder";
  }
  CameraFile file;
  std::string error;
  for (const std::string& text : opt.files) {
    // Parsed here just for the error, so a malformed name is refused before any camera work; Get
    // parses the names again for use.
    if (!ParseCameraFile(text, &file, &error)) return error;
  }
  // Asks whether the option was typed, so an empty pattern is checked too.
  if (sub.count("--filename") > 0) {
    std::string problem = FilenamePatternProblem(o.filename);
    if (!problem.empty()) return problem;
  }
  // Several files on one stream could not be told apart again.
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
    // The whole file is held in memory before the first byte is written, so a failed download
    // leaves standard output empty. The progress display is ended on both paths before anything
    // else is printed.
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
    // The result can be ignored because Usage has already accepted each of these names.
    ParseCameraFile(text, &f, &error);
    wanted.push_back(f);
  }
  // Comes before OpenDestinations, so "-" is not taken for a folder. front() relies on Usage
  // having allowed exactly one file.
  if (o.output == "-") return ToStdout(camera, wanted.front());
  Destinations dests;
  int code = kOk;
  // Done before the card is listed, so an unusable folder is reported without waiting for the
  // listing.
  if (!OpenDestinations(o, &dests, &code)) return code;
  CardListing card;
  if (o.all) {
    if (ProgressOnTerminal()) StepProgress("listing the card", 0, 1);
    card = ListCard(camera, true);
    EndProgress();
    ReportNameSearch(card);
    // With --all the list was empty until here, since Usage refuses files beside it.
    wanted = card.files;
  }
  const std::vector<PlanRow> plan = Plan(camera, o, wanted, dests);
  const Tally tally = Import(camera, o, plan, &dests);
  const bool interrupted = Interrupted();
  // A batch ends with its summary; text gets one for imports and interrupts.
  EmitSummary(tally, interrupted, o.all || interrupted, o.all ? &card : nullptr);
  // The order sets which cause the exit code names: the interrupt first, then a lost camera, then
  // an incomplete listing, then failed files.
  if (interrupted) return kInterrupted;
  if (tally.stopped == "camera-gone") return kUnreachable;
  // Files the listing could not show were not imported, so the import does not count as complete
  // even when each listed file was saved.
  if (o.all && card.Missing() > 0) return Report(ListingGap(card.Missing(), card.total, "files on the card", &card));
  return !tally.stopped.empty() || tally.failed > 0 || !tally.incomplete.empty() ? kFailed : kOk;
}

}  // namespace

CommandRow GetCommand() {
  // Shared by the row's functions, so the fields CLI11 fills while parsing are still there when
  // the command runs.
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
    c.add_option("--backup", o.backups,
                 "With --all: save every file into DIR as well (repeatable), downloaded once; each folder has "
                 "its own ledger, and rm --imported wants a copy in each")
        ->type_name("DIR");
    c.add_flag("--verify", o.verify,
               "Read every saved file back from the disk and compare its checksum with what the camera sent "
               "before recording it");
  };
  row.usage = [opt](const CLI::App& sub) { return Usage(*opt, sub); };
  row.run = [opt](Camera* camera) { return Get(*opt, *camera); };
  row.otherWords = {{"import", "get --all -o DIR"}, {"download", "get FILE... -o DIR"}, {"pull", "get"}};
  return row;
}

}  // namespace kamvio::cli
