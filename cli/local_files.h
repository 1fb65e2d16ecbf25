// The CLI's local file handling: reading an upload whole, and writing a
// download so that no user file is ever lost or half-written. A file is
// written to a temporary file beside its target, flushed to disk, and renamed
// into place; without `replace` the rename refuses an existing target, so a
// file that appears while the download runs is kept as well.
#ifndef KAMVIO_CLI_LOCAL_FILES_H
#define KAMVIO_CLI_LOCAL_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kamvio::cli {

// Reads a regular file of at most maxBytes bytes.
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* data,
                   std::string* error);

// True when something (a file, folder or link, even a dangling one) is at path.
bool PathExists(const std::string& path);

// Creates each missing folder of dir (like mkdir -p); false with *error.
bool MakeFolders(const std::string& dir, std::string* error);

// The errno of the last failed local write (0 after a success), so callers
// can tell a full disk or an unwritable folder from other failures.
int LastWriteErrno();

// Whether a file of `bytes` bytes can be written into the folder `dir` now:
// the folder is writable, the file system has room (statvfs) and the
// process's file size limit allows it. Asked before a transfer, so a batch
// stops at once instead of downloading what it cannot keep. *name is
// "not-writable", "disk-full" or "size-limit".
bool CheckRoom(const std::string& dir, uint64_t bytes, std::string* name, std::string* error);

// "DIR/NAME~n.EXT" for "DIR/NAME.EXT" (n >= 1); path itself for n = 0.
std::string NumberedName(const std::string& path, unsigned n);

// Size and modification time (seconds) of a regular file.
bool RegularFileFacts(const std::string& path, uint64_t* size, long long* mtime);

// The SHA-256 of a file's content, in lower-case hex; false when unreadable.
bool Sha256File(const std::string& path, std::string* hex);
std::string Sha256Bytes(const uint8_t* data, size_t size);

enum class WriteOutcome { kWritten, kExists, kFailed };

// A run that was killed or lost power leaves its temporary file behind.
// Removes from `folder` the temporary files of this writer that are at least
// `minAgeSeconds` old and that no writer holds (each holds a flock on its
// own until the file has its name); the number removed. The writer sweeps
// each folder once per run, with kLeftoverAgeSeconds.
inline constexpr long long kLeftoverAgeSeconds = 60;
int SweepLeftoverTemporaries(const std::string& folder, long long minAgeSeconds);

// Writes the target through a temporary file in its folder. `fill` writes the
// content to the open stream and returns false with *error on failure. With
// `replace` false an existing target is left alone (kExists).
using FillFn = std::function<bool(std::FILE*, std::string*)>;
// With `mtime` >= 0 the file gets that modification time before it appears.
WriteOutcome WriteFileSafely(const std::string& target, const FillFn& fill, bool replace,
                             std::string* error, long long mtime = -1);
// The same for a block of bytes.
WriteOutcome WriteBytesSafely(const std::string& target, const uint8_t* data, size_t size, bool replace,
                              std::string* error, long long mtime = -1);

}  // namespace kamvio::cli

#endif
