// Helpers over the C exports (see library.h).
#include "cli/library.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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

int CameraCodeSince(int before) {
  int now = KamvioGetLastError();
  return now == before ? 0 : now;
}

Failure FailureSince(int before, const std::string& subject, const std::string& name, const std::string& what) {
  int code = CameraCodeSince(before);
  if (code != 0) return CameraFailure(subject, code);
  Failure f;
  f.name = name;
  f.message = subject.empty() ? what : subject + ": " + what;
  return f;
}

Failure NoSuchFile(const CameraFile& file) {
  // The camera's own code for a missing file, so this reads as the camera
  // would have said it, whichever command asked.
  return CameraFailure(DisplayPath(file), 0x2009);
}

std::string CaptureTime::Iso() const {
  if (!known) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

long long CaptureTime::Epoch() const {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

bool CaptureTime::operator==(const CaptureTime& o) const {
  return known == o.known && year == o.year && month == o.month && day == o.day && hour == o.hour &&
         minute == o.minute && second == o.second;
}

CaptureTime FileCaptureTime(const CameraFile& file) {
  std::vector<char> path = Writable(file.folder);
  short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, wd = 0;
  CaptureTime t;
  if (KamvioGetFileTimestamp(path.data(), file.name.c_str(), &y, &mo, &d, &h, &mi, &s, &wd) == 0) return t;
  // A date the calendar does not have is no capture time.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60) {
    return t;
  }
  t = CaptureTime{y, mo, d, h, mi, s, true};
  return t;
}

std::vector<std::string> ListAllFiles(int* cameraCount) {
  std::vector<char> buffer(kAllFilesBuffer, '\0');
  int count = 0;
  KamvioGetImageList(&count, buffer.data(), kAllFilesBuffer);
  if (cameraCount != nullptr) *cameraCount = count;
  return Walk(buffer, count);
}

bool ListFolder(const std::string& folder, std::vector<std::string>* entries, Failure* failure) {
  std::vector<char> path = Writable(folder);
  std::vector<char> buffer(kFolderBuffer, '\0');
  int count = 0;
  int before = KamvioGetLastError();
  KamvioGetFileList(path.data(), &count, buffer.data(), kFolderBuffer);
  int code = CameraCodeSince(before);
  if (count == 0 && code != 0) {
    *failure = CameraFailure(DisplayPath(folder), code);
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

bool DownloadFile(const CameraFile& file, std::vector<uint8_t>* data, Failure* failure) {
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
      *failure = FailureSince(before, label, "download-failed", "the download failed");
      return false;
    }
    if (size < 0) {
      *failure = Failure{kFailed, "bad-reply", label + ": the camera reported a negative size", "", 0};
      return false;
    }
    if (size <= capacity) {
      data->resize(static_cast<size_t>(size));
      return true;
    }
    capacity = size;  // learned the real total; the buffer kept nothing
  }
  *failure = Failure{kFailed, "bad-reply", label + ": the size kept changing during the download", "", 0};
  return false;
}

bool DownloadThumbnail(const CameraFile& file, std::vector<uint8_t>* pixels, int* width, int* height,
                       Failure* failure) {
  const std::string label = DisplayPath(file);
  std::vector<char> path = Writable(file.folder);
  std::vector<char> name = Writable(file.name);
  int h = 0;
  int w = 0;
  int before = KamvioGetLastError();
  if (KamvioGetThumbnailInfo(path.data(), name.data(), &h, &w) == 0) {
    *failure = FailureSince(before, label, "thumbnail-failed", "cannot read the thumbnail");
    return false;
  }
  if (w <= 0 || h <= 0 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) {
    *failure = Failure{kFailed, "bad-reply",
                       label + ": the camera reported a thumbnail of " + std::to_string(w) + "x" + std::to_string(h),
                       "", 0};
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
    *failure = FailureSince(before, label, "thumbnail-failed", "cannot download the thumbnail");
    return false;
  }
  if (gotWidth <= 0 || gotHeight <= 0 || static_cast<int64_t>(gotWidth) * gotHeight * 3 != size ||
      size > capacity) {
    *failure = Failure{kFailed, "bad-reply", label + ": the camera sent an inconsistent thumbnail", "", 0};
    return false;
  }
  pixels->resize(static_cast<size_t>(size));
  *width = gotWidth;
  *height = gotHeight;
  return true;
}

}  // namespace kamvio::cli
