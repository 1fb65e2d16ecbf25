// SPDX-License-Identifier: MIT
/*
 * QxKamvio.hpp — a small header-only C++17 layer over the C exports of
 * QxKamvio.h, for C++ applications.
 *
 *   qxkamvio::Session camera("/tmp/cam.sock");
 *   for (const std::string& path : camera.Files()) ...
 *   std::vector<uint8_t> jpeg = camera.Download("DCIM/100KAMVI/IMG_0001.JPG");
 *
 * What it takes care of:
 * - Strings: camera paths are passed as std::string and copied into a fresh
 *   writable buffer for each call (the exports rewrite their path arguments
 *   in place), after a check against the wire fields: a folder of at most 31
 *   characters, a name of at most 15, printable ASCII, either separator.
 * - Buffers: downloads are sized from the camera's size query, listings and
 *   thumbnails from the library's limits; nothing is handed out to free.
 * - Errors: exceptions, throughout. qxkamvio::CameraError for what the
 *   camera refused or could not do (Code() is the camera's result code, 0
 *   when it gave none); std::invalid_argument for a
 *   path, name or value that cannot be sent; std::logic_error for a second
 *   Session in one process (the library keeps one session per process).
 * - Progress: a std::function per call. The C callback carries no user
 *   data, so the function is reached through a thread-local pointer set for
 *   the call; a callback that calls the library again on the same thread
 *   works, and an exception thrown by it is rethrown once the call returns.
 *
 * Link with QxKamvio (find_package(QxKamvio), target QxKamvio::QxKamvio).
 */
#ifndef QXKAMVIO_HPP
#define QXKAMVIO_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QxKamvio.h"

namespace qxkamvio {

/// Receives the percentage of a transfer done, 0 to 100, after each block.
using Progress = std::function<void(int percent)>;

/// A call the camera did not carry out.
class CameraError : public std::runtime_error {
 public:
  CameraError(const std::string& what, int code)
      : std::runtime_error(code == 0 ? what : what + " (camera code " + Hex(code) + ")"), code_(code) {}
  /// The camera's result code for this failure (unsigned: 0x2009, 0x8001,
  /// or KAMVIO_ERASE_NOT_CONFIRMED), or 0 when the camera gave none (it did
  /// not answer).
  int Code() const { return code_; }

 private:
  static std::string Hex(int code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
    return text;
  }
  int code_;
};

struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int dayOfWeek = 0;  // 0 = Sunday
};

struct FileInfo {
  std::string path;
  int size = 0;
  bool isImage = false;  // false: width, height and pictureNumber are 0
  int width = 0;
  int height = 0;
  int pictureNumber = 0;
  Timestamp captured;
};

/// Red-green-blue pixels, 3 bytes each, row after row. A thumbnail the camera
/// keeps 54 pixels wide comes out 56 wide, its last two columns white.
struct Thumbnail {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

struct Counts {
  uint32_t taken = 0;
  uint32_t remaining = 0;
};

/// A listing with the camera's own count beside it. The library's reply areas
/// hold at most 4,437 files of a card and 255 entries of a folder; what did
/// not fit is counted in total but not in paths.
struct Listing {
  std::vector<std::string> paths;
  int total = 0;  // the camera's count
  /// How many entries the camera has that the listing could not carry.
  int Missing() const { return total > static_cast<int>(paths.size()) ? total - static_cast<int>(paths.size()) : 0; }
};

namespace detail {

constexpr size_t kMaxFolder = 31;  // room in the wire fields, less the NUL
constexpr size_t kMaxName = 15;
constexpr int kAllFilesBuffer = 256 * 1024;  // 4,437 files of 31 + 15 characters and a NUL
constexpr int kFolderBuffer = 16 * 1024;     // 255 entries
constexpr int kPropertyText = 4096;          // at most 4,085 bytes with the NUL
constexpr int kMaxThumbnailSide = 4096;      // a larger claim is a confused camera
constexpr int kThumbnailFirstTry = 3 * 160 * 120;  // bytes: thumbnails up to 160 x 120 in one download
constexpr int kCodeNotAnImage = 0x2010;
constexpr int kCodeNoSuchFile = 0x2009;

/// A fresh, NUL-terminated, writable copy for one call.
inline std::vector<char> Writable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.resize(text.size() + 1 + 16, '\0');  // room to spare; the exports never lengthen a string
  return out;
}

inline int Unsigned(int code) { return code < 0 && code >= -0x8000 ? (code & 0xFFFF) : code; }

/// Components of a typed camera path: either separator, one leading and one
/// trailing allowed; empty, "." and ".." components and non-printable bytes
/// refused.
inline std::vector<std::string> Components(const std::string& text, const char* what) {
  std::string s;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) throw std::invalid_argument(std::string(what) + " '" + text + "': printable ASCII only");
    s += c == '\\' ? '/' : c;
  }
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  if (!s.empty() && s.back() == '/') s.pop_back();
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find('/', start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..")
      throw std::invalid_argument(std::string(what) + " '" + text + "' has an empty, '.' or '..' component");
    parts.push_back(std::move(part));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

inline std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out;
}

