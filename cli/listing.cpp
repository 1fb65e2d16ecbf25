// Listing commands: status, ls, info, counts.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/commands.h"
#include "cli/library.h"
#include "cli/output.h"

namespace kamvio::cli {
namespace {

// One listed entry; files get size and capture time with -l.
void EmitEntry(const std::string& listed, bool isFolder, bool withDetails) {
  // The split form is what the size and time lookups take; the raw listed string serves only for
  // the path shown.
  CameraFile f = SplitListed(listed);
  const std::string shown = DisplayPath(listed);
  if (isFolder) {
    char text[64];
    // Dashes fill the same 12- and 19-character columns that files use, so names line up in a
    // mixed long listing.
    std::snprintf(text, sizeof text, "%12s  %-19s  ", "-", "-");
    Emit((withDetails ? text : "") + shown + "/", Json{{"type", "folder"}, {"path", shown + "/"}});
    return;
  }
  if (!withDetails) {
    Emit(shown, Json{{"type", "file"}, {"path", shown}});
    return;
  }
  int size = 0;
  // A size or time that cannot be read does not drop the entry: the text shows "?" or "-", and the
  // JSON carries null.
  bool sized = FileSize(f, &size);
  CaptureTime when = FileCaptureTime(f);
  char text[64];
  // Replacing the one character at index 10 of the ISO form turns "2024-05-01T12:30:00" into
  // "2024-05-01 12:30:00", exactly the 19 characters of the column. The temporary strings behind
  // both c_str() calls live until snprintf has returned.
  std::snprintf(text, sizeof text, "%12s  %-19s  ", sized ? std::to_string(size).c_str() : "?",
                when.known ? when.Iso().replace(10, 1, " ").c_str() : "-");
  Json o{{"type", "file"}, {"path", shown}};
  o["size"] = sized ? Json(size) : Json(nullptr);
  o["captured"] = when.known ? Json(when.Iso()) : Json(nullptr);
  Emit(text + shown, o);
}

}  // namespace

// Text lines and the JSON object are built side by side and emitted once at the end, so a new fact
// has to be added to both. Model, picture counts and mhbs are optional: when one cannot be read it
// is left out and the command still returns kOk.
int Status(const Options&, const std::string& where) {
  int count = 0;
  ListAllFiles(&count);
  Json o{{"type", "status"}, {"connected", true}, {"camera", where}};
  std::vector<std::string> lines = {"camera: connected (" + where + ")"};
  // The zeroed buffer lets the test below also skip a read that reports success but leaves no
  // text.
  std::vector<char> model(4096, '\0');
  if (KamvioGetProperty("scpn", 1, model.data()) != 0 && model[0] != '\0') {
    lines.push_back(std::string("model: ") + model.data());
    o["model"] = model.data();
  }
  lines.push_back("files: " + std::to_string(count));
  o["files"] = count;
  // UINT_MAX marks a count as not filled in. Only when both still hold it are the counts left out;
  // Counts treats the same state as a failure.
  unsigned taken = UINT_MAX;
  unsigned left = UINT_MAX;
  KamvioPicturesTaken(&taken, &left);
  if (!(taken == UINT_MAX && left == UINT_MAX)) {
    lines.push_back("pictures taken: " + std::to_string(taken));
    lines.push_back("pictures remaining: " + std::to_string(left));
    o["pictures_taken"] = taken;
    o["pictures_remaining"] = left;
  }
  unsigned mhbs = 0;
  // The return value decides, not the number read, so an mhbs of 0 is still shown.
  if (KamvioGetProperty("mhbs", 0, &mhbs) != 0) {
    lines.push_back("mhbs: " + std::to_string(mhbs));
    o["mhbs"] = mhbs;
  }
  EmitLines(lines, o);
  return kOk;
}

int Ls(const Options& opt) {
  // Read up front because both forms need it: without a folder it is the output itself, with one
  // it tells files from subfolders.
  std::vector<std::string> all = ListAllFiles(nullptr);
  if (!opt.folderGiven) {
    for (const std::string& listed : all) EmitEntry(listed, false, opt.lsLong);
    return kOk;
  }
  std::string folder;
  std::string error;
  if (!ParseCameraFolder(opt.lsFolder, &folder, &error)) return Fail("usage", error, kUsage);
  std::vector<std::string> entries;
  Failure failure;
  if (!ListFolder(folder, &entries, &failure)) return Report(failure);
  // A folder listing does not tell files from subfolders; the all-files
  // listing does (it holds files only).
  for (const std::string& listed : entries) {
    // An entry absent from the all-files listing is emitted as a folder, with a trailing slash and
    // no size or time.
    EmitEntry(listed, !CameraHasFile(all, SplitListed(listed)), opt.lsLong);
  }
  return kOk;
}

int Info(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail("usage", error, kUsage);
  // Checking the listing first gives an unknown file its own error. After this point a failed read
  // merely leaves its lines out.
  if (!CameraHasFile(ListAllFiles(nullptr), file)) return Report(NoSuchFile(file));
  const std::string shown = DisplayPath(file);
  Json o{{"type", "info"}, {"path", shown}};
  std::vector<std::string> lines = {"file: " + shown};
  int size = 0;
  if (FileSize(file, &size)) {
    lines.push_back("size: " + std::to_string(size));
    o["size"] = size;
  }
  // The call takes the folder as a mutable char pointer, hence a writable copy. Row bytes and
  // bytes per pixel are received because the signature asks for them, but are not reported.
  std::vector<char> path = Writable(file.folder);
  int height = 0, width = 0, rowBytes = 0, bytesPerPixel = 0, number = 0;
  if (KamvioGetImageInfo(path.data(), file.name.c_str(), &height, &width, &rowBytes, &bytesPerPixel, &number)) {
    lines.push_back("width: " + std::to_string(width));
    lines.push_back("height: " + std::to_string(height));
    lines.push_back("picture number: " + std::to_string(number));
    o["width"] = width;
    o["height"] = height;
    o["number"] = number;
  }
  // Filled afresh, so nothing the previous call may have written into the buffer reaches this one.
  path = Writable(file.folder);
  short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, wd = 0;
  if (KamvioGetFileTimestamp(path.data(), file.name.c_str(), &y, &mo, &d, &h, &mi, &s, &wd)) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    char text[80];
    // Weekday 0 is Sunday and 6 is Saturday; a value outside that range prints "?" instead of
    // indexing past the table.
    std::snprintf(text, sizeof text, "date: %04d-%02d-%02d %02d:%02d:%02d %s", y, mo, d, h, mi, s,
                  wd >= 0 && wd < 7 ? kDays[wd] : "?");
    lines.push_back(text);
    // The buffer can be reused because push_back has already copied the first text into a string.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    o["captured"] = text;
  }
  EmitLines(lines, o);
  return kOk;
}

int Counts() {
  // The starting values double as the failure test below, since the call's own result is not used.
  unsigned taken = UINT_MAX;
  unsigned left = UINT_MAX;
  KamvioPicturesTaken(&taken, &left);
  // On failure the export leaves both counts as they were.
  if (taken == UINT_MAX && left == UINT_MAX) return Fail("counts-failed", "cannot read the picture counts");
  Json o{{"type", "counts"}, {"pictures_taken", taken}, {"pictures_remaining", left}};
  EmitLines({"pictures taken: " + std::to_string(taken), "pictures remaining: " + std::to_string(left)}, o);
  return kOk;
}

}  // namespace kamvio::cli
