// SPDX-License-Identifier: MIT
// The card on the host file system (see storage.h).
#include "camera/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "camera/result_codes.h"

namespace fs = std::filesystem;

namespace kamvio::camera {

namespace {

// Maps camera paths onto a host folder and does the listing, reading, erasing and uploading there.
// A path is split into checked components, each is looked up on the host by ResolveChild, and the
// result must pass InsideRoot before it is used. Listings go through Entries, which drops what the
// protocol's fields cannot hold, and Walk repeats that for the subfolders. Writes go through an
// Upload, which BeginUpload opens, Append fills and Commit renames into place. StorePicture
// combines these parts to pick a folder and number for a captured picture and store it.
constexpr size_t kMaxName = 15;        // name field: 16 bytes with its NUL
constexpr size_t kMaxFolderPath = 31;  // path field: 32 bytes, folder plus '/' plus NUL

// Refusing a leading '.' covers ".", ".." and hidden names in one test, so no accepted component
// can climb out of its folder.
bool ValidComponent(const std::string& s) {
  if (s.empty() || s[0] == '.') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}

// Splits a camera path into components; false when it is malformed.
bool SplitCameraPath(std::string text, std::vector<std::string>* parts) {
  parts->clear();
  // At most one '/' is cut from each end, so "/DCIM/100KAMVI/" gives "DCIM" and "100KAMVI", while
  // "DCIM//X" leaves an empty component and is refused.
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  if (!text.empty() && text.back() == '/') text.pop_back();
  // The empty path is the card's root: success with no components.
  if (text.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t slash = text.find('/', pos);
    std::string part = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!ValidComponent(part)) return false;
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

// An upload dropped before a successful Commit takes its temporary file with it. BeginUpload
// clears tempPath_ when it could open no file, so then nothing is removed.
Upload::~Upload() {
  if (file_ != nullptr) std::fclose(file_);
  if (!done_ && !tempPath_.empty()) {
    std::error_code ec;
    fs::remove(tempPath_, ec);
  }
}

// fwrite buffers, so a full disk may show up only at the flush in Commit.
int16_t Upload::Append(const uint8_t* data, size_t n) {
  if (file_ == nullptr) return code::kStorageError;
  if (n > 0 && std::fwrite(data, 1, n, file_) != n) return code::kStorageError;
  return code::kOk;
}

int16_t Upload::Commit() {
  if (file_ == nullptr) return code::kStorageError;
  bool flushed = std::fflush(file_) == 0;
  bool closed = std::fclose(file_) == 0;
  // fclose ends the stream even when it fails, so the pointer is cleared at once and the
  // destructor cannot close it again. A second Commit then returns kStorageError.
  file_ = nullptr;
  if (!flushed || !closed) return code::kStorageError;
  std::error_code ec;
  fs::rename(tempPath_, finalPath_, ec);
  if (ec) return code::kStorageError;
  done_ = true;
  return code::kOk;
}

Storage::Storage(const std::string& dir, WarnFn warn) : warn_(std::move(warn)) {
  std::error_code ec;
  // InsideRoot compares canonical paths as text, so the root has to be canonical too. On failure
  // root_ stays empty and Valid() is false.
  fs::path canonical = fs::canonical(dir, ec);
  if (!ec && fs::is_directory(canonical, ec) && !ec) root_ = canonical.string();
}

void Storage::Warn(const std::string& hostPath, const std::string& why) {
  // The set holds path and reason together, so a file is reported again only if it is left out for
  // a different reason.
  if (!warned_.insert(hostPath + '\n' + why).second) return;
  std::string shown = hostPath;
  if (shown.compare(0, root_.size() + 1, root_ + "/") == 0) shown.erase(0, root_.size() + 1);
  if (warn_) warn_("not listing " + shown + ": " + why);
}

bool Storage::InsideRoot(const std::string& hostPath) {
  std::error_code ec;
  std::string c = fs::canonical(hostPath, ec).string();
  if (ec) return false;
  // Canonical paths use the host's own separator (a backslash on Windows).
  const std::string below = root_ + static_cast<char>(fs::path::preferred_separator);
  // The separator belongs to the prefix: with the root /tmp/card, the path /tmp/card2/x must not
  // count as inside.
  return c == root_ || c.compare(0, below.size(), below) == 0;
}

// The exact name wins; otherwise a single match without regard to case is taken. With "a.jpg" and
// "A.JPG" on the host, "A.jpg" matches both and is refused. *hostPath may have been changed even
// when the result is false.
bool Storage::ResolveChild(const std::string& hostDir, const std::string& component,
                           std::string* hostPath) {
  std::error_code ec;
  std::string exact = hostDir + "/" + component;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // existing name.
  if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
    *hostPath = exact;
    return true;
  }
  std::string wanted = Lower(component);
  int matches = 0;
  for (fs::directory_iterator it(hostDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && Lower(name) == wanted) {
      ++matches;
      *hostPath = it->path().string();
    }
  }
  return !ec && matches == 1;
}

int16_t Storage::ResolveFolder(const std::string& cameraPath, std::string* hostPath,
                               std::string* folder) {
  std::vector<std::string> parts;
  if (!SplitCameraPath(cameraPath, &parts)) return code::kBadPath;
  std::string host = root_;
  std::string camera;
  for (const std::string& part : parts) {
    std::string child;
    if (!ResolveChild(host, part, &child)) return code::kNoSuchFolder;
    host = child;
    // Built from the names on the host, so a request for "dcim/100kamvi" yields "DCIM/100KAMVI" if
    // the folders are spelled that way.
    camera = Join(camera, fs::path(child).filename().string());
  }
  // Checked on the finished path, since any component may have been a symbolic link.
  if (!InsideRoot(host)) return code::kBadPath;
  std::error_code ec;
  if (!fs::is_directory(host, ec)) return code::kNoSuchFolder;
  *hostPath = host;
  *folder = camera;
  return code::kOk;
}

std::vector<Storage::Entry> Storage::Entries(const std::string& hostDir,
                                             const std::string& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(hostDir, ec), end; !ec && it != end; it.increment(ec)) {
    Entry e;
    e.name = it->path().filename().string();
    e.hostPath = it->path().string();
    if (e.name.empty() || e.name[0] == '.') continue;  // hidden, our own upload files among them
    if (!ValidComponent(e.name)) {
      Warn(e.hostPath, "the name is not printable ASCII");
      continue;
    }
    std::error_code sec;
    if (fs::is_symlink(it->symlink_status(sec)) && !InsideRoot(e.hostPath)) {
      Warn(e.hostPath, "a symbolic link that leads outside the card");
      continue;
    }
    fs::file_status st = fs::status(e.hostPath, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // The 1 stands for the trailing '/', so a folder path may have 30 characters. Each level
      // adds at least two, which stops Walk after 15 levels.
      if (Join(folder, e.name).size() + 1 > kMaxFolderPath) {
        Warn(e.hostPath, "the folder path is longer than 31 bytes with its '/'");
        continue;
      }
      e.isFolder = true;
    } else if (fs::is_regular_file(st)) {
      if (e.name.size() > kMaxName) {
        Warn(e.hostPath, "the name is longer than 15 bytes");
        continue;
      }
      e.size = fs::file_size(e.hostPath, sec);
      if (sec) continue;
      // A larger size does not fit in 32 bits.
      if (e.size > 0xFFFFFFFFull) {
        Warn(e.hostPath, "the file is 4 GiB or larger");
        continue;
      }
    } else {
      continue;  // sockets, devices and the like are not pictures
    }
    entries.push_back(std::move(e));
  }
  // Walk and ListFolder keep this order, and StorePicture relies on it to find the newest folder.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

void Storage::Walk(const std::string& hostDir, const std::string& folder,
                   std::vector<CardFile>* files) {
  std::vector<Entry> entries = Entries(hostDir, folder);
  for (const Entry& e : entries) {
    if (!e.isFolder) files->push_back(CardFile{folder, e.name, e.hostPath, e.size});
  }
  // The folder path limit bounds the depth, symlinked loops included.
  for (const Entry& e : entries) {
    if (e.isFolder) Walk(e.hostPath, Join(folder, e.name), files);
  }
}

std::vector<CardFile> Storage::ListFiles() {
  std::vector<CardFile> files;
  if (Valid()) Walk(root_, "", &files);
  return files;
}

int16_t Storage::ListFolder(const std::string& cameraPath, std::vector<FolderItem>* items) {
  std::string host, folder;
  int16_t rc = ResolveFolder(cameraPath, &host, &folder);
  if (rc != code::kOk) return rc;
  items->clear();
  std::vector<Entry> entries = Entries(host, folder);
  // The first pass takes the folders and the second the files; both keep the name order of
  // Entries.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Entry& e : entries) {
      if (e.isFolder == (pass == 0)) items->push_back(FolderItem{e.name, e.isFolder, e.size});
    }
  }
  return code::kOk;
}

