// SPDX-License-Identifier: MIT
// The card as a FUSE file system (see mount_fs.h). Linux only: this file
// names libfuse and the OS calls a mount needs (signals, the background
// start), so it sits beside the host seam rather than behind it.
//
// The file system runs FUSE's single-threaded loop: the library keeps one
// session per process and a camera answers one request at a time anyway,
// so the caches below need no lock.
//
// One file, as sshfs is, because its divisions share the one CardFs object
// and its caches; in order:
//   - path helpers and the errno of a camera result (Upper ... ErrnoOf)
//   - ByteCache: whole files by camera path, least recently used dropped
//   - CardFs: the file system. Its public part is one member per FUSE
//     operation ("--- the operations"); its private part holds the marker
//     file, the reconnect rule (Reachable, NoAnswer, Lost), the folder
//     listings and their refresh (Contents, Resolve), downloads, thumbnails
//     and uploads (Fetch, Thumbnail, Upload) and the forgetting after a change
//   - Guard and Operations(): the table handed to libfuse, nothing thrown
//     into it
//   - the background start (OwnArguments, StartInBackground) and RunMount
#define FUSE_USE_VERSION 31
#include "cli/mount/mount_fs.h"

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/output/debug_log.h"
#include "cli/os/interrupt.h"
#include "cli/output/png_writer.h"

extern char** environ;

namespace kamvio::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char kThumbnails[] = ".thumbnails";
// Set in the background copy of the command: the pipe that tells the
// starting process the mount is up.
constexpr const char kNotifyVariable[] = "KAMVIO_MOUNT_NOTIFY_FD";
constexpr const char kReadyLine[] = "\x01kamvio-mounted\n";

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i > 0 ? "/" : "") + parts[i];
  return out;
}

