// Transfer commands on single files: thumb, put, rm FILE. (get lives in
// import.cpp: one careful path for one file or a whole card.)
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/commands.h"
#include "cli/library.h"
#include "cli/local_files.h"
#include "cli/output.h"
#include "cli/png_writer.h"
#include "cli/progress.h"
#include "cli/result_codes.h"

namespace kamvio::cli {
namespace {

// The library's upload length is a signed 32-bit int.
constexpr size_t kMaxUpload = INT_MAX;

// Both refusals in Thumb end here, the early look and the writer's own, so the user reads the same
// words and hint whichever one found the name taken.
int ExistsLocally(const std::string& path) {
  return Fail("exists", path + " exists; not overwritten", kFailed, "use --force to replace it");
}

}  // namespace

// Checks go from cheap to costly: the argument, then the local disk, then the camera's listing,
// and only then the download. The PNG is written last, so a failed download leaves nothing at the
// output path.
int Thumb(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail("usage", error, kUsage);
  // This look only saves camera work. A file may still appear during the download, so
  // WriteFileSafely is given opt.force too and can answer kExists itself.
  if (!opt.force && PathExists(opt.outFile)) return ExistsLocally(opt.outFile);
  if (!CameraHasFile(ListAllFiles(nullptr), file)) return Report(NoSuchFile(file));
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  Failure failure;
  if (!DownloadThumbnail(file, &pixels, &width, &height, &failure)) return Report(failure);
  // The lambda borrows the pixels and sizes by reference, so it must not be kept beyond this
  // function.
  WriteOutcome outcome = WriteFileSafely(
      opt.outFile,
      [&](std::FILE* out, std::string* err) { return WriteBgrPng(out, width, height, pixels.data(), err); },
      opt.force, &error);
  if (outcome == WriteOutcome::kExists) return ExistsLocally(opt.outFile);
  if (outcome == WriteOutcome::kFailed) return Fail("write-failed", error);
  Emit("saved " + opt.outFile + " (" + std::to_string(width) + "x" + std::to_string(height) + ")",
       Json{{"type", "saved"}, {"camera", DisplayPath(file)}, {"local", opt.outFile}, {"width", width},
            {"height", height}});
  return kOk;
}

// Nothing is sent until the folder, the name, the local file and the camera's listing have all
// passed. After the upload, success is reported only once the camera gives back the expected size.
int Put(const Options& opt) {
  std::string error;
  std::string folder;
  if (!ParseCameraFolder(opt.folder, &folder, &error)) return Fail("usage", error, kUsage);
  std::string name = opt.putName;
  if (name.empty()) {
    // "shots/a.jpg" has its last slash at 5 and gives "a.jpg"; a path without a slash is used
    // whole. One that ends in a slash gives "", which goes to the name check below like any other
    // name.
    size_t cut = opt.local.rfind('/');
    name = cut == std::string::npos ? opt.local : opt.local.substr(cut + 1);
  }
  if (!IsValidCameraName(name, &error)) return Fail("usage", error, kUsage, "choose a name with --name");
  std::vector<uint8_t> data;
  // The limit given here is what lets data.size() be cast to int further down.
  if (!ReadWholeFile(opt.local, kMaxUpload, &data, &error)) return Fail("read-failed", error);
  CameraFile target{folder, name};
  // With --force the card is not listed at all.
  if (!opt.force && CameraHasFile(ListAllFiles(nullptr), target)) {
    return Fail("exists", DisplayPath(target) + " exists on the camera; not overwritten", kFailed,
                "use --force to replace it");
  }
  // The export takes writable text and changes it, so it gets copies; folder and name stay as they
  // were.
  std::vector<char> path = Writable(folder);
  std::vector<char> camName = Writable(name);
  // Read this before the upload starts: FailureSince needs the error state from before the call to
  // compare with.
  int before = KamvioGetLastError();
  ProgressCallback progress = BeginProgress(DisplayPath(target));
  int result = KamvioStoreFile(path.data(), camName.data(), data.data(), static_cast<int>(data.size()), progress);
  EndProgress();
  // The export upper-cased the copies: they now name the file as stored.
  CameraFile stored{folder, camName.data()};
  // stored.folder was copied from the untouched folder, so it is upper-cased here to match. The
  // unsigned char cast matters because toupper is undefined for negative values other than EOF.
  for (char& c : stored.folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Here 0 is failure and 1 is success; another value is passed on as the camera's code.
  // KamvioEraseFile below uses 0 for success, so the two tests can't be swapped.
  if (result == 0) return Report(FailureSince(before, DisplayPath(stored), "upload-failed", "the upload failed"));
  if (result != 1) return Report(CameraFailure(DisplayPath(stored), result));
  // The upload's result cannot tell that the camera kept the file; ask.
  int size = -1;
  if (!FileSize(stored, &size) || size != static_cast<int>(data.size())) {
    return Report(FailureSince(before, DisplayPath(stored), "not-kept", "the camera did not keep the file"));
  }
  Emit("stored " + DisplayPath(stored),
       Json{{"type", "stored"}, {"camera", DisplayPath(stored)}, {"size", data.size()}});
  return kOk;
}

// The listing is asked first so that a missing file is reported as such, before any erase is
// tried.
int Rm(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail("usage", error, kUsage);
  if (!CameraHasFile(ListAllFiles(nullptr), file)) return Report(NoSuchFile(file));
  std::vector<char> path = Writable(file.folder);
  int result = KamvioEraseFile(path.data(), file.name.c_str());
  if (result == 0) {
    Emit("erased " + DisplayPath(file), Json{{"type", "erased"}, {"camera", DisplayPath(file)}});
    return kOk;
  }
  return Report(CameraFailure(DisplayPath(file), result));
}

}  // namespace kamvio::cli
