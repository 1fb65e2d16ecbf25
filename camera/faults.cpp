// SPDX-License-Identifier: MIT
// Fault records and their command-line syntax (see faults.h).
#include "camera/faults.h"

#include <cerrno>
#include <cstdlib>

#include "camera/wire.h"

namespace kamvio::camera {

namespace {

// Short block and refused write only make sense for one command each.
int FixedCommand(FaultKind kind) {
  if (kind == FaultKind::kShortBlock) return wire::kReadFileData;
  if (kind == FaultKind::kRefuseWrite) return wire::kWriteFileData;
  return kAnyCommand;
}

}  // namespace

// The returned id is the record's index in records_, which stays the same while records are only
// appended. Clear restarts the numbering at 0, so an id kept across it may come to name another
// record.
int FaultPlan::Add(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record r;
  r.fault = fault;
  // nth counts from 1, so 0 is taken as 1: fire on the next match.
  if (r.fault.nth == 0) r.fault.nth = 1;
  int fixed = FixedCommand(fault.kind);
  // A short or refuse fault has its command replaced here whatever the caller set, even a cmd=
  // from the command line. The other kinds get kAnyCommand back from FixedCommand and keep their
  // own.
  if (fixed != kAnyCommand) r.fault.command = fixed;
  records_.push_back(r);
  return static_cast<int>(records_.size() - 1);
}

uint32_t FaultPlan::Fired(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id < 0 || static_cast<size_t>(id) >= records_.size()) return 0;
  return records_[static_cast<size_t>(id)].fired;
}