std::string ParentOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> Components(const char* path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The errno for a camera's result code; whatever has no better meaning is
// an I/O error.
int ErrnoOf(int code) {
  switch (code) {
    case 0x2009:  // no such file
    case 0x200B:  // no such folder
      return ENOENT;
    case 0x2011:  // the camera refused the path or name
      return EINVAL;
    case 0x2013:  // larger than the camera takes
      return EFBIG;
    case 0x2015:  // card full
      return ENOSPC;
    default:
      return EIO;
  }
}

// An operation's failure as an errno; what it says is already logged.
struct FsError {
  int code;
};

// Whole files by camera path (upper case), least recently used dropped
// first once they hold more than the budget. An entry is valid only for the
// size and capture time it was fetched at.
class ByteCache {
 public:
  explicit ByteCache(size_t budget) : budget_(budget) {}

  std::shared_ptr<const Bytes> Get(const std::string& key, uint64_t size, long long mtime) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (it->second.size != size || it->second.mtime != mtime) {
      Drop(key);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.data;
  }
  void Put(const std::string& key, uint64_t size, long long mtime, std::shared_ptr<const Bytes> data) {
    Drop(key);
    if (data->size() > budget_) return;  // served while open, never kept
    order_.push_front(key);
    used_ += data->size();
    entries_[key] = Entry{std::move(data), size, mtime, order_.begin()};
    while (used_ > budget_ && !order_.empty()) Drop(order_.back());
  }
  void Drop(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    used_ -= it->second.data->size();
    order_.erase(it->second.place);
    entries_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<const Bytes> data;
    uint64_t size;
    long long mtime;
    std::list<std::string>::iterator place;
  };
  size_t budget_;
  size_t used_ = 0;
  std::list<std::string> order_;  // most recently used first
  std::map<std::string, Entry> entries_;
};

// One open file.
struct Handle {
  std::string path;          // camera path as opened ("DCIM/100KAMVI/IMG_0001.JPG")
  bool thumbnail = false;    // a .thumbnails PNG: data holds it
  bool write = false;        // opened for writing: buffer holds the file
  bool dirty = false;        // buffer not yet uploaded
  bool failed = false;       // its download failed: every read fails, until opened again
  Bytes buffer;
  std::shared_ptr<const Bytes> data;  // what reads serve, once fetched
};

struct Node {
  enum Kind { kMissing, kFolder, kFile } kind = kMissing;
  std::string path;  // the camera path, as the camera lists it
};

class CardFs {
 public:
  CardFs(const Camera& camera, size_t cacheBytes, bool foreground)
      : camera_(camera), files_(cacheBytes), thumbs_(kThumbnailCacheBytes), foreground_(foreground),
        mounted_(std::time(nullptr)) {}

  // The background mount has no terminal: its messages go to syslog (the
  // journal), where someone can find them.
  void Log(const std::string& text) const {
    DebugLine("mount: " + text);
    if (foreground_) {
      std::fprintf(stderr, "kamvio: %s\n", text.c_str());
    } else {
      syslog(LOG_WARNING, "%s", text.c_str());
    }
  }

  // --- the operations --------------------------------------------------

  void GetAttr(const char* path, struct stat* st, Handle* h) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = mounted_;
    if (h != nullptr && h->write) return FileStat(st, h->buffer.size(), std::time(nullptr), 0644);
    std::vector<std::string> parts = Components(path);
    const bool thumbs = !parts.empty() && parts[0] == kThumbnails;
    if (thumbs) parts.erase(parts.begin());
    if (parts.empty()) return FolderStat(st, thumbs);
    if (!thumbs && IsMarker(parts)) {
      const std::string note = MissingNote();
      if (note.empty()) throw FsError{ENOENT};
      return FileStat(st, note.size(), std::time(nullptr), 0444);
    }
    if (thumbs) {
      const Node folder = Resolve(parts);
      if (folder.kind == Node::kFolder) return FolderStat(st, true);
      const Node file = ThumbnailSource(parts);
      const std::shared_ptr<const Bytes> png = Thumbnail(file.path);
      const Attr a = Attributes(file.path);
      return FileStat(st, png->size(), a.mtime, 0444);
    }
    const Node node = Resolve(parts);
    if (node.kind == Node::kFolder) return FolderStat(st, false);
    if (node.kind == Node::kMissing) {
      if (const Handle* w = Writer(JoinPath(parts, parts.size()))) {
        return FileStat(st, w->buffer.size(), std::time(nullptr), 0644);
      }
      throw FsError{ENOENT};
    }
    const Attr a = Attributes(node.path);
    FileStat(st, a.size, a.mtime, 0644);
  }

  // opendir: the folder's entries as they are now, handed out by readdir
  // in pieces (by offset) from this copy.
  uint64_t OpenDir(const char* path) {
    std::vector<std::string> parts = Components(path);
    const bool thumbs = !parts.empty() && parts[0] == kThumbnails;
    if (thumbs) parts.erase(parts.begin());
    const Node node = Resolve(parts);
    if (node.kind != Node::kFolder) throw FsError{node.kind == Node::kMissing ? ENOENT : ENOTDIR};
    DirList list;
    list.names = {{".", true}, {"..", true}};
    if (!thumbs && parts.empty()) {
      list.names.emplace_back(kThumbnails, true);
      if (!MissingNote().empty()) list.names.emplace_back(kIncompleteMarker, false);
    }
    const Folder& contents = Contents(node.path);
    list.missing = contents.missing;
    list.folder = node.path.empty() ? "/" : node.path;
    for (const Entry& e : contents.entries) {
      // A file known to have no thumbnail is not offered one.
      const std::string camera = node.path.empty() ? e.name : node.path + "/" + e.name;
      if (thumbs && !e.folder && noThumbnail_.count(Upper(camera)) != 0) continue;
      list.names.emplace_back(thumbs && !e.folder ? e.name + ".png" : e.name, e.folder);
    }
    if (!thumbs) {
      // Files being written here that the camera does not list yet.
      for (const auto& [id, h] : handles_) {
        if (!h->write || Upper(ParentOf(h->path)) != Upper(node.path)) continue;
        if (contents.Find(NameOf(h->path)) != nullptr) continue;
        list.names.emplace_back(NameOf(h->path), false);
      }
    }
    const uint64_t id = next_++;
    dirs_[id] = std::move(list);
    return id;
  }

  // Every entry after `offset`, as many as fit. A folder that could not be
  // listed whole then ends in EIO, after the entries it has, so ls, cp,
  // rsync and file managers report the gap instead of copying part of it.
  void ReadDir(uint64_t id, void* buf, fuse_fill_dir_t filler, off_t offset) {
    auto it = dirs_.find(id);
    if (it == dirs_.end()) throw FsError{EBADF};
    const DirList& list = it->second;
    struct stat folder {};
    folder.st_mode = S_IFDIR | 0755;
    struct stat file {};
    file.st_mode = S_IFREG | 0644;
    const size_t from = offset < 0 ? 0 : static_cast<size_t>(offset);
    for (size_t i = from; i < list.names.size(); ++i) {
      const auto& [name, isFolder] = list.names[i];
      if (filler(buf, name.c_str(), isFolder ? &folder : &file, static_cast<off_t>(i + 1),
                 static_cast<fuse_fill_dir_flags>(0)) != 0) {
        return;  // the rest in the next call
      }
    }
    if (list.missing > 0 && from >= list.names.size()) {
      // Logged once per folder: a file manager reads it again and again.
      if (failedReads_.insert(Upper(list.folder)).second) {
        Log("reading " + list.folder + " fails after its " + std::to_string(list.names.size() - 2) +
            " listed entries: " + std::to_string(list.missing) + " more could not be listed");
      }
      throw FsError{EIO};
    }
  }

  void ReleaseDir(uint64_t id) { dirs_.erase(id); }

  uint64_t Open(const char* path, int flags) {
    std::vector<std::string> parts = Components(path);
    auto h = std::make_unique<Handle>();
    if (!parts.empty() && parts[0] == kThumbnails) {
      if ((flags & O_ACCMODE) != O_RDONLY) throw FsError{EACCES};
      parts.erase(parts.begin());
      const Node file = ThumbnailSource(parts);
      h->thumbnail = true;
      h->path = file.path;
      h->data = Thumbnail(file.path);
      return Keep(std::move(h));
    }
    if (IsMarker(parts)) {
      if ((flags & O_ACCMODE) != O_RDONLY) throw FsError{EACCES};
      const std::string note = MissingNote();
      if (note.empty()) throw FsError{ENOENT};
      h->data = std::make_shared<const Bytes>(note.begin(), note.end());
      return Keep(std::move(h));
    }
    const Node node = Resolve(parts);
    const std::string asked = JoinPath(parts, parts.size());
    if (node.kind == Node::kFolder) throw FsError{EISDIR};
    if (node.kind == Node::kMissing) {
      // Being written by another open: readers see what is there so far.
      const Handle* w = Writer(asked);
      if (w == nullptr) throw FsError{ENOENT};
      h->path = w->path;
      if ((flags & O_ACCMODE) == O_RDONLY) {
        h->data = std::make_shared<const Bytes>(w->buffer);
        return Keep(std::move(h));
      }
      h->write = true;
      h->buffer = (flags & O_TRUNC) != 0 ? Bytes() : w->buffer;
      h->dirty = true;
      return Keep(std::move(h));
    }
    h->path = node.path;
    if ((flags & O_ACCMODE) != O_RDONLY) {
      // Changing a file means replacing it whole on close.
      h->write = true;
      if ((flags & O_TRUNC) != 0) {
        h->dirty = true;
      } else {
        h->buffer = *Fetch(node.path);
      }
    }
    return Keep(std::move(h));
  }

  uint64_t Create(const char* path) {
    std::vector<std::string> parts = Components(path);
    if (parts.empty() || parts[0] == kThumbnails) throw FsError{EACCES};
    const std::string name = parts.back();
    std::string why;
    if (!IsValidCameraName(name, &why)) {
      Log("cannot create " + JoinPath(parts, parts.size()) + ": " + why);
      throw FsError{name.size() > kMaxNameLength ? ENAMETOOLONG : EINVAL};
    }
    parts.pop_back();
    const Node folder = Resolve(parts);
    if (folder.kind != Node::kFolder) throw FsError{folder.kind == Node::kMissing ? ENOENT : ENOTDIR};
    auto h = std::make_unique<Handle>();
    h->path = folder.path.empty() ? name : folder.path + "/" + name;
    h->write = true;
    h->dirty = true;
    return Keep(std::move(h));
  }

  int Read(Handle* h, char* buf, size_t size, off_t offset) {
    // The kernel reads a page again after a failed read-ahead: a download
    // that failed once fails every read of this open, so no reader gets a
    // part of the file.
    if (h->failed) throw FsError{EIO};
    if (!h->write && !h->data) {
      try {
        h->data = Fetch(h->path);
      } catch (const FsError&) {
        h->failed = true;
        throw;
      }
    }
    const Bytes& bytes = h->write ? h->buffer : *h->data;
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
    const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<int>(n);
  }

  int Write(Handle* h, const char* buf, size_t size, off_t offset) {
    if (!h->write) throw FsError{EBADF};
    // The camera takes files of at most 2 GiB - 1 (a signed 32-bit length).
    if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(INT_MAX)) throw FsError{EFBIG};
    const size_t end = static_cast<size_t>(offset) + size;
    if (end > h->buffer.size()) h->buffer.resize(end);
    std::memcpy(h->buffer.data() + offset, buf, size);
    h->dirty = true;
    return static_cast<int>(size);
  }

  void Truncate(const char* path, off_t size, Handle* h) {
    std::vector<std::string> parts = Components(path);
    if (!parts.empty() && parts[0] == kThumbnails) throw FsError{EACCES};
    if (h == nullptr || !h->write) h = MutableWriter(JoinPath(parts, parts.size()));
    // Nobody is writing it: the camera cannot change a file in place.
    if (h == nullptr) throw FsError{EPERM};
    if (size < 0 || size > INT_MAX) throw FsError{EFBIG};
    h->buffer.resize(static_cast<size_t>(size));
    h->dirty = true;
  }

  // close(): a file written is uploaded now, so its writer learns the outcome.
  void Flush(Handle* h) {
    if (h->write && h->dirty) Upload(h);
  }

  void Release(uint64_t id) {
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    std::unique_ptr<Handle> h = std::move(it->second);
    handles_.erase(it);
    if (h->write && h->dirty) {
      try {
        Upload(h.get());
      } catch (const FsError&) {
        // Logged; nobody is left to tell.
      }
    }
  }

  void Unlink(const char* path) {
    std::vector<std::string> parts = Components(path);
    if (!parts.empty() && parts[0] == kThumbnails) throw FsError{EACCES};
    const Node node = Resolve(parts);
    if (node.kind == Node::kFolder) throw FsError{EISDIR};
    if (node.kind == Node::kMissing) throw FsError{ENOENT};
    if (!Reachable()) throw FsError{EIO};
    try {
      camera_.session.Erase(node.path);
    } catch (const qxkamvio::CameraError& e) {
      Log("cannot erase " + node.path + ": " + e.what());
      if (e.Code() == 0) NoAnswer("erasing " + node.path);
      Forget(node.path);
      throw FsError{ErrnoOf(e.Code())};
    }
    Log("erased " + node.path);
    Forget(node.path);
  }

  void StatFs(struct statvfs* st) {
    // While the camera does not answer: the counts it gave last.
    if (Reachable()) {
      try {
        counts_ = camera_.session.GetCounts();
        haveCounts_ = true;
      } catch (const qxkamvio::CameraError& e) {
        Log(std::string("cannot read the picture counts: ") + e.what());
        NoAnswer("the picture counts");
        if (!haveCounts_) throw FsError{EIO};
      }
    } else if (!haveCounts_) {
      throw FsError{EIO};
    }
    const qxkamvio::Counts counts = counts_;
    std::memset(st, 0, sizeof *st);
    // Inodes are pictures; bytes are pictures at the average size seen.
    uint64_t seen = 0;
    uint64_t bytes = 0;
    for (const auto& [path, a] : attrs_) {
      ++seen;
      bytes += a.size;
    }
    const uint64_t average = seen > 0 ? bytes / seen : 0;
    constexpr uint64_t kBlock = 4096;
    st->f_bsize = st->f_frsize = kBlock;
    st->f_blocks = (static_cast<uint64_t>(counts.taken) + counts.remaining) * average / kBlock;
    st->f_bfree = st->f_bavail = static_cast<uint64_t>(counts.remaining) * average / kBlock;
    st->f_files = static_cast<uint64_t>(counts.taken) + counts.remaining;
    st->f_ffree = st->f_favail = counts.remaining;
    st->f_namemax = kMaxNameLength;
  }

  Handle* Find(uint64_t id) {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second.get();
  }

 private:
  struct Entry {
    std::string name;
    bool folder = false;
  };
  struct Folder {
    std::vector<Entry> entries;
    std::map<std::string, size_t> byName;  // upper-case name -> index in entries
    Clock::time_point at;
    std::string path;  // the camera path, "" for the root
    int missing = 0;  // entries the camera counts that could not be listed
    const Entry* Find(const std::string& name) const {
      auto it = byName.find(Upper(name));
      return it == byName.end() ? nullptr : &entries[it->second];
    }
  };
  struct Attr {
    uint64_t size = 0;
    long long mtime = 0;
  };
  // An open folder: its entries (name, is a folder) from "." on.
  struct DirList {
    std::vector<std::pair<std::string, bool>> names;
    int missing = 0;
    std::string folder;  // for messages
  };

  static bool IsMarker(const std::vector<std::string>& parts) {
    return parts.size() == 1 && parts[0] == kIncompleteMarker;
  }

  // What the marker file at the root says, "" when the folder shows the
  // whole card and the camera answers (then there is no marker).
  std::string MissingNote() {
    // The card's count comes with the root's listing.
    try {
      Contents("");
    } catch (const FsError&) {
      // Said by the listing; the note tells what is known.
    }
    std::string note;
    if (haveCard_ && card_.Missing() > 0) {
      note += std::to_string(card_.Missing()) + " of " + std::to_string(card_.total) +
              " files on the card are not shown here: the library lists at most 4,437 files of a card and 255 "
              "entries of a folder.\n";
      for (const auto& [key, f] : folders_) {
        if (f.missing > 0) {
          note += "  " + (f.path.empty() ? std::string("/") : f.path) + ": " + std::to_string(f.missing) +
                  " entries not shown; reading it ends in an input/output error\n";
        }
      }
      note += "To reach them: kamvio get --all -o DIR imports what is listed, kamvio rm --imported DIR erases "
              "it, then import again.\n";
    }
    if (!online_) {
      char when[16];
      struct tm t {};
      localtime_r(&lostAt_, &t);
      std::strftime(when, sizeof when, "%H:%M:%S", &t);
      note += std::string("The camera stopped answering at ") + when +
              ": folders and sizes are shown as they were listed before, files read before are served from "
              "the cache, anything else fails with an input/output error. The mount checks every " +
              std::to_string(kReconnectMs / 1000) + " s and carries on when the camera answers again.\n";
    }
    return note;
  }

  // Whether the camera may be asked now. After it stopped answering, no
  // request goes to it (the caller serves its cache or fails at once) until
  // kReconnectMs have passed; then one status query, on the session or on a
  // session opened anew (a camera that was restarted hung up the old one),
  // tells whether it is back.
  bool Reachable() {
    if (online_) return true;
    if (Clock::now() < nextTry_) return false;
    nextTry_ = Clock::now() + std::chrono::milliseconds(kReconnectMs);
    bool answers = haveSession_ && camera_.session.Connected();
    if (!answers && camera_.reopen) {
      haveSession_ = camera_.reopen();
      answers = haveSession_ && camera_.session.Connected();
    }
    if (!answers) return false;
    online_ = true;
    Log("the camera answers again");
    // It may have changed meanwhile: list again. Sizes and times stay, so
    // what was cached is still served if the camera goes silent again; a
    // file that changed size fails its next read once and is asked again.
    haveCard_ = false;
    for (auto& [key, f] : folders_) f.at = Clock::time_point();
    return true;
  }

  // A request failed without a camera code: when a status query gets no
  // answer either, the camera stopped answering.
  void NoAnswer(const std::string& what) {
    if (online_ && !camera_.session.Connected()) Lost(what);
  }
  // The camera is known not to answer (the failure was checked so already).
  void Lost(const std::string& what) {
    if (!online_) return;
    online_ = false;
    lostAt_ = std::time(nullptr);
    nextTry_ = Clock::now() + std::chrono::milliseconds(kReconnectMs);
    Log("the camera stopped answering (" + what + "); serving what is cached, and checking every " +
        std::to_string(kReconnectMs / 1000) + " s");
  }

  static void FolderStat(struct stat* st, bool readOnly) {
    st->st_mode = S_IFDIR | (readOnly ? 0555 : 0755);
    st->st_nlink = 2;
  }
  static void FileStat(struct stat* st, uint64_t size, long long mtime, mode_t mode) {
    st->st_mode = S_IFREG | mode;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    st->st_blksize = 128 * 1024;
    st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(mtime);
  }

  uint64_t Keep(std::unique_ptr<Handle> h) {
    const uint64_t id = next_++;
    handles_[id] = std::move(h);
    return id;
  }

  const Handle* Writer(const std::string& path) { return MutableWriter(path); }
  Handle* MutableWriter(const std::string& path) {
    for (auto& [id, h] : handles_) {
      if (h->write && Upper(h->path) == Upper(path)) return h.get();
    }
    return nullptr;
  }

  bool Stale(Clock::time_point at) const {
    return Clock::now() - at >= std::chrono::milliseconds(kListingRefreshMs);
  }

  // A folder's listing, asked again once it is older than the refresh
  // interval. Files that left it lose their cached size and bytes.
  const Folder& Contents(const std::string& folder) {
    const std::string key = Upper(folder);
    auto it = folders_.find(key);
    if (it != folders_.end() && !Stale(it->second.at)) return it->second;
    // While the camera does not answer: what it listed last.
    if (!Reachable()) {
      if (it != folders_.end()) return it->second;
      throw FsError{EIO};
    }
    FolderContents contents;
    try {
      if (!haveCard_ || Stale(cardAt_)) {
        card_ = ListCard(camera_);
        // The search by name costs thousands of queries: asked again only
        // when the card's count changes, its finds reused meanwhile.
        if (card_.Missing() > 0 && card_.total != searchedTotal_) {
          card_ = ListCard(camera_, true);
          searchedTotal_ = card_.total;
          byName_ = card_.byName;
          if (card_.foundByName > 0) {
            Log("found " + std::to_string(card_.foundByName) +
                " files the listings could not reach, by the camera's naming rule");
          }
        } else if (card_.Missing() > 0) {
          std::set<std::string> listed;
          for (const CameraFile& f : card_.files) listed.insert(Upper(DisplayPath(f)));
          for (const CameraFile& f : byName_) {
            if (card_.Missing() > 0 && listed.insert(Upper(DisplayPath(f))).second) card_.files.push_back(f);
          }
        }
        cardAt_ = Clock::now();
        haveCard_ = true;
        if (card_.Missing() != reportedCardMissing_) {
          reportedCardMissing_ = card_.Missing();
          if (card_.Missing() > 0) {
            Log(std::to_string(card_.Missing()) + " of " + std::to_string(card_.total) +
                " files on the card could not be listed; " + kIncompleteMarker + " at the mount's root says more");
          }
        }
      }
      contents = ListFolderContents(camera_, folder, card_);
    } catch (const CommandFailure& f) {
      if (f.failure.cameraCode == 0) {
        Log("cannot list " + (folder.empty() ? std::string("/") : folder) + ": " + f.failure.message);
        // A listing nobody answered was checked with a status query already.
        const std::string what = "the listing of " + (folder.empty() ? std::string("/") : folder);
        if (f.failure.exit == kUnreachable) {
          Lost(what);
        } else {
          NoAnswer(what);
        }
        if (!online_ && folders_.count(key) != 0) return folders_[key];
        folders_.erase(key);
        throw FsError{EIO};
      }
      folders_.erase(key);
      throw FsError{ErrnoOf(f.failure.cameraCode)};
    } catch (const std::invalid_argument&) {
      folders_.erase(key);
      throw FsError{ENOENT};
    } catch (const qxkamvio::CameraError& e) {
      folders_.erase(key);
      Log("cannot list " + (folder.empty() ? std::string("/") : folder) + ": " + e.what());
      throw FsError{EIO};
    }
    Folder fresh;
    fresh.at = Clock::now();
    fresh.path = folder;
    fresh.missing = contents.Missing();
    for (const std::string& f : contents.folders) fresh.entries.push_back(Entry{NameOf(f), true});
    for (const CameraFile& f : contents.files) fresh.entries.push_back(Entry{f.name, false});
    for (size_t i = 0; i < fresh.entries.size(); ++i) fresh.byName.emplace(Upper(fresh.entries[i].name), i);
    // Said once per change, not at every refresh.
    int& reported = reportedMissing_[key];
    if (contents.Missing() != reported && contents.Missing() > 0) {
      Log(std::to_string(contents.Missing()) + " entries of " + (folder.empty() ? std::string("/") : folder) +
          " could not be listed (the library lists at most 4,437 files of a card and 255 entries of a folder)");
    }
    reported = contents.Missing();
    // What is no longer listed here is forgotten.
    for (auto a = attrs_.begin(); a != attrs_.end();) {
      if (ParentOf(a->first) != key || fresh.byName.count(NameOf(a->first)) != 0) {
        ++a;
      } else {
        files_.Drop(a->first);
        thumbs_.Drop(a->first);
        noThumbnail_.erase(a->first);
        a = attrs_.erase(a);
      }
    }
    return folders_[key] = std::move(fresh);
  }

  // The camera path that parts name, walking the listings from the root;
  // names compare as the camera compares them (case-insensitively).
  Node Resolve(const std::vector<std::string>& parts) {
    Node node;
    node.kind = Node::kFolder;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (node.kind != Node::kFolder) throw FsError{ENOTDIR};
      const Entry* found = Contents(node.path).Find(parts[i]);
      if (found == nullptr) return Node{Node::kMissing, ""};
      node.path = node.path.empty() ? found->name : node.path + "/" + found->name;
      node.kind = found->folder ? Node::kFolder : Node::kFile;
    }
    return node;
  }

  // The camera file whose thumbnail .thumbnails/parts names (NAME.png).
  Node ThumbnailSource(std::vector<std::string> parts) {
    std::string& last = parts.back();
    if (last.size() <= 4 || Upper(last.substr(last.size() - 4)) != ".PNG") throw FsError{ENOENT};
    last.resize(last.size() - 4);
    const Node file = Resolve(parts);
    if (file.kind != Node::kFile) throw FsError{ENOENT};
    return file;
  }

  Attr Attributes(const std::string& path) {
    const std::string key = Upper(path);
    auto it = attrs_.find(key);
    if (it != attrs_.end()) return it->second;
    const CameraFile file = FromListed(path);
    uint64_t size = 0;
    Failure failure;
    if (!Reachable()) throw FsError{EIO};
    if (!FileSize(camera_, file, &size, &failure)) {
      Log("cannot read the size of " + path + ": " + failure.message);
      if (failure.cameraCode == 0) NoAnswer("the size of " + path);
      throw FsError{failure.cameraCode != 0 ? ErrnoOf(failure.cameraCode) : EIO};
    }
    const CaptureTime when = FileCaptureTime(camera_, file);
    Attr a{size, when.known ? when.Epoch() : static_cast<long long>(mounted_)};
    attrs_[key] = a;
    return a;
  }

  // The whole file, from the cache or downloaded now; its length must be
  // the size the folder showed.
  std::shared_ptr<const Bytes> Fetch(const std::string& path) {
    const std::string key = Upper(path);
    const Attr a = Attributes(path);
    if (std::shared_ptr<const Bytes> hit = files_.Get(key, a.size, a.mtime)) return hit;
    Bytes data;
    if (!Reachable()) throw FsError{EIO};
    try {
      data = camera_.session.Download(path);
    } catch (const qxkamvio::CameraError& e) {
      Log("cannot download " + path + ": " + e.what());
      if (e.Code() == 0) NoAnswer("downloading " + path);
      throw FsError{EIO};
    }
    if (data.size() != a.size) {
      Log("cannot read " + path + ": " + std::to_string(data.size()) + " bytes arrived where the camera reported " +
          std::to_string(a.size) + " (it changed; read it again)");
      Forget(path);
      throw FsError{EIO};
    }
    auto shared = std::make_shared<const Bytes>(std::move(data));
    files_.Put(key, a.size, a.mtime, shared);
    return shared;
  }

  std::shared_ptr<const Bytes> Thumbnail(const std::string& path) {
    const std::string key = Upper(path);
    const Attr a = Attributes(path);
    if (std::shared_ptr<const Bytes> hit = thumbs_.Get(key, a.size, a.mtime)) return hit;
    qxkamvio::Thumbnail t;
    if (!Reachable()) throw FsError{EIO};
    try {
      t = camera_.session.GetThumbnail(path);
    } catch (const qxkamvio::CameraError& e) {
      if (e.Code() == 0x2010) {  // not a picture: no thumbnail
        noThumbnail_.insert(key);
        throw FsError{ENOENT};
      }
      Log("cannot read the thumbnail of " + path + ": " + e.what());
      if (e.Code() == 0) NoAnswer("the thumbnail of " + path);
      throw FsError{EIO};
    }
    char* memory = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&memory, &length);
    if (out == nullptr) throw FsError{ENOMEM};
    std::string error;
    const bool ok = WriteRgbPng(out, t.width, t.height, t.rgb.data(), &error);
    std::fclose(out);
    std::unique_ptr<char, decltype(&std::free)> owned(memory, &std::free);
    if (!ok) {
      Log("cannot make the PNG of " + path + ": " + error);
      throw FsError{EIO};
    }
    auto png = std::make_shared<const Bytes>(memory, memory + length);
    thumbs_.Put(key, a.size, a.mtime, png);
    return png;
  }

  void Upload(Handle* h) {
    h->dirty = false;  // one attempt per close: a failure is reported, not retried unseen
    const std::string folder = ParentOf(h->path);
    const std::string name = NameOf(h->path);
    if (h->buffer.empty()) {
      Log("cannot store " + h->path + ": the camera cannot store an empty file");
      throw FsError{EIO};
    }
    std::string stored;
    if (!Reachable()) {
      Log("cannot store " + h->path + ": the camera does not answer");
      throw FsError{EIO};
    }
    try {
      stored = camera_.session.Upload(folder, name, h->buffer, {}, true);
      // The upload's result cannot tell that the camera kept the file; ask.
      if (static_cast<size_t>(camera_.session.Size(stored)) != h->buffer.size()) {
        Log("cannot store " + h->path + ": the camera did not keep the file");
        Forget(h->path);
        throw FsError{EIO};
      }
    } catch (const qxkamvio::CameraError& e) {
      Log("cannot store " + h->path + ": " + e.what());
      if (e.Code() == 0) NoAnswer("storing " + h->path);
      Forget(h->path);
      throw FsError{ErrnoOf(e.Code())};
    } catch (const std::invalid_argument& e) {
      Log("cannot store " + h->path + ": " + e.what());
      throw FsError{EINVAL};
    }
    Log("stored " + stored);
    Forget(stored);
  }

  // After a change through this mount: the folder is listed again, the
  // file's size, bytes and thumbnail asked again.
  void Forget(const std::string& path) {
    const std::string key = Upper(path);
    folders_.erase(Upper(ParentOf(path)));
    haveCard_ = false;
    attrs_.erase(key);
    files_.Drop(key);
    thumbs_.Drop(key);
    noThumbnail_.erase(key);
  }

  const Camera& camera_;
  CardListing card_;
  Clock::time_point cardAt_;
  bool haveCard_ = false;
  std::map<std::string, Folder> folders_;  // by upper-case folder path
  std::map<std::string, Attr> attrs_;      // by upper-case file path
  ByteCache files_;
  ByteCache thumbs_;
  std::set<std::string> noThumbnail_;  // files that are not pictures (upper case)
  std::map<uint64_t, std::unique_ptr<Handle>> handles_;
  std::map<uint64_t, DirList> dirs_;  // open folders
  uint64_t next_ = 1;
  std::map<std::string, int> reportedMissing_;  // by folder key: the gap last logged
  int reportedCardMissing_ = 0;
  int searchedTotal_ = -1;              // the card's count at the last search by name
  std::vector<CameraFile> byName_;      // what it found
  std::set<std::string> failedReads_;  // folders whose cut read was logged
  qxkamvio::Counts counts_;
  bool haveCounts_ = false;
  bool online_ = true;       // the camera answered the last request
  bool haveSession_ = true;  // false while a session could not be opened again
  Clock::time_point nextTry_;
  std::time_t lostAt_ = 0;
  bool foreground_;
  std::time_t mounted_;
};

