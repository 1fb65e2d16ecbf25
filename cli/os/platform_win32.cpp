// SPDX-License-Identifier: MIT
// The Windows side of kamvio's host seam (see platform.h), beside
// platform_posix.cpp. Paths inside the tool are UTF-8 strings; every file
// call here converts them and uses the W functions, so folders with any
// name work whatever the system's code page. The console control handler
// stands in for the signals, LockFileEx for flock, MoveFileExW for rename,
// GetDiskFreeSpaceExW for statvfs, a FAT volume's 4 GiB file size limit
// for RLIMIT_FSIZE, and cmd.exe in a job object for /bin/sh in a process
// group.
//
// One file because its divisions share the console-control state and the
// UTF-8/UTF-16 conversions; they follow platform.h's, each opening with a
// "// --- name" line: console control state (Ctrl+C, the stop message),
// process start, terminal and environment, signals, local files, append-only
// files, the folder lock, child processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>
#include <utility>

#include "cli/os/platform.h"
#include "cli/os/text_win32.h"

namespace kamvio::cli::platform {
namespace {

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

std::string Utf8(const std::wstring& text) { return Utf8(text.data(), text.size()); }

// --- console control state ----------------------------------------------------
// The handler runs on a thread of its own that the system starts; the texts
// it prints live in one of two buffers and an atomic index says which one is
// whole, as in the POSIX handler.
struct SignalText {
  char buffer[2][512] = {};
  std::atomic<int> current{-1};
  void Set(const std::string& text) {
    const int next = current.load() == 0 ? 1 : 0;
    std::snprintf(buffer[next], sizeof buffer[next], "%s", text.c_str());
    current.store(text.empty() ? -1 : next);
  }
  const char* Get() const {
    const int i = current.load();
    return i < 0 ? nullptr : buffer[i];
  }
};

std::atomic<int> g_signal{0};
SignalText g_stopMessage;
SignalText g_abortPath[kAbortSlots];

// The temporary files alive now, for the abort-now path: a slot's path is
// whole while its flag is set. Only the main thread changes them.
struct TemporarySlot {
  char path[1024] = {};
  std::atomic<int> used{0};
};
constexpr int kTemporarySlots = 256;
TemporarySlot g_temporaries[kTemporarySlots];

// The slot now holding `path`, or -1 when all are taken (that file is then
// left to the next run's sweep).
int RegisterTemporary(const std::string& path) {
  if (path.size() >= sizeof g_temporaries[0].path) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (g_temporaries[i].used.load()) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].used.store(1);
    return i;
  }
  return -1;
}

void ReleaseTemporary(int slot) {
  if (slot >= 0) g_temporaries[slot].used.store(0);
}

void WriteStderr(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// Removes what the abort-now path leaves behind. The temporary file is
// still open on the main thread; it was opened with FILE_SHARE_DELETE, so
// the delete takes effect when the process ends and closes it.
void RemoveAbortPaths() {
  for (const TemporarySlot& t : g_temporaries) {
    if (t.used.load()) DeleteFileW(Wide(t.path).c_str());
  }
  if (const char* sock = g_abortPath[kAbortSocket].Get()) DeleteFileW(Wide(sock).c_str());
  if (const char* dir = g_abortPath[kAbortFolder].Get()) RemoveDirectoryW(Wide(dir).c_str());
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (!interrupt) {
    // The console window closes, the user logs off or the system shuts
    // down: the process is ended as soon as this returns, so it ends now,
    // leaving nothing half-written (the SIGTERM of this system).
    int expected = 0;
    g_signal.compare_exchange_strong(expected, SIGTERM);
    RemoveAbortPaths();
    TerminateProcess(GetCurrentProcess(), 130);
    return TRUE;
  }
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, SIGINT)) {
    // Ctrl+C again: abort now. TerminateProcess is _exit here: no atexit
    // work and no DLL detach, which might wait for the main thread.
    WriteStderr("\nkamvio: aborted\n");
    RemoveAbortPaths();
    TerminateProcess(GetCurrentProcess(), 130);
    return TRUE;
  }
  const char* text = g_stopMessage.Get();
  WriteStderr("\nkamvio: ");
  WriteStderr(text != nullptr ? text : "stopping (Ctrl+C again to abort now)");
  WriteStderr("\n");
  return TRUE;
}

