// SPDX-License-Identifier: MIT
// Fault injection as data. A FaultPlan holds records; each names a kind, the
// requests it watches (one command or any), a countdown (fire on the n-th
// matching request), whether it keeps firing after that, its parameters and
// how often it has fired. The engine asks the plan once per whole request and
// applies what fired; nothing else in the camera knows about faults.
//
// Thread-safe: tests change the plan while a server thread consults it.
#ifndef KAMVIO_CAMERA_FAULTS_H
#define KAMVIO_CAMERA_FAULTS_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kamvio::camera {

enum class FaultKind {
  kReplyPieces,  // send the reply in pieces of `param` bytes, `delayMs` between pieces
  kDelay,        // wait `param` ms before the reply
  kResultCode,   // put code `param` in the reply (deferred commands: not done, outcome `param`)
  kDropAfter,    // close the connection after `param` more reply bytes (0: instead of replying)
  kSilence,      // swallow the request: no effect, no reply
  kShortBlock,   // a ReadFileData reply carries `param` fewer data bytes than it would
  kRefuseWrite,  // refuse a WriteFileData block with code `param` (outcome of the next GetStatus)
  kStallRead,    // once this request's header is in, read nothing more from the link for
                 // `param` ms (socket, FunctionFS): the client's writes back up mid-request
};

constexpr int kAnyCommand = -1;

struct Fault {
  FaultKind kind = FaultKind::kDelay;
  int command = kAnyCommand;  // request command to watch; short/refuse watch 0x42/0x47 anyway
  uint32_t nth = 1;           // fire on the nth matching request (1 = the next one)
  bool persistent = false;    // after the nth, fire on every matching request
  uint32_t param = 0;
  uint32_t delayMs = 0;       // kReplyPieces only
};

// What fired for one request, folded together.
struct FaultDecision {
  uint32_t pieceSize = 0;  // 0 = one piece
  uint32_t pieceDelayMs = 0;
  uint32_t delayMs = 0;
  std::optional<int16_t> resultCode;
  std::optional<uint32_t> dropAfter;
  bool silence = false;
  uint32_t shortBy = 0;
  std::optional<int16_t> refuseCode;
};

class FaultPlan {
 public:
  // Returns the record's id, for Fired().
  int Add(const Fault& fault);
  // How often record `id` fired (0 for an unknown id).
  uint32_t Fired(int id) const;
  // Total firings of every record of one kind.
  uint32_t FiredOfKind(FaultKind kind) const;
  void Clear();

  // Counts one whole request against every record but the stalls and
  // returns what fired.
  FaultDecision OnRequest(uint16_t command);
  // Counts a request whose header has arrived against the stall records;
  // the stall that fired, in ms, or 0.
  uint32_t OnRequestStart(uint16_t command);

 private:
  struct Record {
    Fault fault;
    uint32_t seen = 0;
    uint32_t fired = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Parses the compact command-line form, e.g. "result:cmd=0x42,nth=2,code=5".
// On failure returns nullopt and sets *error.
std::optional<Fault> ParseFault(const std::string& text, std::string* error);
// The syntax, for --help.
const char* FaultSyntaxHelp();

}  // namespace kamvio::camera

#endif
