// Safe local writes, numbered names and checksums (see local_files.h).
#include "cli/local_files.h"

#include <openssl/evp.h>

#include <mutex>
#include <set>

namespace kamvio::cli {
namespace {

// Writes files by way of a temporary one, and derives numbered names and SHA-256 checksums.
// WriteBytesSafely wraps its block in a fill callback for WriteFileSafely, which sweeps the
// target's folder, creates the temporary file there, fills and finishes it, then moves it to the
// target. Staying in that folder lets a plain rename do the move.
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
    // The lock covers only the set, not the slower sweep, so another thread may start writing in
    // this folder while the sweep still runs. Folders are compared as text: "a" and "./a" are
    // swept separately.
    std::lock_guard<std::mutex> guard(m);
    if (!swept.insert(folder).second) return;
  }
  SweepLeftoverTemporaries(folder, kLeftoverAgeSeconds);
}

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

WriteOutcome WriteFileSafely(const std::string& target, const FillFn& fill, bool replace, std::string* error,
                             long long mtime) {
  // This early check only saves running `fill` for nothing. MoveTo gets `replace` as well, because
  // a target can appear while `fill` runs.
  if (!replace && PathExists(target)) return WriteOutcome::kExists;
  const std::string folder = FolderOf(target);
  SweepOnce(folder);
  platform::TemporaryFile tmp;
  if (!tmp.Create(folder, error)) return WriteOutcome::kFailed;
  // Finish runs only after a successful fill, and a failure of either returns before MoveTo,
  // leaving the target untouched.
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
        // An empty block skips fwrite, so `data` may be null then, and the result is an empty
        // file.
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

bool StopsTheBatch(WriteError kind) {
  return kind == WriteError::kDiskFull || kind == WriteError::kSizeLimit || kind == WriteError::kNotWritable;
}

std::string NumberedName(const std::string& path, unsigned n) {
  if (n == 0) return path;
  // The number goes before the extension: "d/IMG.JPG" with n = 2 gives "d/IMG~2.JPG". In "a.b/IMG"
  // the last dot (1) lies before the slash (3), so the number goes at the end: "a.b/IMG~2".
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

std::string Sha256Bytes(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

bool Sha256File(const std::string& path, std::string* hex) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  if (ok) {
    // The file is hashed as it is read, without being held in memory whole; a failed update makes
    // the callback return false.
    ok = platform::ReadInPieces(
        path, [ctx](const uint8_t* data, size_t size) { return EVP_DigestUpdate(ctx, data, size) == 1; });
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  // Success and failure both pass here, so the context is freed once; OpenSSL accepts null. *hex
  // changes only on success.
  EVP_MD_CTX_free(ctx);
  if (ok) *hex = Hex(digest, length);
  return ok;
}

}  // namespace kamvio::cli
