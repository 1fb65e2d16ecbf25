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

enum class WriteOutcome { kWritten, kExists, kFailed };

// Writes the target through a temporary file in its folder. `fill` writes the
// content to the open stream and returns false with *error on failure. With
// `replace` false an existing target is left alone (kExists).
using FillFn = std::function<bool(std::FILE*, std::string*)>;
WriteOutcome WriteFileSafely(const std::string& target, const FillFn& fill, bool replace,
                             std::string* error);
// The same for a block of bytes.
WriteOutcome WriteBytesSafely(const std::string& target, const uint8_t* data, size_t size, bool replace,
                              std::string* error);

}  // namespace kamvio::cli

#endif