CardFs* g_fs = nullptr;

// Runs one operation: its errno on failure, and nothing thrown into libfuse.
template <typename F>
int Guard(const char* what, const char* path, F&& op) {
  try {
    return op();
  } catch (const FsError& e) {
    return -e.code;
  } catch (const CommandFailure& f) {
    g_fs->Log(std::string(what) + " " + path + ": " + f.failure.message);
    return -(f.failure.cameraCode != 0 ? ErrnoOf(f.failure.cameraCode) : EIO);
  } catch (const std::bad_alloc&) {
    g_fs->Log(std::string(what) + " " + path + ": out of memory");
    return -ENOMEM;
  } catch (const std::exception& e) {
    g_fs->Log(std::string(what) + " " + path + ": " + e.what());
    return -EIO;
  }
}

Handle* HandleOf(struct fuse_file_info* fi) { return fi != nullptr ? g_fs->Find(fi->fh) : nullptr; }

// What the camera cannot do.
int NotPermitted() { return -EPERM; }

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = [](struct fuse_conn_info*, struct fuse_config* cfg) -> void* {
    cfg->entry_timeout = kKernelCacheSeconds;
    cfg->attr_timeout = kKernelCacheSeconds;
    cfg->negative_timeout = 0;
    return nullptr;
  };
  ops.getattr = [](const char* path, struct stat* st, struct fuse_file_info* fi) {
    return Guard("stat", path, [&] {
      g_fs->GetAttr(path, st, HandleOf(fi));
      return 0;
    });
  };
  ops.opendir = [](const char* path, struct fuse_file_info* fi) {
    return Guard("list", path, [&] {
      fi->fh = g_fs->OpenDir(path);
      return 0;
    });
  };
  ops.readdir = [](const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags) {
    return Guard("list", path, [&] {
      g_fs->ReadDir(fi->fh, buf, filler, offset);
      return 0;
    });
  };
  ops.releasedir = [](const char*, struct fuse_file_info* fi) {
    g_fs->ReleaseDir(fi->fh);
    return 0;
  };
  ops.open = [](const char* path, struct fuse_file_info* fi) {
    return Guard("open", path, [&] {
      fi->fh = g_fs->Open(path, fi->flags);
      return 0;
    });
  };
  ops.create = [](const char* path, mode_t, struct fuse_file_info* fi) {
    return Guard("create", path, [&] {
      fi->fh = g_fs->Create(path);
      return 0;
    });
  };
  ops.read = [](const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Guard("read", path, [&] {
      Handle* h = HandleOf(fi);
      return h == nullptr ? -EBADF : g_fs->Read(h, buf, size, offset);
    });
  };
  ops.write = [](const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Guard("write", path, [&] {
      Handle* h = HandleOf(fi);
      return h == nullptr ? -EBADF : g_fs->Write(h, buf, size, offset);
    });
  };
  ops.truncate = [](const char* path, off_t size, struct fuse_file_info* fi) {
    return Guard("truncate", path, [&] {
      g_fs->Truncate(path, size, HandleOf(fi));
      return 0;
    });
  };
  ops.flush = [](const char* path, struct fuse_file_info* fi) {
    return Guard("close", path, [&] {
      if (Handle* h = HandleOf(fi)) g_fs->Flush(h);
      return 0;
    });
  };
  ops.release = [](const char* path, struct fuse_file_info* fi) {
    return Guard("close", path, [&] {
      g_fs->Release(fi->fh);
      return 0;
    });
  };
  ops.unlink = [](const char* path) {
    return Guard("rm", path, [&] {
      g_fs->Unlink(path);
      return 0;
    });
  };
  ops.statfs = [](const char* path, struct statvfs* st) {
    return Guard("statfs", path, [&] {
      g_fs->StatFs(st);
      return 0;
    });
  };
  ops.rename = [](const char*, const char*, unsigned int) { return NotPermitted(); };
  ops.mkdir = [](const char*, mode_t) { return NotPermitted(); };
  ops.rmdir = [](const char*) { return NotPermitted(); };
  ops.chmod = [](const char*, mode_t, struct fuse_file_info*) { return NotPermitted(); };
  ops.chown = [](const char*, uid_t, gid_t, struct fuse_file_info*) { return NotPermitted(); };
  ops.utimens = [](const char*, const struct timespec*, struct fuse_file_info*) { return NotPermitted(); };
  ops.link = [](const char*, const char*) { return NotPermitted(); };
  ops.symlink = [](const char*, const char*) { return NotPermitted(); };
  ops.mknod = [](const char*, mode_t, dev_t) { return NotPermitted(); };
  return ops;
}

