// SPDX-License-Identifier: MIT
// The POSIX side of kamvio's host seam (see platform.h): the only file of the
// portable parts of the tool that names an operating-system call.
//
// One file because its divisions share the signal state; they follow
// platform.h's, each opening with a "// --- name" line: signal state,
// process start, terminal and environment, signals, local files,
// append-only files, the folder lock, child processes.
#include "cli/os/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace kamvio::cli::platform {
namespace {

// --- signal state -----------------------------------------------------------
// Written by the main thread, read by the handler: each text lives in one of
// two buffers and a sig_atomic_t index says which one is whole.
struct SignalText {
  char buffer[2][512] = {};
  volatile sig_atomic_t current = -1;
  void Set(const std::string& text) {
    const int next = current == 0 ? 1 : 0;
    std::snprintf(buffer[next], sizeof buffer[next], "%s", text.c_str());
    current = text.empty() ? -1 : next;
  }
  const char* Get() const { return current < 0 ? nullptr : buffer[current]; }
};

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_count = 0;
SignalText g_stopMessage;
SignalText g_abortPath[kAbortSlots];

// The temporary files alive now, for the abort-now handler: a slot's path is
// whole while its flag is set (set after the path is written, cleared
// before it changes). Only the main thread changes them.
struct TemporarySlot {
  char path[1024] = {};
  volatile sig_atomic_t used = 0;
};
constexpr int kTemporarySlots = 256;
TemporarySlot g_temporaries[kTemporarySlots];

// The slot now holding `path`, or -1 when all are taken (that file is then
// left to the next run's sweep).
int RegisterTemporary(const std::string& path) {
  if (path.size() >= sizeof g_temporaries[0].path) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (g_temporaries[i].used) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].used = 1;
    return i;
  }
  return -1;
}

void ReleaseTemporary(int slot) {
  if (slot >= 0) g_temporaries[slot].used = 0;
}

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void OnSignal(int signal) {
  const int saved = errno;
  ++g_count;
  if (g_signal != 0 && signal == SIGINT) {
    // Ctrl+C again: abort now, leaving nothing half-written.
    WriteAll(STDERR_FILENO, "\nkamvio: aborted\n");
    for (const TemporarySlot& t : g_temporaries) {
      if (t.used) ::unlink(t.path);
    }
    if (const char* sock = g_abortPath[kAbortSocket].Get()) ::unlink(sock);
    if (const char* dir = g_abortPath[kAbortFolder].Get()) ::rmdir(dir);
    ::_exit(130);
  }
  if (g_signal == 0) {
    g_signal = signal;
    const char* text = g_stopMessage.Get();
    WriteAll(STDERR_FILENO, "\nkamvio: ");
    WriteAll(STDERR_FILENO, text != nullptr ? text : "stopping (Ctrl+C again to abort now)");
    WriteAll(STDERR_FILENO, "\n");
  }
  errno = saved;
}

thread_local WriteError t_writeError = WriteError::kNone;

WriteError KindOf(int err) {
  if (err == ENOSPC || err == EDQUOT) return WriteError::kDiskFull;
  if (err == EFBIG) return WriteError::kSizeLimit;
  if (err == EROFS || err == EACCES || err == EPERM) return WriteError::kNotWritable;
  return WriteError::kOther;
}

std::string Errno(const std::string& what) {
  t_writeError = KindOf(errno);
  return what + ": " + strerror(errno);
}

// Room kept free beyond the file itself: the temporary file's metadata, and
// a disk that is full to the last block helps nobody.
constexpr uint64_t kSpareBytes = 16 * 1024;

constexpr char kTemporaryPrefix[] = ".kamvio-";
constexpr size_t kTemporaryNameLength = sizeof kTemporaryPrefix - 1 + 6;  // mkstemp's XXXXXX

bool IsTemporaryName(const char* name) {
  return std::strlen(name) == kTemporaryNameLength &&
         std::strncmp(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) == 0;
}

}  // namespace

// --- process start ------------------------------------------------------------

std::vector<std::string> StartProcess(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// --- terminal and environment -------------------------------------------------

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int TerminalColumns() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void SetEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

long ProcessId() { return static_cast<long>(::getpid()); }

std::string ProcessName(long pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return name;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WriteStdout(const uint8_t* data, size_t size) {
  std::fflush(stdout);
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct tm LocalTime(std::time_t t) {
  struct tm local {};
  ::localtime_r(&t, &local);
  return local;
}

void Now(std::time_t* seconds, int* milliseconds) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  *seconds = now.tv_sec;
  *milliseconds = static_cast<int>(now.tv_usec / 1000);
}

// --- signals --------------------------------------------------------------------

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // The library retries interrupted calls anyway.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);  // a file size limit shows as a write error
  signal(SIGPIPE, SIG_IGN);
}

int SignalReceived() { return g_signal; }

void SetStopMessage(const std::string& text) { g_stopMessage.Set(text); }

void SetAbortPath(AbortSlot slot, const std::string& path) { g_abortPath[slot].Set(path); }

// --- local files ----------------------------------------------------------------

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data, std::string* error) {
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

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool MakeFolders(const std::string& dir, std::string* error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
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
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder";
    return false;
  }
  return true;
}

