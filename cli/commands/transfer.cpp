// SPDX-License-Identifier: MIT
// Single-file transfers: thumb and put.
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/import/local_files.h"
#include "cli/output/png_writer.h"
#include "cli/output/progress.h"

namespace kamvio::cli {
namespace {

// Serves both checks in Thumb: the one before the transfer and the one made when the file is
// written.
int ExistsLocally(const std::string& path) {
  return Fail("exists", path + " exists; not overwritten", kFailed, "use --force to replace it");
}

struct ThumbOptions {
  std::string file;
  std::string output;
  bool force = false;
};

int Thumb(const ThumbOptions& opt, const Camera& camera) {
  CameraFile file;
  std::string error;
  // The result is not tested: this relies on the row's usage callback having accepted the same
  // text.
  ParseCameraFile(opt.file, &file, &error);
  const bool toStdout = opt.output == "-";
  // Checked before the camera is asked, so a refusal costs no transfer. "-" is not a path and
  // skips the check.
  if (!toStdout && !opt.force && PathExists(opt.output)) return ExistsLocally(opt.output);
  const std::string shown = DisplayPath(file);
  qxkamvio::Thumbnail thumb;
  try {
    thumb = camera.session.GetThumbnail(shown, FileProgress(shown + " (thumbnail)"));
    // Progress is ended on success and on failure alike, before any message is printed.
    EndProgress();
  } catch (const qxkamvio::CameraError& e) {
    EndProgress();
    return Report(FromCameraError(e, shown, "thumbnail-failed", "cannot read the thumbnail"));
  }
  // One writer for both destinations. It holds thumb by reference, so it may only run inside this
  // function and after the thumbnail has been read.
  auto fill = [&](std::FILE* out, std::string* err) {
    return WriteRgbPng(out, thumb.width, thumb.height, thumb.rgb.data(), err);
  };
  if (toStdout) {
    // Text still buffered goes out ahead of the image. The second flush below matters because a
    // write error may only show once the buffer is emptied. Success returns without Emit, so no
    // "saved" line follows the PNG.
    std::fflush(stdout);
    if (!fill(stdout, &error) || std::fflush(stdout) != 0) return Fail("write-failed", "standard output: " + error);
    return kOk;
  }
  WriteOutcome outcome = WriteFileSafely(opt.output, fill, opt.force, &error);
  // The file can appear between the first check and this write, so the same refusal is needed
  // again.
  if (outcome == WriteOutcome::kExists) return ExistsLocally(opt.output);
  if (outcome == WriteOutcome::kFailed) return Fail("write-failed", error);
  Emit("saved " + opt.output + " (" + std::to_string(thumb.width) + "x" + std::to_string(thumb.height) + ")",
       Json{{"type", "saved"}, {"camera", shown}, {"local", opt.output}, {"width", thumb.width},
            {"height", thumb.height}});
  return kOk;
}

struct PutOptions {
  std::string local;
  std::string folder;
  std::string name;
  bool force = false;
};

// The library's upload length is a signed 32-bit int.
constexpr size_t kMaxUpload = INT_MAX;

// Checks the name, reads the local file and looks for an existing camera file before it uploads,
// so each of these refusals leaves the camera as it was. Afterwards it asks the camera for the
// stored size.
int Put(const PutOptions& opt, const Camera& camera) {
  std::string error;
  std::string folder;
  ParseCameraFolder(opt.folder, &folder, &error);
  std::string name = opt.name;
  if (name.empty()) {
    // "a/b/IMG.JPG" has its last slash at 3, so the name starts at 4: "IMG.JPG". Without a slash
    // the whole text is the name; "dir/" gives an empty one, which goes to the name check below.
    size_t cut = opt.local.rfind('/');
    name = cut == std::string::npos ? opt.local : opt.local.substr(cut + 1);
  }
  if (!IsValidCameraName(name, &error)) return Fail("usage", error, kUsage, "choose a name with --name");
  std::vector<uint8_t> data;
  // The cap is passed to the reader so that the data's length fits the int the upload takes.
  if (!ReadWholeFile(opt.local, kMaxUpload, &data, &error)) return Fail("read-failed", error);
  const CameraFile target{folder, name};
  const std::string shown = DisplayPath(target);
  uint64_t existing = 0;
  Failure ignored;
  // The size found is not used: getting one at all shows that the name is taken. --force skips the
  // query.
  if (!opt.force && FileSize(camera, target, &existing, &ignored)) {
    return Fail("exists", shown + " exists on the camera; not overwritten", kFailed, "use --force to replace it");
  }
  std::string stored;
  try {
    // Later steps use the returned path, not the requested one, since the name may be stored
    // differently (upper-cased).
    stored = camera.session.Upload(DisplayPath(folder), name, data, FileProgress(shown), true);
    EndProgress();
  } catch (const qxkamvio::CameraError& e) {
    EndProgress();
    return Report(FromCameraError(e, shown, "upload-failed", "the upload failed"));
  } catch (const std::invalid_argument& e) {
    EndProgress();
    return Fail("usage", e.what(), kUsage);
  }
  // The upload's result cannot tell that the camera kept the file; ask.
  uint64_t size = 0;
  Failure failure;
  // Both a missing answer and a different size count as not kept: 5000 bytes sent and 4096 found
  // is a failure.
  if (!FileSize(camera, FromListed(stored), &size, &failure) || size != data.size()) {
    return Fail("not-kept", stored + ": the camera did not keep the file");
  }
  Emit("stored " + stored, Json{{"type", "stored"}, {"camera", stored}, {"size", data.size()}});
  return kOk;
}

}  // namespace

CommandRow ThumbCommand() {
  // The lambdas share this object through their copies of the pointer, so it outlives this
  // function, and run reads the values that option parsing wrote into it.
  auto opt = std::make_shared<ThumbOptions>();
  CommandRow row;
  row.name = "thumb";
  row.help = "Save the thumbnail of FILE as a PNG image (-o - writes it to standard output)";
  row.options = [opt](CLI::App& c) {
    c.add_option("FILE", opt->file, "Camera file")->required();
    c.add_option("-o,--output", opt->output, "PNG file to write, or - for standard output")
        ->required()
        ->type_name("PATH");
    c.add_flag("-f,--force", opt->force, "Replace an existing PNG file");
  };
  row.usage = [opt](const CLI::App&) {
    CameraFile f;
    std::string error;
    // An empty string means the argument is fine; otherwise the parser's error text is returned.
    return ParseCameraFile(opt->file, &f, &error) ? "" : error;
  };
  row.run = [opt](Camera* camera) { return Thumb(*opt, *camera); };
  return row;
}

CommandRow PutCommand() {
  auto opt = std::make_shared<PutOptions>();
  CommandRow row;
  row.name = "put";
  row.help = "Upload LOCAL into camera FOLDER (names are upper-cased)";
  row.options = [opt](CLI::App& c) {
    c.add_option("LOCAL", opt->local, "Local file")->required()->type_name("PATH");
    c.add_option("FOLDER", opt->folder, "Camera folder")->required();
    c.add_option("-n,--name", opt->name, "Name on the camera (default: the local name)");
    c.add_flag("-f,--force", opt->force, "Replace a file of that name on the camera");
  };
  // Only the folder is checked here. The name is checked in Put, once its default has been taken
  // from the local path.
  row.usage = [opt](const CLI::App&) {
    std::string folder;
    std::string error;
    return ParseCameraFolder(opt->folder, &folder, &error) ? "" : error;
  };
  row.run = [opt](Camera* camera) { return Put(*opt, *camera); };
  row.otherWords = {{"upload", "put"}};
  return row;
}

}  // namespace kamvio::cli