thread_local WriteError t_writeError = WriteError::kNone;

WriteError KindOfError(DWORD err) {
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) {
    return WriteError::kDiskFull;
  }
  if (err == ERROR_FILE_TOO_LARGE) return WriteError::kSizeLimit;
  if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT || err == ERROR_NOT_READY) {
    return WriteError::kNotWritable;
  }
  return WriteError::kOther;
}

WriteError KindOfErrno(int err) {
  if (err == ENOSPC) return WriteError::kDiskFull;
  if (err == EFBIG) return WriteError::kSizeLimit;
  if (err == EACCES || err == EPERM || err == EROFS) return WriteError::kNotWritable;
  return WriteError::kOther;
}

std::string Message(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Utf8(text, n) : "error " + std::to_string(static_cast<unsigned long>(err));
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

// "what: the system's message" for the thread's last error, noting its kind.
std::string LastError(const std::string& what) {
  const DWORD err = GetLastError();
  t_writeError = KindOfError(err);
  return what + ": " + Message(err);
}

std::string ErrnoError(const std::string& what) {
  const int err = errno;
  t_writeError = KindOfErrno(err);
  return what + ": " + std::strerror(err);
}

// Room kept free beyond the file itself, as on POSIX.
constexpr uint64_t kSpareBytes = 16 * 1024;
// The largest file a FAT volume holds.
constexpr uint64_t kFatFileLimit = 0xFFFFFFFFull;

constexpr wchar_t kTemporaryPrefix[] = L".kamvio-";
constexpr size_t kTemporaryPrefixLength = sizeof kTemporaryPrefix / sizeof kTemporaryPrefix[0] - 1;
constexpr size_t kTemporaryNameLength = kTemporaryPrefixLength + 6;

bool IsTemporaryName(const wchar_t* name) {
  return std::wcslen(name) == kTemporaryNameLength && std::wcsncmp(name, kTemporaryPrefix, kTemporaryPrefixLength) == 0;
}

// Seconds since 1970 from a FILETIME, and back.
constexpr long long kEpochDifference = 11644473600LL;  // 1601-01-01 to 1970-01-01, in seconds

long long UnixSeconds(const FILETIME& ft) {
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<long long>(ticks / 10000000ULL) - kEpochDifference;
}

FILETIME FileTimeOf(long long seconds) {
  const unsigned long long ticks = static_cast<unsigned long long>(seconds + kEpochDifference) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Reads the whole of an open handle from its current position.
bool ReadAll(HANDLE h, std::string* out) {
  char chunk[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return true;
    out->append(chunk, got);
  }
}

HANDLE OpenForReading(const std::string& path) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The byte the folder lock holds: far past anything written in the lock
// file, because Windows locks are mandatory and the holder's id at the
// start must stay readable for whoever waits.
constexpr DWORD kLockOffsetHigh = 1;

}  // namespace

// --- process start ------------------------------------------------------------------

std::vector<std::string> StartProcess(int argc, char** argv) {
  // Text goes out as UTF-8, as it does on POSIX; a console shows it right,
  // and the progress line's escape sequences work in one that can.
  SetConsoleOutputCP(CP_UTF8);
  // Standard output carries files too (get -o -, thumb -o -): no CR is
  // added before LF bytes. Text lines end in LF, which consoles and
  // programs read alike.
  _setmode(_fileno(stdout), _O_BINARY);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  // The arguments as typed, from the wide command line: argv holds them in
  // the code page, which cannot spell every folder name.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide != nullptr && n == argc) {
    for (int i = 0; i < n; ++i) args.push_back(Utf8(wide[i], std::wcslen(wide[i])));
  } else {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  }
  if (wide != nullptr) LocalFree(wide);
  return args;
}