bool RegularFileFacts(const std::string& path, uint64_t* size, long long* mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  *mtime = static_cast<long long>(st.st_mtime);
  return true;
}

namespace {

// Reads fd from its start to its end in pieces.
bool ReadFd(int fd, const std::function<bool(const uint8_t*, size_t)>& piece) {
  uint8_t chunk[65536];
  off_t at = 0;
  while (true) {
    ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    at += got;
    if (!piece(chunk, static_cast<size_t>(got))) return false;
  }
}

// Drops the file's clean pages from the page cache, so the next read comes
// from the disk (its dirty pages must have been synced first).
void DropCachedPages(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

}  // namespace

bool ReadInPieces(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& piece,
                  bool fromDisk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fromDisk) DropCachedPages(fd);
  const bool ok = ReadFd(fd, piece);
  ::close(fd);
  return ok;
}

bool MakeDurable(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) *error = Errno("cannot sync " + path);
  ::close(fd);
  return ok;
}

WriteError LastWriteError() { return t_writeError; }

bool CheckRoom(const std::string& dir, uint64_t bytes, WriteError* kind, std::string* error) {
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *kind = WriteError::kNotWritable;
    *error = Errno("cannot write into " + dir);
    return false;
  }
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    if ((fs.f_flag & ST_RDONLY) != 0) {
      *kind = WriteError::kNotWritable;
      *error = "cannot write into " + dir + ": Read-only file system";
      return false;
    }
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < bytes + kSpareBytes) {
      *kind = WriteError::kDiskFull;
      *error = "no room in " + dir + " for " + std::to_string(bytes) + " more bytes (" + std::to_string(free) +
               " free)";
      return false;
    }
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur) {
    *kind = WriteError::kSizeLimit;
    *error = "a file of " + std::to_string(bytes) + " bytes is over this process's file size limit of " +
             std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes";
    return false;
  }
  return true;
}

struct TemporaryFile::State {
  std::string path;
  std::FILE* out = nullptr;
  bool placed = false;
  int slot = -1;  // in the abort-now handler's table
};

TemporaryFile::TemporaryFile() : state_(std::make_unique<State>()) {}

TemporaryFile::~TemporaryFile() {
  if (!state_->path.empty() && !state_->placed) ::unlink(state_->path.c_str());
  ReleaseTemporary(state_->slot);
  // Closing drops the flock.
  if (state_->out != nullptr) std::fclose(state_->out);
}

bool TemporaryFile::Create(const std::string& folder, std::string* error) {
  t_writeError = WriteError::kNone;
  std::string tmp = folder + "/" + kTemporaryPrefix + "XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = Errno("cannot create a temporary file in " + folder);
    return false;
  }
  state_->path = tmp;
  state_->slot = RegisterTemporary(tmp);
  // Held until the file has its name: a sweep of another run never takes a
  // temporary file that is still being written.
  ::flock(fd, LOCK_EX | LOCK_NB);
  // mkstemp makes the file private; give it the mode a new file would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  state_->out = ::fdopen(fd, "wb");
  if (state_->out == nullptr) {
    *error = Errno("cannot write " + tmp);
    ::close(fd);
    return false;
  }
  return true;
}

std::FILE* TemporaryFile::Stream() const { return state_->out; }

bool TemporaryFile::Finish(long long mtime, std::string* error) { return Written(mtime, error) && Sync(error); }

bool TemporaryFile::Written(long long mtime, std::string* error) {
  if (std::fflush(state_->out) != 0 || std::ferror(state_->out) != 0) {
    *error = Errno("cannot write " + state_->path);
    return false;
  }
  // The time before the sync, so that it is durable with the content.
  if (mtime >= 0) {
    struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(fileno(state_->out), times) != 0) {
      *error = Errno("cannot set the time of " + state_->path);
      return false;
    }
  }
