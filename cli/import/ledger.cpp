// SPDX-License-Identifier: MIT
// The import ledger (see ledger.h).
#include "cli/import/ledger.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "cli/import/local_files.h"

namespace kamvio::cli {
namespace {

// Keeps the entries in memory in file order, with two indexes of positions that answer the lookups
// by camera path and by local path. Load fills them from the file and has to run first, since it
// sets the folder every path is built from. AddAll goes to disk first and mirrors the entries in
// memory only once that succeeded, so a lookup never returns an entry whose append failed. Camera
// paths are folded for ASCII letters only; other bytes compare exactly.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

Ledger::Ledger() = default;
Ledger::~Ledger() = default;

std::string Ledger::Path() const { return dir_ + "/.kamvio/imported.jsonl"; }

std::string Ledger::Line(const LedgerEntry& e) {
  nlohmann::ordered_json o;
  o["camera"] = e.camera;
  o["size"] = e.size;
  o["captured"] = e.captured;
  o["local"] = e.local;
  o["sha256"] = e.sha256;
  if (!e.backups.empty()) o["backups"] = e.backups;
  // The -1 keeps the object on one line, and newlines inside strings are escaped, so one entry is
  // one line. Invalid UTF-8 is replaced instead of throwing.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Stores positions, not pointers, because the vector may move its entries as it grows. A repeated
// local path overwrites its position, so the latest wins; a camera path keeps them all.
void Ledger::Index(size_t i) {
  byCamera_[Upper(entries_[i].camera)].push_back(i);
  byLocal_[entries_[i].local] = i;
}

bool Ledger::Load(const std::string& dir, std::string* error, bool forWriting) {
  dir_ = dir;
  entries_.clear();
  byCamera_.clear();
  byLocal_.clear();
  torn_ = 0;
  file_.reset();
  if (!PathExists(Path())) return true;  // created by the first Add
  auto file = std::make_unique<platform::AppendOnlyFile>();
  std::string content;
  if (forWriting) {
    if (!file->Open(Path(), &content, &torn_, error)) {
      *error = "cannot read the import ledger: " + *error;
      return false;
    }
  } else {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(Path(), SIZE_MAX, &bytes, error)) {
      *error = "cannot read the import ledger: " + *error;
      return false;
    }
    content.assign(bytes.begin(), bytes.end());
    // A reader trims the torn tail in memory only: "ab\ncd" has its last newline at 2, so 3 bytes
    // stay and torn_ is 2.
    const size_t end = content.rfind('\n');
    const size_t whole = end == std::string::npos ? 0 : end + 1;
    torn_ = content.size() - whole;
    content.resize(whole);
    file.reset();
  }
  size_t start = 0;
  unsigned number = 0;
  while (start < content.size()) {
    // The content must end in a newline here: otherwise end would be npos and start would wrap to
    // 0, reading the file again without end.
    const size_t end = content.find('\n', start);
    const std::string line = content.substr(start, end - start);
    start = end + 1;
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
      if (o.contains("backups")) e.backups = o.at("backups").get<std::vector<std::string>>();
      entries_.push_back(e);
      Index(entries_.size() - 1);
    } catch (const nlohmann::json::exception&) {
      *error = Path() + ":" + std::to_string(number) + ": not a ledger entry (fix or move the file)";
      return false;
    }
  }
  // Reached only when every line parsed. For a reader this stays null.
  file_ = std::move(file);
  return true;
}

bool Ledger::AddAll(const std::vector<LedgerEntry>& entries, std::string* error) {
  if (entries.empty()) return true;
  if (!file_) {
    if (!MakeFolders(dir_ + "/.kamvio", error)) return false;
    // Asked before Open, which creates the file; afterwards the answer would no longer tell a new
    // ledger from an old one.
    nameDurable_ = PathExists(Path());
    auto file = std::make_unique<platform::AppendOnlyFile>();
    std::string content;
    size_t torn = 0;
    if (!file->Open(Path(), &content, &torn, error)) return false;
    file_ = std::move(file);
  }
  std::string text;
  for (const LedgerEntry& e : entries) text += Line(e);
  if (!file_->Append(text, error)) {
    *error = Path() + ": " + *error;
    return false;
  }
  // A new ledger's lines are durable only once its name is: its folder and
  // the folder that holds .kamvio.
  if (!nameDurable_) {
    // If either sync fails the flag stays false, so the next append tries both again.
    if (!platform::MakeDurable(dir_ + "/.kamvio", error) || !platform::MakeDurable(dir_, error)) return false;
    nameDurable_ = true;
  }
  for (const LedgerEntry& e : entries) {
    entries_.push_back(e);
    Index(entries_.size() - 1);
  }
  return true;
}

const LedgerEntry* Ledger::FindCamera(const std::string& camera, uint64_t size, const std::string& captured) const {
  auto it = byCamera_.find(Upper(camera));
  if (it == byCamera_.end()) return nullptr;
  // Walks from the newest entry back, since one camera path can have several files over time. The
  // pointer returned holds until the next Load or AddAll.
  for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
    const LedgerEntry& e = entries_[*i];
    if (e.size == size && e.captured == captured) return &e;
  }
  return nullptr;
}

const LedgerEntry* Ledger::FindLocal(const std::string& local) const {
  auto it = byLocal_.find(local);
  return it == byLocal_.end() ? nullptr : &entries_[it->second];
}

}  // namespace kamvio::cli
