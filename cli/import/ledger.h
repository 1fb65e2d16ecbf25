// SPDX-License-Identifier: MIT
// The import ledger: DIR/.kamvio/imported.jsonl, one JSON object per line
// and per imported file: {"camera", "size", "captured", "local", "sha256"},
// "local" relative to DIR. It lets `get --all --new` skip what was imported
// before, even after the local copies were moved or renamed, lets an import
// with another --filename recognise what it already holds, and lets
// `rm --imported DIR` erase only what is safely kept.
//
// The file only grows: each imported file adds one line. An import appends
// the lines of a batch in one write and syncs them once, and only after the
// batch's files and their names are durable (import.h), so a line never
// names a copy that a power cut could take away; a crash loses at most the
// lines of the batch in flight, whose files the next import finds in place
// and records again. A last line without its newline is such a torn append:
// it is recognised, cut off and reported. A broken line anywhere else is not
// ours to guess at: loading fails.
//
// "backups" (absolute paths) names the other folders the same import saved
// each photo into; `rm --imported` wants an intact copy in each of them.
//
// Only the holder of the output folder's import lock (import_lock.h) writes
// the ledger.
#ifndef KAMVIO_CLI_LEDGER_H
#define KAMVIO_CLI_LEDGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/os/platform.h"

namespace kamvio::cli {

struct LedgerEntry {
  std::string camera;    // "DCIM/100KAMVI/IMG_0001.JPG"
  uint64_t size = 0;
  std::string captured;  // "2026-12-16T06:45:40", "" when the camera kept none
  std::string local;     // relative to the import folder
  std::string sha256;
  std::vector<std::string> backups;  // the other destinations of its import
};

class Ledger {
 public:
  Ledger();
  ~Ledger();
  // Reads DIR/.kamvio/imported.jsonl (a missing file is an empty ledger).
  // False with *error on a broken line before the last. Only the holder of
  // the folder's import lock loads for writing (and cuts a torn line off);
  // a reader leaves the file alone.
  bool Load(const std::string& dir, std::string* error, bool forWriting = true);
  // Appends entries in one write and makes them durable together, with the
  // ledger's own name when this run created it.
  bool AddAll(const std::vector<LedgerEntry>& entries, std::string* error);

  const std::vector<LedgerEntry>& Entries() const { return entries_; }
  // Bytes of a torn last line that Load cut off (0 when none).
  size_t TornBytes() const { return torn_; }
  // The latest entry imported from this camera file as it is now (same path,
  // size and capture time, camera paths compared ignoring case), or null.
  const LedgerEntry* FindCamera(const std::string& camera, uint64_t size, const std::string& captured) const;
  // The latest entry that saved to this local path, or null.
  const LedgerEntry* FindLocal(const std::string& local) const;
  std::string Path() const;

  // One line of the file for an entry (with its newline).
  static std::string Line(const LedgerEntry& entry);

 private:
  void Index(size_t i);

  std::string dir_;
  std::vector<LedgerEntry> entries_;
  std::map<std::string, std::vector<size_t>> byCamera_;  // upper-cased camera path -> its entries
  std::map<std::string, size_t> byLocal_;
  size_t torn_ = 0;
  bool nameDurable_ = true;  // false from creating the file until its folders are synced
  std::unique_ptr<platform::AppendOnlyFile> file_;
};

}  // namespace kamvio::cli

#endif
