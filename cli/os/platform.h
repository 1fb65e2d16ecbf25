// SPDX-License-Identifier: MIT
// The seam between kamvio and its operating system: every call the portable
// parts of the tool need from the host, in one small header, implemented
// once per host (platform_posix.cpp, platform_win32.cpp). An OS header is
// included only in cli/os/, in the FUSE file system (cli/mount/mount_fs.cpp)
// and in files named *_posix.* / *_win32.*; scripts/cli-os-headers.sh checks.
//
// Each operation says what it returns on failure; none throws.
#ifndef KAMVIO_CLI_PLATFORM_H
#define KAMVIO_CLI_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kamvio::cli::platform {

// --- process start --------------------------------------------------------

// Prepares the console (UTF-8 output on Windows) and returns the command
// line's arguments as UTF-8, the form every path inside the tool has.
std::vector<std::string> StartProcess(int argc, char** argv);

// --- terminal and environment -------------------------------------------

// Whether standard error is a terminal (progress bars go there only then).
bool StderrIsTerminal();
// The width of the terminal on standard error; 80 when unknown.
int TerminalColumns();
// Sets an environment variable for this process and the library.
void SetEnvironment(const std::string& name, const std::string& value);
// This process's id, for lock files and messages.
long ProcessId();
// The short name of a running process ("kamvio"), "" when unknown.
std::string ProcessName(long pid);
// Sleeps for a few milliseconds (a poll interval).
void SleepMs(int ms);
// Writes bytes to standard output, whole; false when it could not.
bool WriteStdout(const uint8_t* data, size_t size);
// The broken-down local time of t, and the current time with milliseconds.
struct tm LocalTime(std::time_t t);
void Now(std::time_t* seconds, int* milliseconds);

// --- signals --------------------------------------------------------------

// Installs the handlers for Ctrl+C (SIGINT) and SIGTERM and ignores the
// signals that would otherwise kill the process on a closed pipe or a file
// size limit. The first signal only records itself and, when a stop message
// was set, writes it to standard error at once. A second SIGINT aborts at
// once: it removes the registered temporary paths and exits 130.
void InstallSignalHandlers();
// The signal that came (0 when none).
int SignalReceived();
// The line the first signal prints at once (e.g. "stopping after X (Ctrl+C
// again to abort now)"); "" prints a plain one. Safe to change at any time.
void SetStopMessage(const std::string& text);
// Paths the abort-now handler removes besides every temporary file still
// alive (TemporaryFile registers its own): what --virtual created.
enum AbortSlot { kAbortSocket = 0, kAbortFolder = 1, kAbortSlots = 2 };
void SetAbortPath(AbortSlot slot, const std::string& path);

// --- local files ----------------------------------------------------------

// Reads a regular file of at most maxBytes bytes.
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data, std::string* error);
// True when something (a file, folder or link, even a dangling one) is at path.
bool PathExists(const std::string& path);
// True when path is a folder (or a link to one).
bool IsFolder(const std::string& path);
// What tells this folder from any other now there (device and file number),
// "" when path is no folder: a drive unplugged leaves its mount point, an
// empty folder of another file system.
std::string FolderIdentity(const std::string& path);
// Creates each missing folder of dir (like mkdir -p); false with *error.
bool MakeFolders(const std::string& dir, std::string* error);
// Size and modification time (seconds) of a regular file.
bool RegularFileFacts(const std::string& path, uint64_t* size, long long* mtime);
// Reads a file in pieces for a digest; false when unreadable. With
// fromDisk its cached pages are dropped first where the OS allows, so what
// is read is what the disk holds.
bool ReadInPieces(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& piece,
                  bool fromDisk = false);
// Makes a file, or a folder's entries, durable (fsync); false with *error.
// Where the OS keeps folder entries durable by itself this is a no-op for
// folders.
bool MakeDurable(const std::string& path, std::string* error);

// Why a local write failed, as far as a batch cares.
enum class WriteError { kNone, kDiskFull, kSizeLimit, kNotWritable, kOther };
// The kind of the last failed local write on this thread.
WriteError LastWriteError();

// Whether a file of `bytes` bytes can be written into `dir` now: the folder
// is writable, the file system has room and the process's file size limit
// allows it. *kind tells which failed.
bool CheckRoom(const std::string& dir, uint64_t bytes, WriteError* kind, std::string* error);