// --- terminal and environment -------------------------------------------------

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  // The library reads the process environment; getenv reads the C
  // runtime's copy. Both get the value.
  SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string ProcessName(long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return "";
  wchar_t path[MAX_PATH * 2];
  DWORD size = sizeof path / sizeof path[0];
  std::string name;
  if (QueryFullProcessImageNameW(process, 0, path, &size)) {
    std::wstring full(path, size);
    size_t cut = full.find_last_of(L"\\/");
    std::wstring base = cut == std::wstring::npos ? full : full.substr(cut + 1);
    if (base.size() > 4 && _wcsicmp(base.c_str() + base.size() - 4, L".exe") == 0) base.resize(base.size() - 4);
    name = Utf8(base);
  }
  CloseHandle(process);
  return name;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WriteStdout(const uint8_t* data, size_t size) {
  std::fflush(stdout);
  // Straight to the handle: the C runtime's text mode would add a CR
  // before every LF byte of a file.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(out, data, piece, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

struct tm LocalTime(std::time_t t) {
  struct tm local {};
  localtime_s(&local, &t);
  return local;
}

void Now(std::time_t* seconds, int* milliseconds) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  *seconds = static_cast<std::time_t>(static_cast<long long>(ticks / 10000000ULL) - kEpochDifference);
  *milliseconds = static_cast<int>((ticks / 10000ULL) % 1000ULL);
}

// --- signals --------------------------------------------------------------------

void InstallSignalHandlers() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

int SignalReceived() { return g_signal.load(); }

void SetStopMessage(const std::string& text) { g_stopMessage.Set(text); }

void SetAbortPath(AbortSlot slot, const std::string& path) { g_abortPath[slot].Set(path); }

// --- local files ----------------------------------------------------------------

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data, std::string* error) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = path + " is not a regular file";
    return false;
  }
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    *error = LastError("cannot open " + path);
    return false;
  }
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
    *error = path + " is not a regular file";
    CloseHandle(h);
    return false;
  }
  if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
    CloseHandle(h);
    return false;
  }
  std::string content;
  content.reserve(static_cast<size_t>(size.QuadPart));
  if (!ReadAll(h, &content)) {
    *error = LastError("cannot read " + path);
    CloseHandle(h);
    return false;
  }
  CloseHandle(h);
  if (content.size() > maxBytes) {
    *error = path + " grew past " + std::to_string(maxBytes) + " bytes while being read";
    return false;
  }
  data->assign(content.begin(), content.end());
  return true;
}

bool PathExists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string FolderIdentity(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  if (!ok) return "";
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

bool MakeFolders(const std::string& dir, std::string* error) {
  const std::wstring wide = Wide(dir);
  auto isFolder = [](const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (isFolder(wide)) return true;
  // Each prefix that ends before a separator, then the whole. A drive
  // ("C:") or the start of a UNC path cannot be made and is passed over;
  // the first real failure is the one reported.
  DWORD failure = ERROR_SUCCESS;
  std::string failedAt;
  for (size_t i = 1; i <= wide.size(); ++i) {
    if (i < wide.size() && !IsSeparator(wide[i])) continue;
    const std::wstring prefix = wide.substr(0, i);
    if (prefix.back() == L':' || IsSeparator(prefix.back()) || isFolder(prefix)) continue;
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && failure == ERROR_SUCCESS) {
        failure = err;
        failedAt = Utf8(prefix);
      }
    }
  }
  if (isFolder(wide)) return true;
  if (failure != ERROR_SUCCESS) {
    SetLastError(failure);
    *error = LastError("cannot create folder " + failedAt);
  } else {
    *error = dir + " is not a folder";
  }
  return false;
}

bool RegularFileFacts(const std::string& path, uint64_t* size, long long* mtime) {
  WIN32_FILE_ATTRIBUTE_DATA facts;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &facts)) return false;
  if ((facts.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  *size = (static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  *mtime = UnixSeconds(facts.ftLastWriteTime);
  return true;
}

namespace {

// Reads h from its start to its end in pieces.
bool ReadHandle(HANDLE h, const std::function<bool(const uint8_t*, size_t)>& piece) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return false;
  uint8_t chunk[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return true;
    if (!piece(chunk, got)) return false;
  }
}

}  // namespace

// Windows offers no way to drop one file's cached pages short of unbuffered
// reads in sector-aligned pieces; fromDisk reads through the cache here.
bool ReadInPieces(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& piece, bool) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ReadHandle(h, piece);
  CloseHandle(h);
  return ok;
}