int16_t Storage::FindFile(const std::string& folder, const std::string& name, CardFile* file) {
  std::string host, cameraFolder;
  int16_t rc = ResolveFolder(folder, &host, &cameraFolder);
  // The caller asked for a file, so a missing folder is reported as a missing file.
  if (rc == code::kNoSuchFolder) return code::kNoSuchFile;
  if (rc != code::kOk) return rc;
  // Must come before ResolveChild, which joins the name to the host path without checking it.
  if (!ValidComponent(name)) return code::kBadPath;
  std::string path;
  if (!ResolveChild(host, name, &path)) return code::kNoSuchFile;
  if (!InsideRoot(path)) return code::kBadPath;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return code::kNoSuchFile;
  uint64_t size = fs::file_size(path, ec);
  std::string actual = fs::path(path).filename().string();
  // Applies the same name and size limits as Entries, so a file left out of the listings for these
  // cannot be opened by name either.
  if (ec || size > 0xFFFFFFFFull || actual.size() > kMaxName) return code::kNoSuchFile;
  *file = CardFile{cameraFolder, actual, path, size};
  return code::kOk;
}

int16_t Storage::Erase(const std::string& folder, const std::string& name) {
  CardFile file;
  int16_t rc = FindFile(folder, name, &file);
  if (rc != code::kOk) return rc;
  std::error_code ec;
  // fs::remove does not follow links, so erasing a symbolic link leaves its target in place.
  return fs::remove(file.hostPath, ec) && !ec ? code::kOk : code::kStorageError;
}

