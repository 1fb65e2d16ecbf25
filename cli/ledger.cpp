// The import ledger (see ledger.h).
#include "cli/ledger.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/camera_path.h"
#include "cli/local_files.h"

namespace kamvio::cli {

// Keeps the list of imported files in memory and mirrors it in a JSON Lines file. Load sets the
// folder and fills entries_, so it must succeed before Add, which writes the whole file anew from
// entries_. The Find methods return pointers into entries_, which a later Add or Load can
// invalidate.
std::string Ledger::Path() const { return dir_ + "/.kamvio/imported.jsonl"; }

bool Ledger::Load(const std::string& dir, std::string* error) {
  dir_ = dir;
  entries_.clear();
  std::ifstream in(Path());
  if (!in) {
    // The stream fails alike for a missing and an unreadable file. Taking the second for an empty
    // ledger would let the next Add replace it.
    if (!PathExists(Path())) return true;
    *error = "cannot read the import ledger " + Path();
    return false;
  }
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so the number in the error matches the file: a bad entry after one
    // good and one blank line is reported as 3.
    ++number;
    if (line.empty()) continue;
    try {
      nlohmann::json o = nlohmann::json::parse(line);
      LedgerEntry e;
      e.camera = o.at("camera").get<std::string>();
      e.size = o.at("size").get<uint64_t>();
      e.captured = o.at("captured").get<std::string>();
      e.local = o.at("local").get<std::string>();
      e.sha256 = o.at("sha256").get<std::string>();
      entries_.push_back(e);
    } catch (const nlohmann::json::exception&) {
      *error = Path() + ":" + std::to_string(number) + ": not a ledger entry (fix or move the file)";
      return false;
    }
  }
  return true;
}

bool Ledger::Add(const LedgerEntry& entry, std::string* error) {
  entries_.push_back(entry);
  if (!MakeFolders(dir_ + "/.kamvio", error)) {
    // Both failure paths take the entry back out, so memory does not claim an import that the file
    // lacks.
    entries_.pop_back();
    return false;
  }
  std::string text;
  for (const LedgerEntry& e : entries_) {
    nlohmann::ordered_json o;
    o["camera"] = e.camera;
    o["size"] = e.size;
    o["captured"] = e.captured;
    o["local"] = e.local;
    o["sha256"] = e.sha256;
    // Indent -1 keeps each object on one line, as Load parses line by line. Bytes that are not
    // UTF-8 become U+FFFD instead of making dump throw.
    text += o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  if (WriteBytesSafely(Path(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), true, error) !=
      WriteOutcome::kWritten) {
    entries_.pop_back();
    return false;
  }
  return true;
}

const LedgerEntry* Ledger::FindCamera(const std::string& camera, uint64_t size, const std::string& captured) const {
  for (const LedgerEntry& e : entries_) {
    if (e.size == size && e.captured == captured && SameCameraPath(e.camera, camera)) return &e;
  }
  return nullptr;
}

const LedgerEntry* Ledger::FindLocal(const std::string& local) const {
  // Searched from the back, so that if entries 0 and 3 share a local path, entry 3 is returned.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->local == local) return &*it;
  }
  return nullptr;
}

}  // namespace kamvio::cli