bool MakeDurable(const std::string& path, std::string* error) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  // NTFS journals its folder entries itself.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = LastError("cannot open " + path);
    return false;
  }
  const bool ok = FlushFileBuffers(h) != 0;
  if (!ok) *error = LastError("cannot sync " + path);
  CloseHandle(h);
  return ok;
}

WriteError LastWriteError() { return t_writeError; }

bool CheckRoom(const std::string& dir, uint64_t bytes, WriteError* kind, std::string* error) {
  const std::wstring wide = Wide(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *kind = WriteError::kNotWritable;
    *error = attributes == INVALID_FILE_ATTRIBUTES ? LastError("cannot write into " + dir)
                                                   : "cannot write into " + dir + ": not a folder";
    return false;
  }
  ULARGE_INTEGER available;
  if (GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
    const uint64_t free = available.QuadPart;
    if (free < bytes + kSpareBytes) {
      *kind = WriteError::kDiskFull;
      *error = "no room in " + dir + " for " + std::to_string(bytes) + " more bytes (" + std::to_string(free) +
               " free)";
      return false;
    }
  }
  // A FAT volume (a memory card, many USB sticks) holds no file of 4 GiB.
  wchar_t root[MAX_PATH + 1];
  wchar_t fileSystem[MAX_PATH + 1];
  DWORD flags = 0;
  if (bytes > kFatFileLimit && GetVolumePathNameW(wide.c_str(), root, MAX_PATH + 1) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, fileSystem, MAX_PATH + 1)) {
    if ((flags & FILE_READ_ONLY_VOLUME) != 0) {
      *kind = WriteError::kNotWritable;
      *error = "cannot write into " + dir + ": Read-only file system";
      return false;
    }
    if (_wcsnicmp(fileSystem, L"FAT", 3) == 0) {
      *kind = WriteError::kSizeLimit;
      *error = "a file of " + std::to_string(bytes) + " bytes is over the " + Utf8(fileSystem, std::wcslen(fileSystem)) +
               " file system's limit of " + std::to_string(kFatFileLimit) + " bytes";
      return false;
    }
  }
  return true;
}

struct TemporaryFile::State {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;  // owned by `out` once that exists
  std::FILE* out = nullptr;
  bool placed = false;
  int slot = -1;  // in the abort-now path's table
};

TemporaryFile::TemporaryFile() : state_(std::make_unique<State>()) {}

TemporaryFile::~TemporaryFile() {
  // The handle allows deleting, so the file goes now even while open.
  if (!state_->path.empty() && !state_->placed) DeleteFileW(Wide(state_->path).c_str());
  if (state_->out != nullptr) {
    std::fclose(state_->out);
  } else if (state_->handle != INVALID_HANDLE_VALUE) {
    CloseHandle(state_->handle);
  }
  ReleaseTemporary(state_->slot);
}

bool TemporaryFile::Create(const std::string& folder, std::string* error) {
  t_writeError = WriteError::kNone;
  static std::atomic<unsigned> counter{0};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long seed = GetTickCount64() * 2654435761ULL ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                              counter.fetch_add(1) * 40503ULL;
    std::string name = ".kamvio-";
    for (int i = 0; i < 6; ++i) {
      name += kLetters[seed % 36];
      seed /= 36;
    }
    const std::string tmp = folder + "/" + name;
    // Held while it is written: the sweep of another run opens with no
    // sharing, which fails while this handle is open. Deleting stays
    // allowed, for the abort-now handler.
    HANDLE h = CreateFileW(Wide(tmp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      *error = LastError("cannot create a temporary file in " + folder);
      return false;
    }
    state_->path = tmp;
    state_->handle = h;
    state_->slot = RegisterTemporary(tmp);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0 || (state_->out = _fdopen(fd, "wb")) == nullptr) {
      *error = ErrnoError("cannot write " + tmp);
      if (fd >= 0) {
        _close(fd);
        state_->handle = INVALID_HANDLE_VALUE;
      }
      return false;
    }
    return true;
  }
  *error = "cannot create a temporary file in " + folder + ": every name tried was taken";
  return false;
}

