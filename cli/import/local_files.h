// SPDX-License-Identifier: MIT
// The CLI's local file handling: reading an upload whole, and writing a
// download so that no user file is ever lost or half-written. A file is
// written to a temporary file beside its target, flushed to disk, and renamed
// into place; without `replace` the rename refuses an existing target, so a
// file that appears while the download runs is kept as well. The OS calls
// behind it are in platform.h.
#ifndef KAMVIO_CLI_LOCAL_FILES_H
#define KAMVIO_CLI_LOCAL_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/os/platform.h"

namespace kamvio::cli {

using platform::CheckRoom;
using platform::MakeFolders;
using platform::PathExists;
using platform::ReadWholeFile;
using platform::RegularFileFacts;
using platform::SweepLeftoverTemporaries;
using platform::WriteError;

// "DIR/NAME~n.EXT" for "DIR/NAME.EXT" (n >= 1); path itself for n = 0.
std::string NumberedName(const std::string& path, unsigned n);

// The SHA-256 of a file's content, in lower-case hex; false when unreadable.
bool Sha256File(const std::string& path, std::string* hex);
std::string Sha256Bytes(const uint8_t* data, size_t size);

// The stable name of a local write failure ("disk-full", "size-limit",
// "not-writable", "write-failed"), and whether no later file of a batch
// could escape it either.
std::string WriteErrorName(WriteError kind);
bool StopsTheBatch(WriteError kind);

enum class WriteOutcome { kWritten, kExists, kFailed };

// A run that was killed or lost power leaves its temporary file behind; the
// writer sweeps each folder once per run, taking those at least this old
// that no writer holds.
inline constexpr long long kLeftoverAgeSeconds = 60;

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