inline std::string CheckedFolder(const std::string& text) {
  const std::vector<std::string> parts = Components(text, "folder");
  std::string folder = Join(parts, parts.size());
  if (folder.size() > kMaxFolder)
    throw std::invalid_argument("folder '" + text + "' is longer than " + std::to_string(kMaxFolder) + " characters");
  return folder;
}

inline std::string CheckedName(const std::string& name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '/' || c == '\\')
      throw std::invalid_argument("file name '" + name + "': printable ASCII without a separator only");
  }
  if (name.empty() || name == "." || name == "..")
    throw std::invalid_argument("file name '" + name + "' is not a name");
  if (name.size() > kMaxName)
    throw std::invalid_argument("file name '" + name + "' is longer than " + std::to_string(kMaxName) + " characters");
  return name;
}

struct CameraFile {
  std::string folder;  // forward slashes, no separator at either end; "" = the card's root
  std::string name;
  std::string Path() const { return folder.empty() ? name : folder + "/" + name; }
};

inline CameraFile SplitFile(const std::string& text) {
  const std::vector<std::string> parts = Components(text, "camera path");
  if (parts.empty() || text.back() == '/' || text.back() == '\\')
    throw std::invalid_argument("camera path '" + text + "' names no file");
  CameraFile file;
  file.name = CheckedName(parts.back());
  file.folder = CheckedFolder(Join(parts, parts.size() - 1));
  return file;
}

/// The strings of a listing buffer (zeroed before the call), at most count,
/// ending where the library stopped writing; backslashes become slashes.
inline std::vector<std::string> Walk(const std::vector<char>& buffer, int count) {
  std::vector<std::string> out;
  size_t offset = 0;
  for (int i = 0; i < count && offset < buffer.size(); ++i) {
    size_t length = 0;
    while (offset + length < buffer.size() && buffer[offset + length] != '\0') ++length;
    if (length == 0 || offset + length == buffer.size()) break;
    std::string entry(buffer.data() + offset, length);
    for (char& c : entry)
      if (c == '\\') c = '/';
    out.push_back(std::move(entry));
    offset += length + 1;
  }
  return out;
}

/// The progress function of the innermost call in progress on this thread.
class ProgressScope {
 public:
  explicit ProgressScope(const Progress& progress) : progress_(progress), previous_(Current()) { Current() = this; }
  ~ProgressScope() { Current() = previous_; }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  ProgressCallback Callback() const { return progress_ ? &Trampoline : nullptr; }
  /// An exception the function threw cannot cross the C library; it is kept
  /// and thrown here, after the call.
  void Rethrow() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  static ProgressScope*& Current() {
    static thread_local ProgressScope* current = nullptr;
    return current;
  }
  static void KAMVIO_CALL Trampoline(int percent) {
    ProgressScope* scope = Current();
    if (scope == nullptr || scope->error_ || !scope->progress_) return;
    try {
      scope->progress_(percent);
    } catch (...) {
      scope->error_ = std::current_exception();
    }
  }

  const Progress& progress_;
  ProgressScope* previous_;
  std::exception_ptr error_;
};