std::FILE* TemporaryFile::Stream() const { return state_->out; }

bool TemporaryFile::Finish(long long mtime, std::string* error) { return Written(mtime, error) && Sync(error); }

bool TemporaryFile::Written(long long mtime, std::string* error) {
  if (std::fflush(state_->out) != 0 || std::ferror(state_->out) != 0) {
    *error = ErrnoError("cannot write " + state_->path);
    return false;
  }
  // The time before the flush to disk, so that it is durable with the content.
  if (mtime >= 0) {
    const FILETIME when = FileTimeOf(mtime);
    if (!SetFileTime(state_->handle, nullptr, nullptr, &when)) {
      *error = LastError("cannot set the time of " + state_->path);
      return false;
    }
  }
  return true;
}

bool TemporaryFile::Sync(std::string* error) {
  if (!FlushFileBuffers(state_->handle)) {
    *error = LastError("cannot write " + state_->path);
    return false;
  }
  return true;
}

bool TemporaryFile::ReadBack(const std::function<bool(const uint8_t*, size_t)>& piece, std::string* error) {
  if (!ReadHandle(state_->handle, piece)) {
    *error = LastError("cannot read back " + state_->path);
    return false;
  }
  return true;
}

TemporaryFile::Move TemporaryFile::MoveTo(const std::string& target, bool replace, std::string* error) {
  // Closed first: a file open elsewhere cannot be renamed everywhere (Wine,
  // some network shares). Its content and time are final already.
  if (state_->out != nullptr) {
    std::fclose(state_->out);
    state_->out = nullptr;
    state_->handle = INVALID_HANDLE_VALUE;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target,
  // in one step; with it the target is replaced in one step.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(Wide(state_->path).c_str(), Wide(target).c_str(), flags)) {
    const DWORD err = GetLastError();
    if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) return Move::kExists;
    *error = LastError("cannot rename into " + target);
    return Move::kFailed;
  }
  state_->placed = true;
  ReleaseTemporary(state_->slot);
  state_->slot = -1;
  return Move::kDone;
}

int SweepLeftoverTemporaries(const std::string& folder, long long minAgeSeconds) {
  const std::wstring dir = Wide(folder);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"\\.kamvio-*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  std::time_t seconds = 0;
  int ms = 0;
  Now(&seconds, &ms);
  int removed = 0;
  do {
    if (!IsTemporaryName(entry.cFileName) || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (static_cast<long long>(seconds) - UnixSeconds(entry.ftLastWriteTime) < minAgeSeconds) continue;
    // No sharing: fails while a writer holds it. Deleted when closed.
    HANDLE h = CreateFileW((dir + L"\\" + entry.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    CloseHandle(h);
    ++removed;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return removed;
}

// --- append-only files ------------------------------------------------------------
// fd_ holds a C runtime descriptor made from the HANDLE, which keeps the
// header the same for both hosts.

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A handle that may only append: each WriteFile lands whole at the end of
// the file, after any other writer's, as O_APPEND does.
int OpenAppending(const std::string& path, std::string* error) {
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = LastError("cannot open " + path);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_APPEND);
  if (fd < 0) {
    CloseHandle(h);
    *error = "cannot open " + path;
  }
  return fd;
}

}  // namespace

AppendOnlyFile::AppendOnlyFile() = default;

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) _close(fd_);
}

bool AppendOnlyFile::Open(const std::string& path, std::string* content, size_t* tornBytes, std::string* error) {
  *tornBytes = 0;
  content->clear();
  // Read, and cut a torn line, through a handle of its own; appends go
  // through an append-only one.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = LastError("cannot open " + path);
    return false;
  }
  if (!ReadAll(h, content)) {
    *error = LastError("cannot read " + path);
    CloseHandle(h);
    return false;
  }
  // A line without its newline is an append a crash cut short.
  const size_t end = content->rfind('\n');
  const size_t whole = end == std::string::npos ? 0 : end + 1;
  if (whole < content->size()) {
    *tornBytes = content->size() - whole;
    content->resize(whole);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(whole);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h) || !FlushFileBuffers(h)) {
      *error = LastError("cannot cut the torn last line of " + path);
      CloseHandle(h);
      return false;
    }
  }
  CloseHandle(h);
  fd_ = OpenAppending(path, error);
  return fd_ >= 0;
}

