// SPDX-License-Identifier: MIT
// A host that scripts the device channel for unit tests: each row of a script
// is the request expected next and the reply pieces the "camera" sends once
// that request has been written. Every call is recorded, the lock is an
// in-process counter, and the section lives in memory, so tests can check
// exact bytes, read sizes, trace lines and that the lock was released.
#ifndef QXKAMVIO_TESTS_SCRIPTED_DEVICE_H
#define QXKAMVIO_TESTS_SCRIPTED_DEVICE_H

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/host.h"
#include "session/session.h"

namespace kamvio::testing {

using Bytes = std::vector<uint8_t>;

// What one read delivers: bytes (at most what is asked; the rest stays for
// the next read), nothing (a zero-byte read), or a failed read.
struct Piece {
  enum Kind { kData, kZero, kFail } kind = kData;
  Bytes bytes;
  static Piece Data(Bytes b) { return Piece{kData, std::move(b)}; }
  static Piece Zero() { return Piece{kZero, {}}; }
  static Piece Fail() { return Piece{kFail, {}}; }
};

struct Row {
  Bytes request;              // expected request; empty: not checked
  std::vector<Piece> reply;   // queued when the request is written
};

// Reply helpers: a header with the given command/result/payload.
Bytes ReplyHeader(uint32_t length, uint16_t command, uint16_t result);
Bytes Reply(uint16_t command, uint16_t result, const Bytes& payload);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes BigEndian32(uint32_t value);

class ScriptedHost {
 public:
  ScriptedHost();   // installs itself as the host
  ~ScriptedHost();  // restores the native host
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // The script.
  void Add(Row row) { rows.push_back(std::move(row)); }
  void Add(Bytes request, std::vector<Piece> reply) { Add(Row{std::move(request), std::move(reply)}); }

  // A session whose device is this scripted channel.
  CameraSession session;
  host::Device* Device() const;

  // Recorded calls.
  std::vector<Bytes> writes;
  std::vector<uint32_t> readAsks;     // count asked by every read
  std::vector<std::string> traces;    // each line exactly as handed over
  std::vector<std::string> mismatches;  // requests that differed from the script
  int flushes = 0;
  int purges = 0;
  int lockWaits = 0;
  int lockReleases = 0;
  int lockDepth = 0;  // acquisitions minus releases
  std::vector<int> traceLockDepths;     // lockDepth when each trace was handed over
  std::vector<std::string> deviceOpens; // path of every open attempt
  int deviceCloses = 0;
  int unlockedDeviceChanges = 0;        // opens and closes made without the lock
  std::vector<bool> sectionCreates;     // the inheritable flag of each creation attempt
  int sectionCloses = 0;

  // Failures to inject.
  int failWriteAt = -1;      // index of the write that fails (0-based)
  bool lockUnavailable = false;
  bool purgeFails = false;
  bool openFails = false;
  std::vector<std::string> missingDevices;  // paths that do not open (nor does "")
  bool sectionLive = false;                 // openSection finds a section held elsewhere
  uint32_t openSectionError = ENOENT;       // left by openSection when none is held
  std::vector<uint32_t> createSectionErrors;  // code after each creation attempt; 0 past the end
  bool mapFails = false;

  // The section's 260 shared bytes (zero-filled when a creation succeeds).
  char sectionBytes[kSharedPathSize] = {};

  // Bytes queued for reading that no request consumed.
  size_t PendingInput() const;

  // Internal: the HostOps callbacks reach the live instance through this.
  static ScriptedHost* current;
  std::deque<Row> rows;
  std::deque<Piece> input;
  host::HostOps ops{};
};

}  // namespace kamvio::testing

#endif  // QXKAMVIO_TESTS_SCRIPTED_DEVICE_H