inline std::atomic<bool>& SessionOpen() {
  static std::atomic<bool> open{false};
  return open;
}

}  // namespace detail

/// The open camera: KamvioInitialize on construction, KamvioExit on
/// destruction. One per process. Camera paths may use '/' or '\'
/// ("DCIM/100KAMVI/IMG_0001.JPG"); paths handed back use '/'.
class Session {
 public:
  /// Opens the camera at device (for the virtual camera, its socket path).
  explicit Session(const std::string& device) { Open(&device); }
  /// Opens the camera at the device path another process gave last.
  Session() { Open(nullptr); }
  ~Session() {
    KamvioExit();
    detail::SessionOpen() = false;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Whether the camera answers a status request.
  bool Connected() const { return KamvioIsKamvioConnected() != 0; }

  /// Every file on the camera that the library could list (see FileListing).
  std::vector<std::string> Files() const { return FileListing().paths; }

  /// The files the library could list, with the camera's count of all files.
  Listing FileListing() const {
    std::vector<char> buffer(detail::kAllFilesBuffer, '\0');
    int count = 0;
    KamvioGetImageList(&count, buffer.data(), detail::kAllFilesBuffer);
    // A failed query also reports 0 files; an empty card still answers.
    if (count == 0 && KamvioIsKamvioConnected() == 0)
      throw CameraError("cannot list the camera's files: the camera does not answer", 0);
    Listing listing;
    listing.paths = detail::Walk(buffer, count);
    listing.total = count < 0 ? 0 : count;
    return listing;
  }

  /// The entries of one folder (files and subfolders) that the library could
  /// list; "" is the card's root.
  std::vector<std::string> Folder(const std::string& folderPath) const { return FolderListing(folderPath).paths; }

  /// The entries of one folder that the library could list, with the
  /// camera's count of its entries.
  Listing FolderListing(const std::string& folderPath) const {
    const std::string folder = detail::CheckedFolder(folderPath);
    // On success the library turns the folder's slashes back into
    // backslashes and leaves them on failure: a folder sent with a separator
    // tells the outcome even when the camera repeats its last code.
    const std::string sent =
        folder.find('/') != std::string::npos || folder.size() >= detail::kMaxFolder ? folder : folder + "/";
    std::vector<char> text = detail::Writable(sent);
    std::vector<char> buffer(detail::kFolderBuffer, '\0');
    int count = 0;
    const int before = KamvioGetLastError();
    KamvioGetFileList(text.data(), &count, buffer.data(), detail::kFolderBuffer);
    const bool answered = sent.find('/') == std::string::npos || std::string(text.data()).find('\\') != std::string::npos;
    if (!answered || (count == 0 && KamvioGetLastError() != before))
      throw Failed(before, "cannot list folder '" + (folder.empty() ? std::string("/") : folder) + "'");
    Listing listing;
    for (const std::string& entry : detail::Walk(buffer, count)) {
      const std::string name = entry.substr(entry.rfind('/') + 1);
      listing.paths.push_back(folder.empty() ? name : folder + "/" + name);
    }
    listing.total = count < 0 ? 0 : count;
    return listing;
  }

  /// The date and time the camera keeps for a file (its capture time).
  Timestamp Captured(const std::string& path) const {
    const detail::CameraFile file = detail::SplitFile(path);
    short t[7] = {};
    const int before = KamvioGetLastError();
    std::vector<char> folder = detail::Writable(file.folder);
    if (KamvioGetFileTimestamp(folder.data(), file.name.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5],
                               &t[6]) == 0)
      throw Failed(before, "cannot read the date of " + file.Path());
    return Timestamp{t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
  }

  /// A file's length as the camera reports it.
  int Size(const std::string& path) const {
    const detail::CameraFile file = detail::SplitFile(path);
    std::vector<char> folder = detail::Writable(file.folder);
    std::vector<char> name = detail::Writable(file.name);
    int size = -1;
    const int before = KamvioGetLastError();
    if (KamvioGetFileSize(folder.data(), name.data(), &size) == 0 || size < 0)
      throw Failed(before, "cannot read the size of " + file.Path());
    // When the camera's listing has no entry for the file, the size query
    // falls back to a download and reports success with a size even for a
    // file the camera does not have; the file's date query tells.
    short t[7] = {};
    std::vector<char> again = detail::Writable(file.folder);
    if (KamvioGetFileTimestamp(again.data(), file.name.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]) == 0) {
      CameraError error = Failed(before, "cannot read the size of " + file.Path());
      if (error.Code() == detail::kCodeNoSuchFile) throw error;
    }
    return size;
  }

