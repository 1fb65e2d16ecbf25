// SPDX-License-Identifier: MIT
// sheet: a contact sheet of the card (or of one folder) as a PNG image or a
// self-contained HTML page, chosen by the output's extension.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/sheet/contact_sheet.h"
#include "cli/os/interrupt.h"
#include "cli/import/local_files.h"
#include "cli/output/progress.h"

namespace kamvio::cli {
namespace {

// Puts the thumbnails of the card, or of one folder, on one sheet or on numbered pages. Usage
// settles the name, the page pattern and the format; Sheet then lists the files, looks for sheets
// already there, fetches all thumbnails and then the picture tags, and only after that writes page
// by page. Files, paths and cells run in parallel, so one index means the same picture in all
// three. Pages are written even when thumbnails failed or files could not be listed, and that is
// reported at the end.
enum class SheetFormat { kNone, kPng, kHtml };

// Takes what follows the last dot, in any case: "a.HTM" is HTML. A slash after that dot means it
// belongs to a folder, so "out.d/sheet" has no format.
SheetFormat FormatOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return SheetFormat::kNone;
  std::string ext = path.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return SheetFormat::kPng;
  if (ext == "html" || ext == "htm") return SheetFormat::kHtml;
  return SheetFormat::kNone;
}

constexpr int kDefaultPerPage = 120;  // 6 x 20: a page of about 1,100 x 3,600 pixels

// Used to count names without regard to case, so img_1.jpg and IMG_1.JPG are the same name.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct SheetOptions {
  // 0 means not given; the option itself accepts 1 and up.
  int perPage = 0;
  std::string folder;
  bool folderGiven = false;
  std::string output;
  bool force = false;
};

// The page-number part of a sheet's name: "%d" or "%0Nd" (N 1-9), at most
// once; npos when there is none. Anything else with '%' is refused in usage.
size_t PageNumberAt(const std::string& path, size_t* length) {
  const size_t at = path.find('%');
  if (at == std::string::npos) return at;
  size_t end = at + 1;
  // Skips the zero and one digit from 1 to 9. "%12d" and "%00d" are not skipped, so they fail the
  // test for 'd' below.
  if (end < path.size() && path[end] == '0' && end + 1 < path.size() && path[end + 1] >= '1' &&
      path[end + 1] <= '9') {
    end += 2;
  }
  // npos - 1 marks a '%' that is no valid page number, or a second '%', as distinct from npos for
  // none at all. *length is set only for a valid one: 2 for "%d", 4 for "%03d".
  if (end >= path.size() || path[end] != 'd' || path.find('%', end) != std::string::npos) return std::string::npos - 1;
  *length = end + 1 - at;
  return at;
}

// The pattern must hold a valid page number. For "sheet-%03d.png" and page 7, the number starts at
// 6 with length 4, the width is the digit at 8, and the result is "sheet-007.png". A number wider
// than asked is not cut: page 1234 gives "sheet-1234.png".
std::string PageName(const std::string& pattern, int page) {
  size_t length = 0;
  const size_t at = PageNumberAt(pattern, &length);
  const int width = length == 4 ? pattern[at + 2] - '0' : 0;
  std::string number = std::to_string(page);
  if (static_cast<int>(number.size()) < width) number.insert(0, static_cast<size_t>(width) - number.size(), '0');
  return pattern.substr(0, at) + number + pattern.substr(at + length);
}