// A temporary file beside its target, held (locked) until it is moved into
// place or dropped, so another run's sweep never takes it; registered with
// the abort-now handler until it has its name (many may be alive at once:
// an import makes a batch durable together).
class TemporaryFile {
 public:
  TemporaryFile();
  ~TemporaryFile();  // drops the file unless moved into place
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates it in `folder`; false with *error.
  bool Create(const std::string& folder, std::string* error);
  std::FILE* Stream() const;
  // Flushes, sets the modification time (with mtime >= 0) and syncs to
  // disk: content and time are durable when it returns.
  bool Finish(long long mtime, std::string* error);
  // The same in two steps, for a batch: Written flushes, sets the time and
  // starts writing the file out without waiting; Sync waits until content
  // and time are durable.
  bool Written(long long mtime, std::string* error);
  bool Sync(std::string* error);
  // Reads the content back from the start, from the disk rather than the
  // page cache where the OS allows (after Sync); false when unreadable.
  bool ReadBack(const std::function<bool(const uint8_t*, size_t)>& piece, std::string* error);
  enum class Move { kDone, kExists, kFailed };
  // Renames it to target; without replace an existing target is kept (kExists).
  Move MoveTo(const std::string& target, bool replace, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Removes from `folder` the temporary files (TemporaryFile's) at least
// minAgeSeconds old that no writer holds; the number removed.
int SweepLeftoverTemporaries(const std::string& folder, long long minAgeSeconds);

// A file that only grows: each Append is one write at the end, made
// durable before it returns. Opening reports a last line that a crash cut
// short (no final newline) and cuts it off, so the next line starts clean.
class AppendOnlyFile {
 public:
  AppendOnlyFile();
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Opens (creating) the file; *content receives what it holds, complete
  // lines only; *tornBytes the length of a torn last line that was removed.
  bool Open(const std::string& path, std::string* content, size_t* tornBytes, std::string* error);
  // Opens (creating) a log: no content read, appends not synced.
  bool OpenLog(const std::string& path, std::string* error);
  // Appends text (one or more whole lines) in one write and, with `sync`
  // (never for a log), makes it durable before returning.
  bool Append(const std::string& text, std::string* error, bool sync = true);

 private:
  int fd_ = -1;
  bool sync_ = true;
};

// One holder at a time for a folder (one import per output folder): a lock
// file in it, released when the holder ends, however it ends.
class FolderLock {
 public:
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  enum class Try { kTaken, kBusy, kFailed };
  // Tries once to take the lock file `path`; kBusy sets *holder to the
  // process that has it (0 when unknown).
  Try TryTake(const std::string& path, long* holder, std::string* error);

 private:
  int fd_ = -1;
};

// --- child processes ------------------------------------------------------

// A command of the user's run for each saved file (--exec). The command line
// is the user's own and is run by the system's shell (/bin/sh -c here); the
// arguments are appended as separate arguments that the shell hands on as
// they are and never reads as code. The child reads the null device, writes
// to standard output (or standard error, so --json output stays clean), and
// runs in a process group of its own: the terminal's Ctrl+C meant for kamvio
// does not reach it, and Kill() ends whatever it started too. Nothing here
// waits for the child.
//
// On Windows the shell is cmd.exe (/d /v:off /s /c), which has no "$@" and
// expands %NAME% even inside quotes: the arguments go into the child's
// environment as KAMVIO_FILE, KAMVIO_FILE2, ... and the line ends with
// "%KAMVIO_FILE%" ... for them, in quotes, where nothing of a value is code.
// Start refuses an argument with a " or a line break (which could end its
// quotes; no file name has them) or a % (Wine's cmd expands %NAME% in a
// value again), and a command line that leaves a quote open. The command
// runs in a job object that Kill() ends whole.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // neither waits for nor ends a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the command; false with *error when it could not be started.
  bool Start(const std::string& commandLine, const std::vector<std::string>& args, bool outputToStderr,
             std::string* error);
  // How a child ended: its exit status, or the signal that ended it.
  struct End {
    bool exited = false;
    int status = 0;  // exit status when exited, else the signal's number
  };
  // Whether the child has ended (never blocks); once true, *end says how.
  bool Ended(End* end);
  // Ends the child and everything it started, and collects it.
  void Kill();

 private:
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE of the command's cmd.exe
  void* job_ = nullptr;      // HANDLE of the job holding it and its children
#else
  long pid_ = 0;
#endif
  bool collected_ = false;
};

}  // namespace kamvio::cli::platform

#endif
