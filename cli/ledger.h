// The import ledger: DIR/.kamvio/imported.jsonl, one JSON object per
// imported file: {"camera", "size", "captured", "local", "sha256"}, "local"
// relative to DIR. It lets `get --all --new` skip what was imported before,
// even after the local copies were moved or renamed, and lets
// `rm --imported DIR` erase only what is safely kept. Every update rewrites
// the whole file through a temporary file and a rename, so a crash or a
// signal leaves either the old ledger or the new one, never a torn line.
#ifndef KAMVIO_CLI_LEDGER_H
#define KAMVIO_CLI_LEDGER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kamvio::cli {

struct LedgerEntry {
  std::string camera;    // "DCIM/100KAMVI/IMG_0001.JPG"
  uint64_t size = 0;
  std::string captured;  // "2026-12-16T06:45:40", "" when the camera kept none
  std::string local;     // relative to the import folder
  std::string sha256;
};

class Ledger {
 public:
  // Reads DIR/.kamvio/imported.jsonl (a missing file is an empty ledger).
  // False with *error on a line that is not a ledger entry.
  bool Load(const std::string& dir, std::string* error);
  // Adds an entry and rewrites the file atomically.
  bool Add(const LedgerEntry& entry, std::string* error);

  const std::vector<LedgerEntry>& Entries() const { return entries_; }
  // The entry imported from this camera file as it is now (same path, size
  // and capture time, camera paths compared ignoring case), or null.
  const LedgerEntry* FindCamera(const std::string& camera, uint64_t size, const std::string& captured) const;
  // The latest entry that saved to this local path, or null.
  const LedgerEntry* FindLocal(const std::string& local) const;
  std::string Path() const;

 private:
  std::string dir_;
  std::vector<LedgerEntry> entries_;
};

}  // namespace kamvio::cli

#endif