#ifdef __linux__
  // Start the write-out now, while the next file arrives; Sync then mostly
  // waits for what is already under way.
  ::sync_file_range(fileno(state_->out), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

bool TemporaryFile::Sync(std::string* error) {
  if (::fsync(fileno(state_->out)) != 0) {
    *error = Errno("cannot write " + state_->path);
    return false;
  }
  return true;
}

bool TemporaryFile::ReadBack(const std::function<bool(const uint8_t*, size_t)>& piece, std::string* error) {
  DropCachedPages(fileno(state_->out));
  if (!ReadFd(fileno(state_->out), piece)) {
    *error = Errno("cannot read back " + state_->path);
    return false;
  }
  return true;
}

TemporaryFile::Move TemporaryFile::MoveTo(const std::string& target, bool replace, std::string* error) {
  const std::string& tmp = state_->path;
  if (replace) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      *error = Errno("cannot rename into " + target);
      return Move::kFailed;
    }
    state_->placed = true;
    ReleaseTemporary(state_->slot);
    state_->slot = -1;
    return Move::kDone;
  }
  // renameat2 refuses an existing target atomically; file systems without
  // it get link() (which also refuses one) and unlink().
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    state_->placed = true;
    ReleaseTemporary(state_->slot);
    state_->slot = -1;
    return Move::kDone;
  }
  if (errno == EEXIST) return Move::kExists;
  if (errno != EINVAL && errno != ENOSYS) {
    *error = Errno("cannot rename into " + target);
    return Move::kFailed;
  }
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return Move::kExists;
    *error = Errno("cannot link into " + target);
    return Move::kFailed;
  }
  state_->placed = true;
  ReleaseTemporary(state_->slot);
  state_->slot = -1;
  ::unlink(tmp.c_str());
  return Move::kDone;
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

// --- append-only files ------------------------------------------------------------

AppendOnlyFile::AppendOnlyFile() = default;

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendOnlyFile::Open(const std::string& path, std::string* content, size_t* tornBytes, std::string* error) {
  *tornBytes = 0;
  content->clear();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  char chunk[65536];
  while (true) {
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = Errno("cannot read " + path);
      return false;
    }
    if (got == 0) break;
    content->append(chunk, static_cast<size_t>(got));
  }
  // A line without its newline is an append a crash cut short.
  const size_t end = content->rfind('\n');
  const size_t whole = end == std::string::npos ? 0 : end + 1;
  if (whole < content->size()) {
    *tornBytes = content->size() - whole;
    content->resize(whole);
    if (::ftruncate(fd_, static_cast<off_t>(whole)) != 0 || ::fsync(fd_) != 0) {
      *error = Errno("cannot cut the torn last line of " + path);
      return false;
    }
  }
  return true;
}

bool AppendOnlyFile::OpenLog(const std::string& path, std::string* error) {
  sync_ = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendOnlyFile::Append(const std::string& text, std::string* error, bool sync) {
  // One write: with O_APPEND it lands whole at the end, after any other
  // writer's line.
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) {
    if (n >= 0) errno = ENOSPC;
    *error = Errno("cannot append");
    return false;
  }
  if (sync && sync_ && ::fdatasync(fd_) != 0) {
    *error = Errno("cannot sync");
    return false;
  }
  return true;
}

// --- folder lock ------------------------------------------------------------------

FolderLock::FolderLock() = default;

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

FolderLock::Try FolderLock::TryTake(const std::string& path, long* holder, std::string* error) {
  *holder = 0;
  if (fd_ < 0) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      *error = Errno("cannot open the lock file " + path);
      return Try::kFailed;
    }
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *error = Errno("cannot lock " + path);
      return Try::kFailed;
    }
    char text[32] = {};
    if (::pread(fd_, text, sizeof text - 1, 0) > 0) *holder = std::strtol(text, nullptr, 10);
    return Try::kBusy;
  }
  // The holder's id, for the message of whoever waits next.
  const std::string pid = std::to_string(ProcessId()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; only the message loses it.
  }
  return Try::kTaken;
}

// --- child processes --------------------------------------------------------------

ChildProcess::ChildProcess() = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::Start(const std::string& commandLine, const std::vector<std::string>& args, bool outputToStderr,
                         std::string* error) {
  // The arguments reach the command through "$@": the shell expands it to
  // them exactly, so no quote, space or $(...) in a path is ever read as code.
  std::vector<std::string> words = {"/bin/sh", "-c", commandLine + " \"$@\"", "kamvio-exec"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputToStderr) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // kamvio ignores SIGPIPE and SIGXFSZ, and an ignored signal stays ignored
  // across exec: the command gets the defaults a shell would give it.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = std::string("cannot start /bin/sh: ") + strerror(rc);
    return false;
  }
  pid_ = pid;
  collected_ = false;
  return true;
}

bool ChildProcess::Ended(End* end) {
  if (pid_ <= 0 || collected_) return collected_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  collected_ = true;
  if (got < 0) {
    // Collected by someone else: nothing more can be known.
    end->exited = true;
    end->status = 127;
  } else if (WIFEXITED(status)) {
    end->exited = true;
    end->status = WEXITSTATUS(status);
  } else {
    end->exited = false;
    end->status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || collected_) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  while (::waitpid(static_cast<pid_t>(pid_), nullptr, 0) < 0 && errno == EINTR) {
  }
  collected_ = true;
}

}  // namespace kamvio::cli::platform