int Sheet(const SheetOptions& opt, const Camera& camera) {
  size_t patternLength = 0;
  // Usage has refused the npos - 1 case, so anything but npos is a real pattern here.
  const bool paged = PageNumberAt(opt.output, &patternLength) != std::string::npos;
  // Checked before the camera is queried, to save a long fetch. Numbered names have to wait until
  // the count of pages is known.
  if (!paged && !opt.force && PathExists(opt.output)) {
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
    // The gap comes first: while files are unlisted, it cannot be said that there are none.
    if (missing > 0) return Report(ListingGap(missing, count, gapWhat, &card));
    return Fail("empty", "no files " + where + ": nothing to put on a sheet", kFailed,
                opt.folderGiven ? "name a folder that holds pictures (kamvio ls shows them)"
                                : "take a picture or copy some onto the card first");
  }
  const int total = static_cast<int>(files.size());
  // Without a page number everything goes on one page. total is above 0 here because the empty
  // case has returned, so the division below cannot be by zero.
  const int perPage = paged ? (opt.perPage > 0 ? opt.perPage : kDefaultPerPage) : total;
  // Rounds up: 250 files at 120 a page give (250 + 119) / 120 = 3 pages.
  const int pages = (total + perPage - 1) / perPage;
  if (paged && !opt.force) {
    // Every page name is tested before the first thumbnail is fetched, so a sheet already there
    // stops the command before any page is written.
    for (int page = 1; page <= pages; ++page) {
      if (PathExists(PageName(opt.output, page))) {
        return Fail("exists", PageName(opt.output, page) + " exists; not overwritten", kFailed,
                    "use --force to replace it");
      }
    }
  }

  std::vector<std::string> paths;
  std::map<std::string, int> names;  // how often each name is on the sheet
  for (const CameraFile& f : files) {
    paths.push_back(DisplayPath(f));
    ++names[Upper(f.name)];
  }
  int failed = 0;
  std::vector<SheetCell> cells;
  try {
    // The steps below pair cells[i] with files[i] and paths[i], so the cells must keep the order
    // of paths. failed counts thumbnails that could not be read, while a CameraError that gets out
    // of here ends the command.
    cells = FetchThumbnails(
        camera.session, paths, [&](int done) { StepProgress("thumbnails", done, total); }, [] { return Interrupted(); },
        &failed);
  } catch (const qxkamvio::CameraError&) {
    EndProgress();
    return Report(NoAnswer("thumbnails", camera.where));
  }
  // The picture's size and capture time: the tags of each file, after the
  // thumbnails. A name that is in several folders shows its folder.
  for (size_t i = 0; i < cells.size() && !Interrupted(); ++i) {
    StepProgress("picture tags", static_cast<int>(i) + 1, total);
    const CameraFile& f = files[i];
    // With IMG_0001.JPG in two folders, each cell shows the last part of its folder too, as in
    // 100KAMVI/IMG_0001.JPG. A file in the root has no folder part and keeps its plain name.
    if (names[Upper(f.name)] > 1) {
      const std::vector<std::string> parts = FolderComponents(f.folder);
      if (!parts.empty()) cells[i].name = parts.back() + "/" + f.name;
    }
    CaptureTime when;
    try {
      const qxkamvio::FileInfo info = camera.session.Info(paths[i]);
      // A width or height of 0 is not taken over, so the cell keeps the shape it had.
      if (info.isImage && info.width > 0 && info.height > 0) {
        cells[i].pictureWidth = info.width;
        cells[i].pictureHeight = info.height;
      }
      when = FromTimestamp(info.captured);
    } catch (const std::exception&) {
      when = FileCaptureTime(camera, f);  // no tags: the thumbnail's own shape
    }
    if (when.known) cells[i].captured = when.Iso().replace(10, 1, " ");
  }
  EndProgress();
  // Tested before any page is written, since an interrupt may have left cells or tags incomplete.
  if (Interrupted()) return Fail("interrupted", "interrupted; no sheet written", kInterrupted);

  // Usage has refused other endings, so what is not PNG is HTML.
  const bool png = FormatOf(opt.output) == SheetFormat::kPng;
  // A sheet of part of the card says so in its title.
  title += missing > 0 ? " - " + std::to_string(total) + " of " + std::to_string(count) + " files (" +
                             std::to_string(missing) + " could not be listed)"
                       : " - " + std::to_string(total) + (total == 1 ? " file" : " files");
  for (int page = 1; page <= pages && !Interrupted(); ++page) {
    const std::string name = paged ? PageName(opt.output, page) : opt.output;
    // Page 3 of 250 files at 120 a page takes 240 up to, but not including, 250; min keeps the
    // last page from running past the end.
    const std::vector<SheetCell> part(cells.begin() + (page - 1) * perPage,
                                      cells.begin() + std::min(total, page * perPage));
    const std::string heading = pages > 1 ? title + " - page " + std::to_string(page) + " of " +
                                                std::to_string(pages)
                                          : title;
    std::string error;
    // Writes one page to the open file it is given; false, with *err set, tells the caller that
    // the page is not complete.
    auto fill = [&](std::FILE* out, std::string* err) {
      if (png) {
        // Encoding a large sheet takes seconds: say how far it is.
        return WriteSheetPng(out, heading, part, err, [&](uint64_t bytes) {
          // The shift by 20 gives whole units of 1048576 bytes, so 5500000 bytes show as 5.
          ActivityProgress("encoding " + name + ", " + std::to_string(bytes >> 20) + " MB");
        });
      }
      const std::string html = SheetHtml(heading, part);
      if (std::fwrite(html.data(), 1, html.size(), out) != html.size()) {
        *err = "cannot write the page";
        return false;
      }
      return true;
    };
    if (png) ActivityProgress("drawing " + name);
    const WriteOutcome outcome = WriteFileSafely(name, fill, opt.force, &error);
    EndProgress();
    // Still possible after the checks above, as a file of that name may have appeared during the
    // fetch.
    if (outcome == WriteOutcome::kExists) {
      return Fail("exists", name + " exists; not overwritten", kFailed, "use --force to replace it");
    }
    if (outcome == WriteOutcome::kFailed) return Fail("write-failed", error);
    const int shown = static_cast<int>(part.size());
    // Laid out again only to learn the columns and rows for the report.
    const SheetSize size = LayOut(part).size;
    // failed covers the whole run, while thumbnails counts this page alone.
    Json o{{"type", "saved"}, {"local", name}, {"thumbnails", shown}, {"failed", failed},
           {"columns", size.columns}, {"rows", size.rows}};
    if (paged) {
      o["page"] = page;
      o["pages"] = pages;
    }
    Emit("saved " + name + " (" + std::to_string(shown) + " thumbnails, " + std::to_string(size.columns) + "x" +
             std::to_string(size.rows) + (paged ? ", page " + std::to_string(page) + " of " + std::to_string(pages)
                                               : std::string()) +
             ")",
         o);
  }
  // Only the first that applies is reported: an interrupt, then failed thumbnails, then files that
  // could not be listed.
  if (Interrupted()) return Fail("interrupted", "interrupted; the pages saved so far are kept", kInterrupted);
  if (failed > 0) {
    return Fail("thumbnail-failed",
                std::to_string(failed) + " of " + std::to_string(total) +
                    " thumbnails could not be read; the sheet shows them as grey boxes");
  }
  if (missing > 0) return Report(ListingGap(missing, count, gapWhat, &card));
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
    c.add_option("-o,--output", opt->output,
                 "sheet.png (an image) or sheet.html (one page, thumbnails inside); a page number in the name "
                 "(sheet-%03d.png) makes pages of --per-page thumbnails")
        ->required()
        ->type_name("PATH");
    c.add_option("--per-page", opt->perPage,
                 "Thumbnails per page, with a page number in -o (default " + std::to_string(kDefaultPerPage) + ")")
        ->check(CLI::Range(1, 100000))
        ->type_name("N");
    c.add_flag("-f,--force", opt->force, "Replace an existing sheet");
  };
  // Also records folderGiven for Sheet, so it must run first. The malformed page number is tested
  // before --per-page, whose test looks only for npos and would let npos - 1 through.
  row.usage = [opt](const CLI::App& c) -> std::string {
    opt->folderGiven = c.count("FOLDER") > 0;
    std::string folder;
    std::string error;
    if (opt->folderGiven && !ParseCameraFolder(opt->folder, &folder, &error)) return error;
    size_t length = 0;
    const size_t page = PageNumberAt(opt->output, &length);
    if (page == std::string::npos - 1) {
      return "the only % in a sheet's name is its page number, %d or %03d: " + opt->output;
    }
    if (c.count("--per-page") > 0 && page == std::string::npos) {
      return "--per-page makes pages: give -o a page number, e.g. sheet-%03d.png";
    }
    const SheetFormat format = FormatOf(opt->output);
    if (format == SheetFormat::kNone) return "the sheet's name must end in .png or .html: " + opt->output;
    // Refused here so that a build that cannot draw PNG says so before anything is fetched.
    if (format == SheetFormat::kPng && !SheetPngAvailable()) {
      return "this kamvio was built without cairo and draws HTML sheets only: use -o NAME.html";
    }
    return "";
  };
  row.run = [opt](Camera* camera) { return Sheet(*opt, *camera); };
  return row;
}

}  // namespace kamvio::cli