  /// Size, picture tags and capture time. A file that is not a picture gives
  /// isImage false.
  FileInfo Info(const std::string& path) const {
    const detail::CameraFile file = detail::SplitFile(path);
    FileInfo info;
    info.path = file.Path();
    short t[7] = {};
    int before = KamvioGetLastError();
    {
      std::vector<char> folder = detail::Writable(file.folder);
      if (KamvioGetFileTimestamp(folder.data(), file.name.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5],
                                 &t[6]) == 0)
        throw Failed(before, "cannot read the date of " + info.path);
    }
    info.captured = Timestamp{t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
    int rowBytes = 0;
    int bytesPerPixel = 0;
    before = KamvioGetLastError();
    std::vector<char> folder = detail::Writable(file.folder);
    if (KamvioGetImageInfo(folder.data(), file.name.c_str(), &info.height, &info.width, &rowBytes, &bytesPerPixel,
                           &info.pictureNumber) != 0) {
      info.isImage = true;
    } else {
      CameraError error = Failed(before, "cannot read the picture tags of " + info.path);
      if (error.Code() != detail::kCodeNotAnImage) throw error;
      info.width = info.height = info.pictureNumber = 0;
    }
    info.size = Size(info.path);
    return info;
  }

  /// Downloads a whole file.
  std::vector<uint8_t> Download(const std::string& path, const Progress& progress = {}) const {
    const detail::CameraFile file = detail::SplitFile(path);
    // Taken before the size query: for a missing file that query's own
    // fallback download reads the camera's code first.
    const int before = KamvioGetLastError();
    int capacity = Size(path);
    std::vector<uint8_t> data;
    // An empty file cannot be transferred (a block without data fails); the
    // size query has said all there is.
    if (capacity == 0) return data;
    // A file that grew since the query comes back with its new total and
    // nothing stored: try again with that size.
    for (int attempt = 0; attempt < 3; ++attempt) {
      data.assign(static_cast<size_t>(capacity), 0);
      std::vector<char> folder = detail::Writable(file.folder);
      int size = capacity;
      detail::ProgressScope scope(progress);
      const int ok = KamvioGetImage(0, folder.data(), file.name.c_str(), data.data(), &size, nullptr, nullptr,
                                    scope.Callback());
      scope.Rethrow();
      if (ok == 0) throw Failed(before, "cannot download " + file.Path());
      if (size < 0) throw CameraError("the camera reported a negative size for " + file.Path(), 0);
      if (size <= capacity) {
        data.resize(static_cast<size_t>(size));
        return data;
      }
      capacity = size;
    }
    throw CameraError("the size of " + file.Path() + " kept changing during the download", 0);
  }