uint32_t FaultPlan::FiredOfKind(FaultKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t n = 0;
  for (const Record& r : records_) {
    if (r.fault.kind == kind) n += r.fired;
  }
  return n;
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

namespace {

// Counts a match and tells whether the record fires now: the count stops at
// nth; from then on a persistent record fires on every match, a one-off
// record never again.
bool Fires(uint32_t* seen, uint32_t* fired, const Fault& f) {
  if (*seen < f.nth) ++*seen;
  if (*seen < f.nth || (!f.persistent && *fired > 0)) return false;
  ++*fired;
  return true;
}

}  // namespace

uint32_t FaultPlan::OnRequestStart(uint16_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t stallMs = 0;
  for (Record& r : records_) {
    const Fault& f = r.fault;
    if (f.kind != FaultKind::kStallRead || (f.command != kAnyCommand && f.command != command)) continue;
    if (Fires(&r.seen, &r.fired, f)) stallMs = f.param;
  }
  return stallMs;
}

FaultDecision FaultPlan::OnRequest(uint16_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  FaultDecision d;
  for (Record& r : records_) {
    const Fault& f = r.fault;
    if (f.kind == FaultKind::kStallRead) continue;  // counted as the request starts
    if (f.command != kAnyCommand && f.command != command) continue;
    if (!Fires(&r.seen, &r.fired, f)) continue;
    switch (f.kind) {
      case FaultKind::kReplyPieces:
        d.pieceSize = f.param;
        d.pieceDelayMs = f.delayMs;
        break;
      case FaultKind::kDelay:
        d.delayMs = f.param;
        break;
      case FaultKind::kResultCode:
        d.resultCode = static_cast<int16_t>(f.param);
        break;
      case FaultKind::kDropAfter:
        d.dropAfter = f.param;
        break;
      case FaultKind::kSilence:
        d.silence = true;
        break;
      case FaultKind::kShortBlock:
        d.shortBy = f.param;
        break;
      case FaultKind::kRefuseWrite:
        d.refuseCode = static_cast<int16_t>(f.param);
        break;
      case FaultKind::kStallRead:
        break;
    }
  }
  return d;
}

namespace {

// The whole string must be one number within lo..hi, and *out is written only on success. Base 0
// lets the prefix choose the base: 0x42 is 66, and 010 is octal 8.
bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

struct KindName {
  const char* name;
  FaultKind kind;
  const char* paramKey;  // the key that sets Fault::param, or nullptr
};

const KindName kKinds[] = {
    {"pieces", FaultKind::kReplyPieces, "size"}, {"delay", FaultKind::kDelay, "ms"},
    {"result", FaultKind::kResultCode, "code"},  {"drop", FaultKind::kDropAfter, "after"},
    {"silence", FaultKind::kSilence, nullptr},   {"short", FaultKind::kShortBlock, "less"},
    {"refuse", FaultKind::kRefuseWrite, "code"}, {"stall", FaultKind::kStallRead, "ms"},
};

}  // namespace

std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
  std::string kindName = text.substr(0, text.find(':'));
  std::string rest = text.size() > kindName.size() ? text.substr(kindName.size() + 1) : "";
  const KindName* kind = nullptr;
  for (const KindName& k : kKinds) {
    if (kindName == k.name) kind = &k;
  }
  if (kind == nullptr) {
    *error = "unknown fault kind '" + kindName + "'";
    return std::nullopt;
  }
  Fault f;
  f.kind = kind->kind;
  bool haveParam = kind->paramKey == nullptr;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t comma = rest.find(',', pos);
    if (comma == std::string::npos) comma = rest.size();
    std::string item = rest.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    long long v = 0;
    bool ok = true;
    if (key == "every" && eq == std::string::npos) {
      f.persistent = true;
    } else if (key == "cmd") {
      if (value == "any") {
        f.command = kAnyCommand;
      } else {
        ok = ParseNumber(value, 0, 0xFFFF, &v);
        f.command = static_cast<int>(v);
      }
    } else if (key == "nth") {
      ok = ParseNumber(value, 1, 0xFFFFFFFFll, &v);
      f.nth = static_cast<uint32_t>(v);
    } else if (key == "ms" && f.kind == FaultKind::kReplyPieces) {
      ok = ParseNumber(value, 0, 600000, &v);
      f.delayMs = static_cast<uint32_t>(v);
    } else if (kind->paramKey != nullptr && key == kind->paramKey) {
      bool isCode = f.kind == FaultKind::kResultCode || f.kind == FaultKind::kRefuseWrite;
      long long lo = isCode ? -32768 : 0;
      const bool isTime = f.kind == FaultKind::kDelay || f.kind == FaultKind::kStallRead;
      long long hi = isCode ? 0xFFFF : (isTime ? 600000 : 0xFFFFFFFFll);
      ok = ParseNumber(value, lo, hi, &v);
      f.param = static_cast<uint32_t>(v);
      if (isCode) f.param = static_cast<uint16_t>(v);
      if (f.kind == FaultKind::kReplyPieces && f.param == 0) ok = false;
      haveParam = true;
    } else {
      *error = "unknown or misplaced key '" + key + "' in fault '" + text + "'";
      return std::nullopt;
    }
    if (!ok) {
      *error = "bad value '" + value + "' for '" + key + "' in fault '" + text + "'";
      return std::nullopt;
    }
  }
  if (!haveParam) {
    *error = std::string("fault '") + text + "' needs " + kind->paramKey + "=N";
    return std::nullopt;
  }
  return f;
}

const char* FaultSyntaxHelp() {
  return "Fault syntax: KIND[:KEY=VALUE,...], repeatable. Common keys: cmd=C (request\n"
         "command, e.g. 0x42, or 'any', the default), nth=N (fire on the N-th matching\n"
         "request, default 1), every (keep firing from the N-th on).\n"
         "  pieces:size=N[,ms=D]  send replies in pieces of N bytes, D ms apart\n"
         "  delay:ms=D            wait D ms before replying\n"
         "  result:code=X         answer with result code X (EraseFile/WriteFileData:\n"
         "                        not done, X is the outcome of the next GetStatus)\n"
         "  drop:after=N          close the connection after N more reply bytes\n"
         "                        (0: close instead of replying)\n"
         "  silence               swallow the request: no effect, no reply\n"
         "  short:less=N          ReadFileData replies carry N fewer data bytes\n"
         "  refuse:code=X         refuse WriteFileData blocks with code X\n"
         "  stall:ms=D            once the request's header is in, read nothing\n"
         "                        more from the link for D ms (socket, USB)\n"
         "Example: --fault result:cmd=0x42,nth=2,code=5\n";
}

}  // namespace kamvio::camera