int16_t Storage::ReadAt(const CardFile& file, uint64_t offset, size_t n,
                        std::vector<uint8_t>* out) {
  out->clear();
  std::ifstream in(file.hostPath, std::ios::binary);
  if (!in) return code::kStorageError;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return code::kStorageError;
  out->resize(n);
  in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(n));
  // Cut to what was really read: 100 bytes asked for at offset 950 of a 1000-byte file give 50,
  // still with kOk.
  out->resize(static_cast<size_t>(in.gcount()));
  return code::kOk;
}

int16_t Storage::ReadAll(const CardFile& file, std::vector<uint8_t>* out) {
  return ReadAt(file, 0, static_cast<size_t>(file.size), out);
}

bool Storage::ModificationTime(const std::string& hostPath, std::time_t* when) {
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return false;
  *when = st.st_mtime;
  return true;
}

std::string Storage::Fingerprint(const CardFile& file) {
  struct stat st;
  if (::stat(file.hostPath.c_str(), &st) != 0) return file.hostPath;
#if defined(__linux__)
  long long nanos = static_cast<long long>(st.st_mtim.tv_nsec);
#else
  long long nanos = 0;
#endif
  return file.hostPath + '\n' + std::to_string(static_cast<long long>(st.st_size)) + '\n' +
         std::to_string(static_cast<long long>(st.st_mtime)) + '.' + std::to_string(nanos);
}