  /// A file's thumbnail as red-green-blue pixels. One download: the buffer
  /// starts at a common thumbnail size, and a larger thumbnail (the download
  /// then reports its dimensions and keeps nothing) is fetched once more at
  /// its own size. Asking for the size first would cost a download too.
  Thumbnail GetThumbnail(const std::string& path, const Progress& progress = {}) const {
    const detail::CameraFile file = detail::SplitFile(path);
    int capacity = detail::kThumbnailFirstTry;
    for (int attempt = 0;; ++attempt) {
      Thumbnail thumbnail;
      thumbnail.rgb.assign(static_cast<size_t>(capacity), 0);
      std::vector<char> folder = detail::Writable(file.folder);
      int size = capacity;
      const int before = KamvioGetLastError();
      int ok = 0;
      {
        detail::ProgressScope scope(progress);
        ok = KamvioGetImage(1, folder.data(), file.name.c_str(), thumbnail.rgb.data(), &size, &thumbnail.height,
                            &thumbnail.width, scope.Callback());
        scope.Rethrow();
      }
      const int w = thumbnail.width;
      const int h = thumbnail.height;
      const bool sane = w > 0 && h > 0 && w <= detail::kMaxThumbnailSide && h <= detail::kMaxThumbnailSide;
      // Samples arrive at 2 bytes a pixel and become 3; a 54-pixel row grows to 56.
      const int needed = sane ? std::max(2 * w * h, 3 * (w == 54 ? 56 : w) * h) : 0;
      if (ok == 0 && sane && attempt == 0 && (needed > capacity || size > capacity)) {
        capacity = std::max(needed, size);
        continue;
      }
      if (!sane && (ok != 0 || w != 0 || h != 0))
        throw CameraError("the camera reported a " + std::to_string(w) + "x" + std::to_string(h) +
                              " thumbnail for " + file.Path(), 0);
      if (ok == 0) throw Failed(before, "cannot download the thumbnail of " + file.Path());
      if (static_cast<int64_t>(w) * h * 3 != size || size > capacity)
        throw CameraError("the camera sent an inconsistent thumbnail for " + file.Path(), 0);
      thumbnail.rgb.resize(static_cast<size_t>(size));
      thumbnail.rgb.shrink_to_fit();  // the first try's buffer is often ten times the thumbnail
      for (size_t i = 0; i + 2 < thumbnail.rgb.size(); i += 3) std::swap(thumbnail.rgb[i], thumbnail.rgb[i + 2]);
      return thumbnail;
    }
  }

  /// Stores data on the camera as folder/name and returns the camera path
  /// (the library sends both in upper case). A file of that name already in
  /// the folder is replaced only with overwrite. An empty file is refused:
  /// the camera cannot store one.
  std::string Upload(const std::string& folderPath, const std::string& fileName, const std::vector<uint8_t>& data,
                     const Progress& progress = {}, bool overwrite = false) const {
    // The library upper-cases folder and name before sending them.
    const std::string folderText = Upper(detail::CheckedFolder(folderPath));
    const std::string nameText = Upper(detail::CheckedName(fileName));
    const std::string target = folderText.empty() ? nameText : folderText + "/" + nameText;
    if (data.empty()) throw std::invalid_argument(target + ": the camera cannot store an empty file");
    if (data.size() > 0x7FFFFFFFu) throw std::invalid_argument(target + ": larger than the camera's 2 GiB limit");
    if (!overwrite) {
      for (const std::string& entry : Folder(folderText))
        if (Upper(entry) == target)
          throw CameraError(target + " exists on the camera (pass overwrite to replace it)", 0);
    }
    std::vector<char> folder = detail::Writable(folderText);
    std::vector<char> name = detail::Writable(nameText);
    const int before = KamvioGetLastError();
    detail::ProgressScope scope(progress);
    const int result =
        KamvioStoreFile(folder.data(), name.data(), data.data(), static_cast<int>(data.size()), scope.Callback());
    scope.Rethrow();
    if (result == 0) throw Failed(before, "cannot store " + target);
    if (result != 1) throw CameraError("the camera refused " + target, detail::Unsigned(result));
    return target;
  }

  /// Erases a file; throws unless the camera reports it erased.
  void Erase(const std::string& path) const {
    const detail::CameraFile file = detail::SplitFile(path);
    std::vector<char> folder = detail::Writable(file.folder);
    const int result = KamvioEraseFile(folder.data(), file.name.c_str());
    if (result != 0) throw CameraError("cannot erase " + file.Path(), detail::Unsigned(result));
  }

  /// Reads a four-letter property as a number.
  uint32_t Property(const std::string& name) const {
    std::vector<char> text = PropertyName(name);
    uint32_t value = 0;
    const int before = KamvioGetLastError();
    if (KamvioGetProperty(text.data(), 0, &value) == 0 || KamvioGetLastError() != before)
      throw Failed(before, "cannot read property '" + name + "'");
    return value;
  }

