// SPDX-License-Identifier: MIT
// The card: a host folder that looks like a camera's memory card, e.g.
// DIR/DCIM/100KAMVI/IMG_0001.JPG. This is the only camera code that touches
// the host file system.
//
// The client is untrusted: a camera path may carry one leading and one
// trailing '/', nothing else unusual. Components "." and "..", empty
// components, backslashes, bytes outside printable ASCII and hidden names
// (leading '.') are refused, and every resolved path must stay inside DIR
// after symlinks are followed. Lookups ignore ASCII case when the exact name
// does not exist and exactly one entry matches, as a FAT card would.
//
// Host names that the wire fields cannot carry (file names over 15 bytes,
// folder paths over 31 bytes with their trailing '/', names that are not
// printable ASCII, files of 4 GiB or more) are left out of every listing and
// reported once through the warning sink; they are never cut to fit.
//
// Uploads go to a hidden temporary file in the target folder and are renamed
// over the final name (replacing an existing file of that name) only when
// complete, so a listing never shows a partial file.
//
// Not thread-safe: the engine serialises all calls.
#ifndef KAMVIO_CAMERA_STORAGE_H
#define KAMVIO_CAMERA_STORAGE_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kamvio::camera {

struct CardFile {
  std::string folder;    // camera folder without leading/trailing '/', "" for the card's root
  std::string name;
  std::string hostPath;
  uint64_t size = 0;
};

struct FolderItem {
  std::string name;
  bool isFolder = false;
  uint64_t size = 0;
};

// An upload in progress: a hidden temporary file that becomes the target on
// Commit(). Destroying an uncommitted upload removes the temporary file.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  int16_t Append(const uint8_t* data, size_t n);
  int16_t Commit();
  const std::string& TempPath() const { return tempPath_; }

 private:
  friend class Storage;
  Upload() = default;
  std::FILE* file_ = nullptr;
  std::string tempPath_;
  std::string finalPath_;
  bool done_ = false;
};

class Storage {
 public:
  using WarnFn = std::function<void(const std::string&)>;
  // dir must exist; Valid() is false otherwise.
  Storage(const std::string& dir, WarnFn warn);
  bool Valid() const { return !root_.empty(); }
  const std::string& Root() const { return root_; }

  // Every listable file on the card, sorted by folder, then name.
  std::vector<CardFile> ListFiles();
  // The listable entries of one folder: subfolders first, each group sorted.
  int16_t ListFolder(const std::string& cameraPath, std::vector<FolderItem>* items);
  int16_t FindFile(const std::string& folder, const std::string& name, CardFile* file);
  int16_t Erase(const std::string& folder, const std::string& name);
  // Reads up to n bytes at offset.
  static int16_t ReadAt(const CardFile& file, uint64_t offset, size_t n, std::vector<uint8_t>* out);
  static int16_t ReadAll(const CardFile& file, std::vector<uint8_t>* out);
  static bool ModificationTime(const std::string& hostPath, std::time_t* when);
  // Changes whenever the file's content may have: path, size, modification
  // time to the finest grain the host keeps.
  static std::string Fingerprint(const CardFile& file);

  int16_t BeginUpload(const std::string& folder, const std::string& name,
                      std::unique_ptr<Upload>* upload);
  // Stores a captured picture as the next IMG_NNNN.JPG in the newest folder
  // under DCIM (creating DCIM/100KAMVI on an empty card).
  int16_t StorePicture(const std::vector<uint8_t>& jpeg, CardFile* stored);

  // Names ending in .JPG or .JPEG (any case) count as pictures.
  static bool IsImageName(const std::string& name);
  // The trailing digits of the name's stem: IMG_0042.JPG -> 42 (0 if none).
  static uint32_t PictureNumber(const std::string& name);

 private:
  int16_t ResolveFolder(const std::string& cameraPath, std::string* hostPath,
                        std::string* folder);
  bool ResolveChild(const std::string& hostDir, const std::string& component,
                    std::string* hostPath);
  bool InsideRoot(const std::string& hostPath);
  void Walk(const std::string& hostDir, const std::string& folder, std::vector<CardFile>* files);
  // Listable entries of a host folder, sorted by name; skipped ones warned.
  struct Entry {
    std::string name;
    std::string hostPath;
    bool isFolder = false;
    uint64_t size = 0;
  };
  std::vector<Entry> Entries(const std::string& hostDir, const std::string& folder);
  void Warn(const std::string& hostPath, const std::string& why);

  std::string root_;
  WarnFn warn_;
  std::set<std::string> warned_;
  unsigned tempCounter_ = 0;
};

}  // namespace kamvio::camera

#endif
