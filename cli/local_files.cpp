// Local file reading and the temporary-file-then-rename writer.
#include "cli/local_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kamvio::cli {
namespace {

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

std::string FolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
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
                             std::string* error) {
  if (!replace && PathExists(target)) return WriteOutcome::kExists;
  std::string tmp = FolderOf(target) + "/.kamvio-XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = Errno("cannot create a temporary file beside " + target);
    return WriteOutcome::kFailed;
  }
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
  if (std::fclose(out) != 0 && ok) {
    *error = Errno("cannot write " + target);
    ok = false;
  }
  WriteOutcome outcome = ok ? MoveIntoPlace(tmp, target, replace, error) : WriteOutcome::kFailed;
  if (outcome != WriteOutcome::kWritten) ::unlink(tmp.c_str());
  return outcome;
}

WriteOutcome WriteBytesSafely(const std::string& target, const uint8_t* data, size_t size, bool replace,
                              std::string* error) {
  return WriteFileSafely(
      target,
      [&](std::FILE* out, std::string* err) {
        if (size > 0 && std::fwrite(data, 1, size, out) != size) {
          *err = Errno("cannot write " + target);
          return false;
        }
        return true;
      },
      replace, error);
}

}  // namespace kamvio::cli