bool AppendOnlyFile::OpenLog(const std::string& path, std::string* error) {
  sync_ = false;
  fd_ = OpenAppending(path, error);
  return fd_ >= 0;
}

bool AppendOnlyFile::Append(const std::string& text, std::string* error, bool sync) {
  HANDLE h = HandleOf(fd_);
  DWORD written = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    *error = LastError("cannot append");
    return false;
  }
  if (written != text.size()) {
    t_writeError = WriteError::kDiskFull;
    *error = "cannot append: only " + std::to_string(written) + " of " + std::to_string(text.size()) +
             " bytes were written";
    return false;
  }
  if (sync && sync_ && !FlushFileBuffers(h)) {
    *error = LastError("cannot sync");
    return false;
  }
  return true;
}

// --- folder lock ------------------------------------------------------------------

FolderLock::FolderLock() = default;

FolderLock::~FolderLock() {
  if (fd_ >= 0) _close(fd_);  // closing drops the lock
}

FolderLock::Try FolderLock::TryTake(const std::string& path, long* holder, std::string* error) {
  *holder = 0;
  if (fd_ < 0) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = LastError("cannot open the lock file " + path);
      return Try::kFailed;
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd_ < 0) {
      CloseHandle(h);
      *error = "cannot open the lock file " + path;
      return Try::kFailed;
    }
  }
  HANDLE h = HandleOf(fd_);
  OVERLAPPED at {};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
      *error = LastError("cannot lock " + path);
      return Try::kFailed;
    }
    char text[32] = {};
    OVERLAPPED start {};
    DWORD got = 0;
    if (ReadFile(h, text, sizeof text - 1, &got, &start) && got > 0) *holder = std::strtol(text, nullptr, 10);
    return Try::kBusy;
  }
  // The holder's id, for the message of whoever waits next; the lock holds
  // without it, only the message would lose it.
  const std::string pid = std::to_string(ProcessId()) + "\n";
  OVERLAPPED start {};
  DWORD written = 0;
  LARGE_INTEGER zero {};
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
  }
  return Try::kTaken;
}

// --- child processes ------------------------------------------------------
// cmd.exe has no "$@": it expands %NAME% everywhere, inside quotes too, and
// reads & | < > ^ outside quotes. So the paths never enter the command line:
// each goes into the child's environment (KAMVIO_FILE, then KAMVIO_FILE2,
// ...) and the line refers to it as "%KAMVIO_FILE%", in quotes, where no
// character of the value is special. What could still end the quotes (a "
// or a line break, neither of which a Windows file name has) is refused, and
// so is a % : Windows' cmd expands a value once, but Wine's reads it again
// for %NAME%, whose value could hold a quote. A user's command that leaves a
// quote open, which would put the reference outside quotes, is refused too.
// Delayed expansion (!NAME!) stays off.
namespace {

std::string ArgumentVariable(size_t i) { return i == 0 ? "KAMVIO_FILE" : "KAMVIO_FILE" + std::to_string(i + 1); }

// Whether cmd's parser is inside quotes at the end of line: a " toggles, a ^
// outside quotes takes the next character as it is.
bool LeavesQuoteOpen(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '^' && !quoted) {
      ++i;
    }
  }
  return quoted;
}

// The name of an environment entry ("NAME=value"); entries for drives'
// current folders start with '=' and keep it as part of the name.
std::wstring EntryName(const std::wstring& entry) {
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring::npos ? entry.size() : eq);
}

