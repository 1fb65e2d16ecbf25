// SPDX-License-Identifier: MIT
// Safe local writes, numbered names and checksums (see local_files.h).
#include "cli/import/local_files.h"

#include "cli/import/sha256.h"

#include <mutex>
#include <set>

namespace kamvio::cli {
namespace {

// Writes go to a temporary file in the target's own folder, which is filled, finished with its
// modification time and only then moved to its name. The other functions number taken names, sort
// write errors and compute checksums. A bare name such as "a.jpg" belongs to ".", and "/a.jpg" to
// "/".
std::string FolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// Each folder is swept once per run, before the first file is written there.
void SweepOnce(const std::string& folder) {
  static std::mutex m;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> guard(m);
    // The insert both asks and marks, so two threads cannot both sweep a folder. The mutex is
    // released before the sweep, which may be slow.
    if (!swept.insert(folder).second) return;
  }
  SweepLeftoverTemporaries(folder, kLeftoverAgeSeconds);
}

}  // namespace

WriteOutcome WriteFileSafely(const std::string& target, const FillFn& fill, bool replace, std::string* error,
                             long long mtime) {
  // Spares the fill when the name is already taken. MoveTo decides again, because the name can
  // appear while the data is being written.
  if (!replace && PathExists(target)) return WriteOutcome::kExists;
  const std::string folder = FolderOf(target);
  SweepOnce(folder);
  platform::TemporaryFile tmp;
  if (!tmp.Create(folder, error)) return WriteOutcome::kFailed;
  if (!fill(tmp.Stream(), error) || !tmp.Finish(mtime, error)) return WriteOutcome::kFailed;
  switch (tmp.MoveTo(target, replace, error)) {
    case platform::TemporaryFile::Move::kDone: return WriteOutcome::kWritten;
    case platform::TemporaryFile::Move::kExists: return WriteOutcome::kExists;
    case platform::TemporaryFile::Move::kFailed: break;
  }
  return WriteOutcome::kFailed;
}

WriteOutcome WriteBytesSafely(const std::string& target, const uint8_t* data, size_t size, bool replace,
                              std::string* error, long long mtime) {
  return WriteFileSafely(
      target,
      [&](std::FILE* out, std::string* err) {
        // An empty input skips fwrite, so data may be null when size is 0.
        if (size > 0 && std::fwrite(data, 1, size, out) != size) {
          *err = "cannot write " + target;
          return false;
        }
        return true;
      },
      replace, error, mtime);
}

std::string WriteErrorName(WriteError kind) {
  switch (kind) {
    case WriteError::kDiskFull: return "disk-full";
    case WriteError::kSizeLimit: return "size-limit";
    case WriteError::kNotWritable: return "not-writable";
    default: return "write-failed";
  }
}

// These kinds would meet the next file as well; any other error costs only the file at hand.
bool StopsTheBatch(WriteError kind) {
  return kind == WriteError::kDiskFull || kind == WriteError::kSizeLimit || kind == WriteError::kNotWritable;
}

// The number goes before the last extension: "a/IMG.JPG" with 1 gives "a/IMG~1.JPG". In "a.b/IMG"
// the dot at 1 lies before the slash at 3, so the result is "a.b/IMG~1"; "a/.x" likewise becomes
// "a/.x~1".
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

// A failure returns "", so callers must test for it before comparing digests.
std::string Sha256Bytes(const uint8_t* data, size_t size) {
  Sha256 digest;
  std::string hex;
  if (!digest.Update(data, size) || !digest.Finish(&hex)) return "";
  return hex;
}

// Hashes piece by piece, so the file is never held whole here; hex is filled only after a complete
// read.
bool Sha256File(const std::string& path, std::string* hex) {
  Sha256 digest;
  return platform::ReadInPieces(path, [&digest](const uint8_t* data, size_t size) { return digest.Update(data, size); }) &&
         digest.Finish(hex);
}

}  // namespace kamvio::cli