// This process's command line, as it was started.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// --background: the same command again, detached in a session of its own,
// its standard error and the ready line on a pipe read here until the copy
// has mounted (or ended).
int StartInBackground(const Camera& camera, const MountOptions& opt) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("mount-failed", std::string("cannot start: ") + std::strerror(errno));
  std::vector<std::string> args = OwnArguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kNotifyVariable, std::strlen(kNotifyVariable)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kNotifyVariable) + "=3");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return Fail("mount-failed", std::string("cannot start the background mount: ") + std::strerror(spawned));
  }
  std::string said;
  char piece[512];
  for (;;) {
    const ssize_t n = read(fds[0], piece, sizeof piece);
    if (n > 0) {
      said.append(piece, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  const size_t ready = said.find(kReadyLine);
  if (ready == std::string::npos) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!said.empty()) std::fputs(said.c_str(), stderr);  // the copy's own report
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    return Fail("mount-failed", "the background mount of " + opt.dir + " ended before it mounted");
  }
  said.erase(ready, std::strlen(kReadyLine));
  if (!said.empty()) std::fputs(said.c_str(), stderr);
  Emit("mounted " + camera.where + " on " + opt.dir + " in the background (process " + std::to_string(pid) +
           "); fusermount3 -u " + opt.dir + " unmounts",
       Json{{"type", "mounted"}, {"dir", opt.dir}, {"camera", camera.where}, {"pid", pid}, {"background", true}});
  return kOk;
}

}  // namespace