int16_t Storage::BeginUpload(const std::string& folder, const std::string& name,
                             std::unique_ptr<Upload>* upload) {
  std::string host, cameraFolder;
  int16_t rc = ResolveFolder(folder, &host, &cameraFolder);
  if (rc != code::kOk) return rc;
  if (!ValidComponent(name) || name.size() > kMaxName) return code::kBadPath;
  std::string target;
  std::error_code ec;
  // An existing name that differs only in case is replaced and keeps its host spelling.
  if (ResolveChild(host, name, &target)) {
    // Replaces the file (or the link itself, never what it points to).
    if (fs::is_directory(fs::symlink_status(target, ec))) return code::kBadPath;
  } else {
    target = host + "/" + name;
  }
  std::unique_ptr<Upload> u(new Upload());
  u->finalPath_ = target;
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16 && u->file_ == nullptr; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "%u-%016llx", ++tempCounter_,
                  static_cast<unsigned long long>(random()));
    // The temporary file shares the target's folder so that Commit can rename it within one file
    // system, and its leading '.' keeps it out of listings.
    u->tempPath_ = host + "/.kamvio-upload-" + suffix + ".tmp";
    u->file_ = std::fopen(u->tempPath_.c_str(), "wbx");  // x: never reuse an existing file
    // Only a name collision is worth another try; any other error would most likely repeat.
    if (u->file_ == nullptr && errno != EEXIST) break;
  }
  if (u->file_ == nullptr) {
    // The path may belong to a file that someone else made, so the destructor must not remove it.
    u->tempPath_.clear();
    return code::kStorageError;
  }
  *upload = std::move(u);
  return code::kOk;
}

int16_t Storage::StorePicture(const std::vector<uint8_t>& jpeg, CardFile* stored) {
  std::error_code ec;
  std::string dcim;
  if (!ResolveChild(root_, "DCIM", &dcim)) {
    dcim = root_ + "/DCIM";
    fs::create_directory(dcim, ec);
    if (ec) return code::kStorageError;
  }
  if (!InsideRoot(dcim) || !fs::is_directory(dcim, ec)) return code::kStorageError;
  std::string dcimName = fs::path(dcim).filename().string();
  std::string folder;
  for (const Entry& e : Entries(dcim, dcimName)) {
    if (e.isFolder) folder = e.name;  // sorted: the last one is the newest
  }
  if (folder.empty()) {
    folder = "100KAMVI";
    fs::create_directory(dcim + "/" + folder, ec);
    if (ec) return code::kStorageError;
  }
  std::string cameraFolder = dcimName + "/" + folder;
  uint32_t number = 0;
  // Numbers run on across the whole card: if the highest picture in any folder is IMG_0042.JPG,
  // the next is IMG_0043.JPG.
  for (const CardFile& f : ListFiles()) {
    if (IsImageName(f.name)) number = std::max(number, PictureNumber(f.name));
  }
  std::string name, existing;
  // A name can be taken by something ListFiles leaves out, such as a folder, so each candidate is
  // also looked up. Past 9999 the four digits run out.
  do {
    if (++number > 9999) return code::kCardFull;
    char buf[16];
    std::snprintf(buf, sizeof buf, "IMG_%04u.JPG", static_cast<unsigned>(number));
    name = buf;
  } while (ResolveChild(dcim + "/" + folder, name, &existing));
  std::unique_ptr<Upload> upload;
  int16_t rc = BeginUpload(cameraFolder, name, &upload);
  if (rc == code::kOk) rc = upload->Append(jpeg.data(), jpeg.size());
  if (rc == code::kOk) rc = upload->Commit();
  if (rc != code::kOk) return rc;
  return FindFile(cameraFolder, name, stored);
}

bool Storage::IsImageName(const std::string& name) {
  std::string lower = Lower(name);
  auto endsWith = [&](const char* ext) {
    size_t n = std::char_traits<char>::length(ext);
    return lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0;
  };
  return endsWith(".jpg") || endsWith(".jpeg");
}

uint32_t Storage::PictureNumber(const std::string& name) {
  size_t end = name.rfind('.');
  if (end == std::string::npos) end = name.size();
  size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  // Nine digits give at most 999999999, which fits; from 1234567890123 only 567890123 is used.
  if (end - begin > 9) begin = end - 9;  // keep it within 32 bits
  uint32_t n = 0;
  for (size_t i = begin; i < end; ++i) n = n * 10 + static_cast<uint32_t>(name[i] - '0');
  return n;
}

}  // namespace kamvio::camera