// This process's environment with the given variables set, as the sorted,
// double-NUL-terminated block CreateProcessW takes.
std::wstring EnvironmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& set) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      const std::wstring name = EntryName(entry);
      bool replaced = false;
      for (const auto& v : set) {
        replaced = replaced || CompareStringOrdinal(name.c_str(), -1, v.first.c_str(), -1, TRUE) == CSTR_EQUAL;
      }
      if (!replaced) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& v : set) entries.push_back(v.first + L"=" + v.second);
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(EntryName(a).c_str(), -1, EntryName(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& entry : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// An inheritable copy of a standard handle for the child; the null device
// when this process has none.
HANDLE InheritableCopy(DWORD which, HANDLE nul) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) h = nul;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) CloseHandle(process_);
  if (job_ != nullptr) CloseHandle(job_);
}

bool ChildProcess::Start(const std::string& commandLine, const std::vector<std::string>& args, bool outputToStderr,
                         std::string* error) {
  if (LeavesQuoteOpen(commandLine)) {
    *error = "the command leaves a quote (\") open";
    return false;
  }
  std::wstring line = L"\"" + Wide(commandLine);
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  for (size_t i = 0; i < args.size(); ++i) {
    for (const char c : args[i]) {
      if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20) {
        *error = "cannot pass " + args[i] + " to cmd.exe safely (it has a %, a quote or a control character)";
        return false;
      }
    }
    const std::wstring name = Wide(ArgumentVariable(i));
    variables.emplace_back(name, Wide(args[i]));
    line += L" \"%" + name + L"%\"";
  }
  line += L"\"";
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    *error = LastError("cannot find cmd.exe");
    return false;
  }
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  // /d: no AutoRun commands; /v:off: ! is plain text; /s /c "...": the
  // outer quotes go and the rest is run as it is.
  std::wstring commandText = L"cmd.exe /d /v:off /s /c " + line;
  const std::wstring environment = EnvironmentWith(variables);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    *error = LastError("cannot open NUL");
    return false;
  }
  HANDLE out = InheritableCopy(outputToStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, nul);
  HANDLE err = InheritableCopy(STD_ERROR_HANDLE, nul);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  auto release = [&] {
    CloseHandle(nul);
    if (out != nullptr) CloseHandle(out);
    if (err != nullptr) CloseHandle(err);
  };
  if (out == nullptr || err == nullptr || job == nullptr) {
    *error = LastError("cannot prepare the command's handles");
    release();
    if (job != nullptr) CloseHandle(job);
    return false;
  }

  // The child inherits these three handles and no other of kamvio's.
  HANDLE inherited[3] = {nul, out, err};
  SIZE_T attributesSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
  std::vector<unsigned char> attributes(attributesSize);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &attributesSize)) {
    *error = LastError("cannot prepare the command's handles");
    release();
    CloseHandle(job);
    return false;
  }
  const BOOL listed = UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited, sizeof inherited, nullptr, nullptr);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts escapes Kill; a
  // process group of its own ignores the console's Ctrl+C meant for kamvio.
  const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!listed) startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  const BOOL started =
      CreateProcessW(cmd.c_str(), &commandText[0], nullptr, nullptr, TRUE, flags,
                     const_cast<wchar_t*>(environment.c_str()), nullptr, &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) {
    *error = LastError("cannot start " + Utf8(cmd));
    release();
    CloseHandle(job);
    return false;
  }
  release();
  if (!AssignProcessToJobObject(job, info.hProcess)) {
    *error = LastError("cannot hold the command in a job");
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(job);
    return false;
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  if (process_ != nullptr) CloseHandle(process_);
  if (job_ != nullptr) CloseHandle(job_);
  process_ = info.hProcess;
  job_ = job;
  collected_ = false;
  return true;
}

bool ChildProcess::Ended(End* end) {
  if (process_ == nullptr || collected_) return collected_;
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  end->exited = true;
  end->status = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : 127;
  collected_ = true;
  return true;
}

void ChildProcess::Kill() {
  if (process_ == nullptr || collected_) return;
  TerminateJobObject(job_, 1);
  // Termination is the system's to finish; bounded all the same.
  WaitForSingleObject(process_, 10000);
  collected_ = true;
}

}  // namespace kamvio::cli::platform