std::string MountPointProblem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOTCONN) {
      return "cannot mount on " + dir + ": a mount whose program ended is still there; fusermount3 -u " + dir +
             " removes it";
    }
    return "cannot mount on " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "cannot mount on " + dir + ": not a folder";
  return "";
}

int RunMount(const Camera& camera, const MountOptions& opt) {
  const char* notify = std::getenv(kNotifyVariable);
  if (opt.background && notify == nullptr) return StartInBackground(camera, opt);
  const int notifyFd = notify != nullptr ? std::atoi(notify) : -1;
  if (notifyFd >= 0) unsetenv(kNotifyVariable);

  if (notifyFd >= 0) openlog("kamvio", LOG_PID, LOG_USER);
  CardFs fs(camera, opt.cacheMiB << 20, notifyFd < 0);
  g_fs = &fs;
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "kamvio");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "fsname=kamvio,subtype=kamvio");
  const fuse_operations ops = Operations();
  struct fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (f == nullptr) {
    fuse_opt_free_args(&args);
    return Fail("mount-failed", "cannot set up the FUSE file system");
  }
  // libfuse installs its handlers only over the default ones: the first
  // Ctrl+C, SIGTERM or SIGHUP ends the loop after the operation in hand.
  // They are in place before the folder is mounted, so a signal that comes
  // as soon as it is there still unmounts it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  struct fuse_session* session = fuse_get_session(f);
  fuse_set_signal_handlers(session);
  if (Interrupted()) {  // came before libfuse's handlers
    fuse_remove_signal_handlers(session);
    fuse_destroy(f);
    fuse_opt_free_args(&args);
    return Fail("interrupted", "interrupted", kInterrupted);
  }
  if (fuse_mount(f, opt.dir.c_str()) != 0) {
    fuse_remove_signal_handlers(session);
    fuse_destroy(f);
    fuse_opt_free_args(&args);
    return Fail("mount-failed", "cannot mount on " + opt.dir + " (libfuse said why above)", kFailed,
                "a mount needs /dev/fuse and the right to mount: install fuse3 (fusermount3), or run as root");
  }
  DebugLine("mount: " + camera.where + " mounted on " + opt.dir);
  if (notifyFd >= 0) {
    // Background: tell the starter, then let go of its pipe and terminal.
    const ssize_t ignored = write(notifyFd, kReadyLine, std::strlen(kReadyLine));
    (void)ignored;
    close(notifyFd);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  } else {
    Emit("mounted " + camera.where + " on " + opt.dir + "; Ctrl+C or fusermount3 -u " + opt.dir + " unmounts",
         Json{{"type", "mounted"}, {"dir", opt.dir}, {"camera", camera.where}, {"background", false}});
  }
  const int result = fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  fuse_opt_free_args(&args);
  g_fs = nullptr;
  DebugLine("mount: unmounted " + opt.dir);
  if (notifyFd < 0) Emit("unmounted " + opt.dir, Json{{"type", "unmounted"}, {"dir", opt.dir}});
  if (result < 0) return Fail("mount-failed", "the FUSE loop on " + opt.dir + " failed: " + std::strerror(-result));
  return kOk;
}

}  // namespace kamvio::cli
