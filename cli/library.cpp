// Helpers over the C exports (see library.h).
#include "cli/library.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QxKamvio.h"
#include "cli/progress.h"

namespace kamvio::cli {
namespace {

// The library can list at most 4,437 files of at most 31 + 15 characters
// and a NUL each, and a folder at most 255 entries: these always suffice.
constexpr int kAllFilesBuffer = 256 * 1024;
constexpr int kFolderBuffer = 64 * 1024;
// Thumbnails are small; a larger claim is a confused camera.
constexpr int kMaxThumbnailSide = 4096;
// A file the size query cannot report starts with this guess.
constexpr int kFirstGuess = 64 * 1024;

// Walks a listing buffer: consecutive NUL-terminated strings, at most
// `count`, ending at the first empty one (the buffer is zeroed first, and
// the library writes nothing after its last string).
std::vector<std::string> Walk(const std::vector<char>& buffer, int count) {
  std::vector<std::string> out;
  size_t offset = 0;
  for (int i = 0; i < count && offset < buffer.size(); ++i) {
    size_t len = strnlen(buffer.data() + offset, buffer.size() - offset);
    if (len == 0 || offset + len == buffer.size()) break;
    out.emplace_back(buffer.data() + offset, len);
    offset += len + 1;
  }
  return out;
}

}  // namespace

std::vector<char> Writable(const std::string& text, size_t room) {
  std::vector<char> out(std::max(room, text.size() + 1), '\0');
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::string CameraCodeSince(int before) {
  int now = KamvioGetLastError();
  if (now == 0 || now == before) return "";
  char text[64];
  std::snprintf(text, sizeof text, " (camera code 0x%04X)", static_cast<unsigned>(now) & 0xFFFFu);
  return text;
}

std::vector<std::string> ListAllFiles(int* cameraCount) {
  std::vector<char> buffer(kAllFilesBuffer, '\0');
  int count = 0;
  KamvioGetImageList(&count, buffer.data(), kAllFilesBuffer);
  if (cameraCount != nullptr) *cameraCount = count;
  return Walk(buffer, count);
}

bool ListFolder(const std::string& folder, std::vector<std::string>* entries, std::string* error) {
  std::vector<char> path = Writable(folder);
  std::vector<char> buffer(kFolderBuffer, '\0');
  int count = 0;
  int before = KamvioGetLastError();
  KamvioGetFileList(path.data(), &count, buffer.data(), kFolderBuffer);
  std::string code = CameraCodeSince(before);
  if (count == 0 && !code.empty()) {
    *error = "cannot list folder '" + DisplayPath(folder) + "'" + code;
    return false;
  }
  *entries = Walk(buffer, count);
  return true;
}

bool CameraHasFile(const std::vector<std::string>& listing, const CameraFile& file) {
  for (const std::string& listed : listing) {
    CameraFile f = SplitListed(listed);
    if (SameCameraPath(f.folder, file.folder) && SameCameraPath(f.name, file.name)) return true;
  }
  return false;
}

bool FileSize(const CameraFile& file, int* size) {
  std::vector<char> path = Writable(file.folder);
  std::vector<char> name = Writable(file.name);
  int value = -1;
  if (KamvioGetFileSize(path.data(), name.data(), &value) == 0 || value < 0) return false;
  *size = value;
  return true;
}

bool DownloadFile(const CameraFile& file, std::vector<uint8_t>* data, std::string* error) {
  int capacity = kFirstGuess;
  int known = 0;
  if (FileSize(file, &known)) {
    if (known == 0) {
      // The transfer cannot carry an empty file: a block without data
      // bytes fails. The size query already told us all there is.
      data->clear();
      return true;
    }
    capacity = known;
  }
  const std::string label = DisplayPath(file);
  for (int attempt = 0; attempt < 3; ++attempt) {
    data->assign(static_cast<size_t>(capacity), 0);
    std::vector<char> path = Writable(file.folder);
    std::vector<char> name = Writable(file.name);
    int size = capacity;
    int before = KamvioGetLastError();
    ProgressCallback progress = BeginProgress(label);
    int ok = KamvioGetImage(0, path.data(), name.data(), data->data(), &size, nullptr, nullptr, progress);
    EndProgress();
    if (ok == 0) {
      *error = "cannot download " + label + CameraCodeSince(before);
      return false;
    }
    if (size < 0) {
      *error = "the camera reported a negative size for " + label;
      return false;
    }
    if (size <= capacity) {
      data->resize(static_cast<size_t>(size));
      return true;
    }
    capacity = size;  // learned the real total; the buffer kept nothing
  }
  *error = "the size of " + label + " kept changing during the download";
  return false;
}

bool DownloadThumbnail(const CameraFile& file, std::vector<uint8_t>* pixels, int* width, int* height,
                       std::string* error) {
  const std::string label = DisplayPath(file);
  std::vector<char> path = Writable(file.folder);
  std::vector<char> name = Writable(file.name);
  int h = 0;
  int w = 0;
  int before = KamvioGetLastError();
  if (KamvioGetThumbnailInfo(path.data(), name.data(), &h, &w) == 0) {
    *error = "cannot read the thumbnail of " + label + CameraCodeSince(before);
    return false;
  }
  if (w <= 0 || h <= 0 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) {
    *error = "the camera reported a thumbnail of " + std::to_string(w) + "x" + std::to_string(h) + " for " +
             label;
    return false;
  }
  // The samples arrive at 2 bytes a pixel and become 3; a 54-pixel row
  // grows to 56. The buffer holds whichever is larger.
  const int outWidth = w == 54 ? 56 : w;
  const int capacity = std::max(2 * w * h, 3 * outWidth * h);
  pixels->assign(static_cast<size_t>(capacity), 0);
  path = Writable(file.folder);
  name = Writable(file.name);
  int size = capacity;
  int gotHeight = 0;
  int gotWidth = 0;
  before = KamvioGetLastError();
  ProgressCallback progress = BeginProgress(label + " (thumbnail)");
  int ok = KamvioGetImage(1, path.data(), name.data(), pixels->data(), &size, &gotHeight, &gotWidth, progress);
  EndProgress();
  if (ok == 0) {
    *error = "cannot download the thumbnail of " + label + CameraCodeSince(before);
    return false;
  }
  if (gotWidth <= 0 || gotHeight <= 0 || static_cast<int64_t>(gotWidth) * gotHeight * 3 != size ||
      size > capacity) {
    *error = "the camera sent an inconsistent thumbnail for " + label;
    return false;
  }
  pixels->resize(static_cast<size_t>(size));
  *width = gotWidth;
  *height = gotHeight;
  return true;
}

}  // namespace kamvio::cli