  /// Reads a four-letter property as text.
  std::string TextProperty(const std::string& name) const {
    std::vector<char> text = PropertyName(name);
    std::vector<char> value(detail::kPropertyText, '\0');
    const int before = KamvioGetLastError();
    if (KamvioGetProperty(text.data(), 1, value.data()) == 0 || KamvioGetLastError() != before)
      throw Failed(before, "cannot read property '" + name + "'");
    value.back() = '\0';
    return std::string(value.data());
  }

  /// Writes a property in number form.
  void SetProperty(const std::string& name, uint32_t value) const {
    std::vector<char> text = PropertyName(name);
    const int before = KamvioGetLastError();
    if (KamvioSetProperty(text.data(), 0, &value, 0) == 0) throw Failed(before, "cannot set property '" + name + "'");
  }

  /// Writes a property in block form: at most 32 bytes.
  void SetProperty(const std::string& name, const std::string& block) const {
    if (block.size() > 32)
      throw std::invalid_argument("property value of " + std::to_string(block.size()) + " bytes; at most 32 fit");
    std::vector<char> text = PropertyName(name);
    std::vector<char> value = detail::Writable(block);
    const int before = KamvioGetLastError();
    if (KamvioSetProperty(text.data(), 1, value.data(), static_cast<int>(block.size())) == 0)
      throw Failed(before, "cannot set property '" + name + "'");
  }

  /// Pictures taken, and pictures that still fit.
  Counts GetCounts() const {
    // The counts are left alone on failure, and a second count of 0 also
    // returns 0: a marker tells the two apart.
    constexpr unsigned kUnset = 0xFFFFFFFFu;
    unsigned first = kUnset;
    unsigned second = kUnset;
    const int before = KamvioGetLastError();
    if (KamvioPicturesTaken(&first, &second) == 0 && second == kUnset)
      throw Failed(before, "cannot read the picture counts");
    return Counts{first, second};
  }

  /// Makes the camera take a picture and returns the new file's path.
  std::string Capture() const {
    const std::vector<std::string> listed = Files();
    const std::set<std::string> existing(listed.begin(), listed.end());
    const int before = KamvioGetLastError();
    if (KamvioTakePictureSeq() != 1) throw Failed(before, "the camera did not take a picture");
    std::string made;
    for (const std::string& path : Files())
      if (existing.count(path) == 0) made = path;
    if (made.empty()) throw CameraError("the camera took a picture but lists no new file", 0);
    return made;
  }

  /// The most recent nonzero camera result code the library read (unsigned), or 0.
  int LastCode() const { return detail::Unsigned(KamvioGetLastError()); }

 private:
  void Open(const std::string* device) {
    if (device != nullptr && device->find('\0') != std::string::npos)
      throw std::invalid_argument("device path holds a NUL byte");
    if (detail::SessionOpen().exchange(true))
      throw std::logic_error("a qxkamvio::Session is already open in this process (the library keeps one session)");
    std::vector<char> path;
    if (device != nullptr) path = detail::Writable(*device);
    if (KamvioInitialize(device != nullptr ? path.data() : nullptr) == 0) {
      detail::SessionOpen() = false;
      throw CameraError("cannot open the camera at " + (device != nullptr ? *device : "the shared device path"), 0);
    }
  }

  /// The error for a call that failed, with the camera's code. The library
  /// never clears its last code, so a code read during the call looks the
  /// same as none when the camera repeats the code it gave last: a code that
  /// did not change counts only when the camera still answers a status
  /// request (it was the camera's verdict, not a lost link).
  static CameraError Failed(int before, const std::string& what) {
    const int now = KamvioGetLastError();
    const bool fresh = now != 0 && (now != before || KamvioIsKamvioConnected() != 0);
    return CameraError(what, fresh ? detail::Unsigned(now) : 0);
  }

  static std::vector<char> PropertyName(const std::string& name) {
    // Only four bytes are sent: a longer name would address another property.
    if (name.size() != 4) throw std::invalid_argument("property name '" + name + "' must be exactly 4 characters");
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) throw std::invalid_argument("property name '" + name + "': printable ASCII only");
    }
    return detail::Writable(name);
  }

  static std::string Upper(std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  }
};

}  // namespace qxkamvio

#endif  // QXKAMVIO_HPP
