// sheet: a contact sheet of the card (or of one folder) as a PNG image or a
// self-contained HTML page, chosen by the output's extension.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/contact_sheet.h"
#include "cli/interrupt.h"
#include "cli/local_files.h"
#include "cli/progress.h"

namespace kamvio::cli {
namespace {

enum class SheetFormat { kNone, kPng, kHtml };

SheetFormat FormatOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return SheetFormat::kNone;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return SheetFormat::kPng;
  if (ext == "html" || ext == "htm") return SheetFormat::kHtml;
  return SheetFormat::kNone;
}

struct SheetOptions {
  std::string folder;
  bool folderGiven = false;
  std::string output;
  bool force = false;
};

int Sheet(const SheetOptions& opt, const Camera& camera) {
  if (!opt.force && PathExists(opt.output)) {
    return Fail("exists", opt.output + " exists; not overwritten", kFailed, "use --force to replace it");
  }
  const CardListing card = ListCard(camera, true);
  ReportNameSearch(card);
  std::vector<CameraFile> files = card.files;
  int missing = card.Missing();
  int count = card.total;  // the camera's own count
  std::string title = "Whole card";
  std::string where = "on the card";
  std::string gapWhat = "files on the card";
  if (opt.folderGiven) {
    std::string folder;
    std::string error;
    if (!ParseCameraFolder(opt.folder, &folder, &error)) return Fail("usage", error, kUsage);
    const std::string shown = DisplayPath(folder);
    const FolderContents contents = ListFolderContents(camera, shown, card);
    files = contents.files;
    missing = contents.Missing();
    count = contents.total;
    title = shown.empty() ? "/" : shown;
    where = "in " + title;
    gapWhat = "entries of " + title;
  }
  if (files.empty()) {
    if (missing > 0) return Report(ListingGap(missing, count, gapWhat));
    return Fail("empty", "no files " + where + ": nothing to put on a sheet", kFailed,
                opt.folderGiven ? "name a folder that holds pictures (kamvio ls shows them)"
                                : "take a picture or copy some onto the card first");
  }

  std::vector<std::string> paths;
  for (const CameraFile& f : files) paths.push_back(DisplayPath(f));
  const int total = static_cast<int>(paths.size());
  int failed = 0;
  std::vector<SheetCell> cells;
  try {
    cells = FetchThumbnails(
        camera.session, paths, [&](int done) { StepProgress("thumbnails", done, total); }, [] { return Interrupted(); },
        &failed);
  } catch (const qxkamvio::CameraError&) {
    EndProgress();
    return Report(NoAnswer("thumbnails", camera.where));
  }
  // Capture times: two more queries a file, after the thumbnails.
  for (size_t i = 0; i < cells.size() && !Interrupted(); ++i) {
    StepProgress("capture times", static_cast<int>(i) + 1, total);
    const CaptureTime when = FileCaptureTime(camera, files[i]);
    if (when.known) cells[i].captured = when.Iso().replace(10, 1, " ");
  }
  EndProgress();
  if (Interrupted()) return Fail("interrupted", "interrupted; no sheet written", kInterrupted);

  const bool png = FormatOf(opt.output) == SheetFormat::kPng;
  // A sheet of part of the card says so in its title.
  title += missing > 0 ? " - " + std::to_string(total) + " of " + std::to_string(count) + " files (" +
                             std::to_string(missing) + " could not be listed)"
                       : " - " + std::to_string(total) + (total == 1 ? " file" : " files");
  std::string error;
  auto fill = [&](std::FILE* out, std::string* err) {
    if (png) return WriteSheetPng(out, title, cells, err);
    const std::string html = SheetHtml(title, cells);
    if (std::fwrite(html.data(), 1, html.size(), out) != html.size()) {
      *err = "cannot write the page";
      return false;
    }
    return true;
  };
  const WriteOutcome outcome = WriteFileSafely(opt.output, fill, opt.force, &error);
  if (outcome == WriteOutcome::kExists) {
    return Fail("exists", opt.output + " exists; not overwritten", kFailed, "use --force to replace it");
  }
  if (outcome == WriteOutcome::kFailed) return Fail("write-failed", error);
  const SheetSize size = SheetGeometry(total);
  Emit("saved " + opt.output + " (" + std::to_string(total) + " thumbnails, " + std::to_string(size.columns) + "x" +
           std::to_string(size.rows) + ")",
       Json{{"type", "saved"}, {"local", opt.output}, {"thumbnails", total}, {"failed", failed},
            {"columns", size.columns}, {"rows", size.rows}});
  if (failed > 0) {
    return Fail("thumbnail-failed",
                std::to_string(failed) + " of " + std::to_string(total) +
                    " thumbnails could not be read; the sheet shows them as grey boxes");
  }
  if (missing > 0) return Report(ListingGap(missing, count, gapWhat));
  return kOk;
}

}  // namespace

CommandRow SheetCommand() {
  auto opt = std::make_shared<SheetOptions>();
  CommandRow row;
  row.name = "sheet";
  row.help = "Draw a contact sheet of the card or of FOLDER: thumbnails with names and capture times, as -o PNG or HTML";
  row.options = [opt](CLI::App& c) {
    c.add_option("FOLDER", opt->folder, "Camera folder, e.g. DCIM/100KAMVI (default: the whole card)");
    c.add_option("-o,--output", opt->output, "sheet.png (an image) or sheet.html (one page, thumbnails inside)")
        ->required()
        ->type_name("PATH");
    c.add_flag("-f,--force", opt->force, "Replace an existing sheet");
  };
  row.usage = [opt](const CLI::App& c) -> std::string {
    opt->folderGiven = c.count("FOLDER") > 0;
    std::string folder;
    std::string error;
    if (opt->folderGiven && !ParseCameraFolder(opt->folder, &folder, &error)) return error;
    const SheetFormat format = FormatOf(opt->output);
    if (format == SheetFormat::kNone) return "the sheet's name must end in .png or .html: " + opt->output;
    if (format == SheetFormat::kPng && !SheetPngAvailable()) {
      return "this kamvio was built without cairo and draws HTML sheets only: use -o NAME.html";
    }
    return "";
  };
  row.run = [opt](Camera* camera) { return Sheet(*opt, *camera); };
  return row;
}

}  // namespace kamvio::cli
