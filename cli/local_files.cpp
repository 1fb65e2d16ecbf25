// Local file reading and the temporary-file-then-rename writer.
#include "cli/local_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace kamvio::cli {
namespace {

// One thread writes files; the errno of its last failed write.
int g_writeErrno = 0;

std::string Errno(const std::string& what) {
  g_writeErrno = errno;
  return what + ": " + strerror(errno);
}

// Room kept free beyond the file itself: the temporary file's metadata, and
// a disk that is full to the last block helps nobody.
constexpr uint64_t kSpareBytes = 16 * 1024;

std::string FolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

constexpr char kTemporaryPrefix[] = ".kamvio-";
constexpr size_t kTemporaryNameLength = sizeof kTemporaryPrefix - 1 + 6;  // mkstemp's XXXXXX

bool IsTemporaryName(const char* name) {
  return std::strlen(name) == kTemporaryNameLength &&
         std::strncmp(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) == 0;
}

// Each folder is swept once per run, before the first file is written there.
void SweepOnce(const std::string& folder) {
  static std::mutex m;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> guard(m);
    if (!swept.insert(folder).second) return;
  }
  SweepLeftoverTemporaries(folder, kLeftoverAgeSeconds);
}

// Renames tmp to target. Without replace the target must not exist at the
// moment of the rename: renameat2 checks that atomically; file systems
// without it get link() (which also refuses an existing target) and unlink().
WriteOutcome MoveIntoPlace(const std::string& tmp, const std::string& target, bool replace,
                           std::string* error) {
  if (replace) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return WriteOutcome::kWritten;
    *error = Errno("cannot rename into " + target);
    return WriteOutcome::kFailed;
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return WriteOutcome::kWritten;
  }
  if (errno == EEXIST) return WriteOutcome::kExists;
  if (errno != EINVAL && errno != ENOSYS) {
    *error = Errno("cannot rename into " + target);
    return WriteOutcome::kFailed;
  }
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return WriteOutcome::kExists;
    *error = Errno("cannot link into " + target);
    return WriteOutcome::kFailed;
  }
  ::unlink(tmp.c_str());
  return WriteOutcome::kWritten;
}

}  // namespace

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data,
                   std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    ::close(fd);
    return false;
  }
  data->clear();
  data->reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = Errno("cannot read " + path);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    if (data->size() + static_cast<size_t>(got) > maxBytes) {
      *error = path + " grew past " + std::to_string(maxBytes) + " bytes while being read";
      ::close(fd);
      return false;
    }
    data->insert(data->end(), chunk, chunk + got);
  }
  ::close(fd);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool MakeFolders(const std::string& dir, std::string* error) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    if (!path.empty() && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = Errno("cannot create folder " + path);
      return false;
    }
    pos = next + 1;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder";
    return false;
  }
  return true;
}

WriteOutcome WriteFileSafely(const std::string& target, const FillFn& fill, bool replace,
                             std::string* error, long long mtime) {
  g_writeErrno = 0;
  if (!replace && PathExists(target)) return WriteOutcome::kExists;
  const std::string folder = FolderOf(target);
  SweepOnce(folder);
  std::string tmp = folder + "/" + kTemporaryPrefix + "XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = Errno("cannot create a temporary file beside " + target);
    return WriteOutcome::kFailed;
  }
  // Held until the file has its name: a sweep of another run never takes a
  // temporary file that is still being written.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // mkstemp makes the file private; give it the mode a new file would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    *error = Errno("cannot write " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return WriteOutcome::kFailed;
  }
  bool ok = fill(out, error);
  if (ok && (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0)) {
    *error = Errno("cannot write " + target);
    ok = false;
  }
  if (ok && mtime >= 0) {
    struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(fileno(out), times) != 0) {
      *error = Errno("cannot set the time of " + target);
      ok = false;
    }
  }
  WriteOutcome outcome = ok ? MoveIntoPlace(tmp, target, replace, error) : WriteOutcome::kFailed;
  if (outcome != WriteOutcome::kWritten) ::unlink(tmp.c_str());
  // Everything was flushed and synced above; closing drops the flock.
  if (std::fclose(out) != 0 && outcome == WriteOutcome::kWritten) {
    *error = Errno("cannot write " + target);
    outcome = WriteOutcome::kFailed;
  }
  return outcome;
}

WriteOutcome WriteBytesSafely(const std::string& target, const uint8_t* data, size_t size, bool replace,
                              std::string* error, long long mtime) {
  return WriteFileSafely(
      target,
      [&](std::FILE* out, std::string* err) {
        if (size > 0 && std::fwrite(data, 1, size, out) != size) {
          *err = Errno("cannot write " + target);
          return false;
        }
        return true;
      },
      replace, error, mtime);
}

int LastWriteErrno() { return g_writeErrno; }

bool CheckRoom(const std::string& dir, uint64_t bytes, std::string* name, std::string* error) {
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *name = "not-writable";
    *error = Errno("cannot write into " + dir);
    return false;
  }
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    if ((fs.f_flag & ST_RDONLY) != 0) {
      *name = "not-writable";
      *error = "cannot write into " + dir + ": Read-only file system";
      return false;
    }
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < bytes + kSpareBytes) {
      *name = "disk-full";
      *error = "no room in " + dir + " for " + std::to_string(bytes) + " more bytes (" + std::to_string(free) +
               " free)";
      return false;
    }
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
    *name = "size-limit";
    *error = "a file of " + std::to_string(bytes) + " bytes is over this process's file size limit of " +
             std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes";
    return false;
  }
  return true;
}

std::string NumberedName(const std::string& path, unsigned n) {
  if (n == 0) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot in the folder part, or a leading dot of the name, is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0) {
    dot = path.size();
  }
  const std::string stem = path.substr(0, dot);
  const std::string ext = path.substr(dot);
  return stem + "~" + std::to_string(n) + ext;
}

bool RegularFileFacts(const std::string& path, uint64_t* size, long long* mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  *mtime = static_cast<long long>(st.st_mtime);
  return true;
}

namespace {

std::string Hex(const unsigned char* digest, unsigned length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Bytes(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

bool Sha256File(const std::string& path, std::string* hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  uint8_t chunk[65536];
  while (ok) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = EVP_DigestUpdate(ctx, chunk, static_cast<size_t>(got)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (ok) *hex = Hex(digest, length);
  return ok;
}

int SweepLeftoverTemporaries(const std::string& folder, long long minAgeSeconds) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Ours, a plain file, old enough that no writer can be between creating
    // it and locking it, and not locked by a writer now.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        now - st.st_mtime >= minAgeSeconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace kamvio::cli
