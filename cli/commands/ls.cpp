// SPDX-License-Identifier: MIT
// ls: every file of the card, or one folder's entries; never fewer than the
// camera holds without saying so.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command_table.h"

namespace kamvio::cli {
namespace {

// Lists the whole card or one folder. Both ways begin with a listing of the card, which the folder
// listing takes as input, and both print each file through EmitFile before reporting any gap, so a
// partial list is still shown. The options object is shared by the row's lambdas: usage records
// whether FOLDER was given, and Ls reads that to choose the way.
struct LsOptions {
  std::string folder;
  // Set by usage from the argument count, so an empty FOLDER still counts as given.
  bool folderGiven = false;
  bool details = false;
};

void EmitFolder(const std::string& shown, bool details) {
  char text[64];
  // The same widths as in EmitFile keep folder and file names in one column: 12 for the size, 19
  // for a time such as YYYY-MM-DD hh:mm:ss.
  std::snprintf(text, sizeof text, "%12s  %-19s  ", "-", "-");
  Emit((details ? text : "") + shown + "/", Json{{"type", "folder"}, {"path", shown + "/"}});
}

// One file; with -l its size and capture time (two queries).
void EmitFile(const Camera& camera, const CameraFile& f, bool details) {
  const std::string shown = DisplayPath(f);
  if (!details) {
    Emit(shown, Json{{"type", "file"}, {"path", shown}});
    return;
  }
  uint64_t size = 0;
  Failure ignored;
  // A failed size query does not stop the list: the text shows "?" and the JSON null.
  const bool sized = FileSize(camera, f, &size, &ignored);
  const CaptureTime when = FileCaptureTime(camera, f);
  char text[64];
  // Position 10 of the ISO time is the T between date and time, shown as a blank here; the JSON
  // keeps the T.
  std::snprintf(text, sizeof text, "%12s  %-19s  ", sized ? std::to_string(size).c_str() : "?",
                when.known ? when.Iso().replace(10, 1, " ").c_str() : "-");
  Json o{{"type", "file"}, {"path", shown}};
  o["size"] = sized ? Json(size) : Json(nullptr);
  o["captured"] = when.known ? Json(when.Iso()) : Json(nullptr);
  Emit(text + shown, o);
}

int Ls(const LsOptions& opt, const Camera& camera) {
  const CardListing card = ListCard(camera, true);
  ReportNameSearch(card);
  if (!opt.folderGiven) {
    for (const CameraFile& f : card.files) EmitFile(camera, f, opt.details);
    // Comes after the loop, so the files that were found are printed before the gap is reported.
    if (card.Missing() > 0) return Report(ListingGap(card.Missing(), card.total, "files on the card", &card));
    return kOk;
  }
  std::string folder;
  std::string error;
  if (!ParseCameraFolder(opt.folder, &folder, &error)) return Fail("usage", error, kUsage);
  const std::string shown = DisplayPath(folder);
  FolderContents contents;
  try {
    contents = ListFolderContents(camera, shown, card);
  } catch (const CommandFailure& failure) {
    // ls of a file shows that file, as ls does.
    uint64_t size = 0;
    Failure ignored;
    const CameraFile file = FromListed(shown);
    // The folder listing failed, so the name is tried as a file. The size query serves as the test
    // that it exists. An unreachable camera is not asked again, and the card's root has no file
    // name to try. When the test fails, the first error is thrown on, not the one from the size
    // query.
    if (failure.failure.exit != kUnreachable && !file.name.empty() && FileSize(camera, file, &size, &ignored)) {
      EmitFile(camera, file, opt.details);
      return kOk;
    }
    throw;
  }
  for (const std::string& sub : contents.folders) EmitFolder(sub, opt.details);
  for (const CameraFile& f : contents.files) EmitFile(camera, f, opt.details);
  if (contents.Missing() > 0) {
    return Report(ListingGap(contents.Missing(), contents.total, "entries of " + (shown.empty() ? "/" : shown)));
  }
  return kOk;
}

}  // namespace

CommandRow LsCommand() {
  auto opt = std::make_shared<LsOptions>();
  CommandRow row;
  row.name = "ls";
  row.help = "List every file, or the entries of one FOLDER (subfolders end in /); a FILE shows that file";
  row.options = [opt](CLI::App& c) {
    c.add_option("FOLDER", opt->folder, "Camera folder, e.g. DCIM/100KAMVI");
    c.add_flag("-l,--long", opt->details, "Show sizes and capture dates (two queries per file)");
  };
  // Only the check matters here, so the parsed folder is dropped and Ls parses the text again.
  // This must run before run, which relies on folderGiven.
  row.usage = [opt](const CLI::App& c) -> std::string {
    opt->folderGiven = c.count("FOLDER") > 0;
    std::string folder;
    std::string error;
    if (opt->folderGiven && !ParseCameraFolder(opt->folder, &folder, &error)) return error;
    return "";
  };
  row.run = [opt](Camera* camera) { return Ls(*opt, *camera); };
  row.otherWords = {{"list", "ls"}, {"dir", "ls"}};
  return row;
}

}  // namespace kamvio::cli
