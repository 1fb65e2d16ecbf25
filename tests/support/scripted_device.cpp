// SPDX-License-Identifier: MIT
#include "tests/support/scripted_device.h"

#include <cerrno>
#include <cstring>

namespace kamvio::testing {

ScriptedHost* ScriptedHost::current = nullptr;

namespace {

// Distinct dummy objects: the logic only compares handles with nullptr.
char g_device, g_lock, g_section;
// Kept per thread, as errno is. Most successful calls leave the old value in place, so it means
// something only right after a failure or a section call.
thread_local uint32_t t_error = 0;

// Dereferences without a check: the functions below may run only while a ScriptedHost exists.
ScriptedHost& S() { return *ScriptedHost::current; }

host::Device* OpenDevice(const char* path) {
  S().deviceOpens.emplace_back(path);
  if (S().lockDepth == 0) ++S().unlockedDeviceChanges;
  // An empty path fails like a missing device, without having to be listed.
  bool missing = *path == '\0';
  for (const auto& m : S().missingDevices) missing = missing || m == path;
  if (S().openFails || missing) {
    t_error = ENOENT;
    return nullptr;
  }
  return reinterpret_cast<host::Device*>(&g_device);
}

bool Write(host::Device* d, const void* data, uint32_t size) {
  if (d == nullptr) {
    t_error = EBADF;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  // Zero-based number of this write, taken before it is recorded: failWriteAt 0 fails the first
  // one. A failed write is still recorded but uses up no row.
  const int index = static_cast<int>(S().writes.size());
  S().writes.emplace_back(p, p + size);
  if (index == S().failWriteAt) {
    t_error = EPIPE;
    return false;
  }
  if (!S().rows.empty()) {
    Row row = std::move(S().rows.front());
    S().rows.pop_front();
    // An empty request in a row accepts anything. A mismatch is only noted and the reply still
    // goes out, so the code under test runs on to its end.
    if (!row.request.empty() && row.request != S().writes.back()) {
      S().mismatches.push_back("request " + std::to_string(index) + " differs");
    }
    for (auto& piece : row.reply) S().input.push_back(std::move(piece));
  }
  return true;
}

bool Read(host::Device* d, void* area, uint32_t count, uint32_t* got) {
  *got = 0;
  S().readAsks.push_back(count);
  if (d == nullptr) {
    t_error = EBADF;
    return false;
  }
  if (S().input.empty()) {
    t_error = ETIMEDOUT;  // a silent camera: the read bound expires
    return false;
  }
  Piece& piece = S().input.front();
  if (piece.kind == Piece::kFail) {
    S().input.pop_front();
    t_error = EIO;
    return false;
  }
  // Success with 0 bytes, which is how a read reports the end of the stream.
  if (piece.kind == Piece::kZero) {
    S().input.pop_front();
    return true;
  }
  // A read never joins two pieces, so the script controls short reads: from a 20-byte piece, two
  // reads of 12 get 12 and then 8.
  const uint32_t n = count < piece.bytes.size() ? count : static_cast<uint32_t>(piece.bytes.size());
  std::memcpy(area, piece.bytes.data(), n);
  piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + n);
  if (piece.bytes.empty()) S().input.pop_front();
  *got = n;
  return true;
}

bool Flush(host::Device* d) {
  ++S().flushes;
  if (d == nullptr) t_error = EBADF;
  return d != nullptr;
}

int Purge(host::Device* d) {
  ++S().purges;
  if (d == nullptr || S().purgeFails) {
    // A failed purge leaves the waiting input in place.
    t_error = d == nullptr ? EBADF : EIO;
    return 0;
  }
  S().input.clear();  // what was waiting is dropped
  return 1;
}

void CloseDevice(host::Device*) {
  ++S().deviceCloses;
  if (S().lockDepth == 0) ++S().unlockedDeviceChanges;
}

host::Lock* GetLock(const char*) {
  if (S().lockUnavailable) {
    t_error = EACCES;
    return nullptr;
  }
  return reinterpret_cast<host::Lock*>(&g_lock);
}

// Never blocks; a nested wait just raises the depth.
void WaitLock(host::Lock*) {
  ++S().lockWaits;
  ++S().lockDepth;
}

bool ReleaseLock(host::Lock*) {
  ++S().lockReleases;
  // The release is counted even when nothing is held, but the depth never drops below zero.
  if (S().lockDepth == 0) return false;
  --S().lockDepth;
  return true;
}

host::Section* OpenSection(const char*) {
  if (S().sectionLive) {
    t_error = 0;
    return reinterpret_cast<host::Section*>(&g_section);
  }
  // Creating a section does not make it live, so a later open in the same test still reports this
  // error.
  t_error = S().openSectionError;
  return nullptr;
}

// Like the Windows host: a handle comes back even when the attempt is to be
// judged failed by its error code.
host::Section* CreateSection(const char*, uint32_t, bool inheritable) {
  // The number of earlier attempts picks the error: with {5, 183} the attempts leave 5, 183 and
  // from then on 0.
  const size_t attempt = S().sectionCreates.size();
  S().sectionCreates.push_back(inheritable);
  t_error = attempt < S().createSectionErrors.size() ? S().createSectionErrors[attempt] : 0;
  // A new section starts zeroed, so its stored path reads as empty; a failed attempt leaves the
  // bytes alone.
  if (t_error == 0) std::memset(S().sectionBytes, 0, sizeof S().sectionBytes);
  return reinterpret_cast<host::Section*>(&g_section);
}

void* MapSection(host::Section*, uint32_t) {
  if (S().mapFails) {
    t_error = ENOMEM;
    return nullptr;
  }
  return S().sectionBytes;
}
void CloseSection(host::Section*) { ++S().sectionCloses; }
uintptr_t SectionValue(host::Section*) { return 0x2a; }
uint32_t LastError() { return t_error; }
void DebugOutput(const char* line) {
  S().traces.emplace_back(line);
  // Stays in step with traces: the same index gives the depth at which that line was written.
  S().traceLockDepths.push_back(S().lockDepth);
}

}  // namespace

Bytes BigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// length counts the bytes after the length field, so a bare header says 8 and is 12 bytes long. A
// 16-byte payload makes it 24, for 28 bytes in all.
Bytes ReplyHeader(uint32_t length, uint16_t command, uint16_t result) {
  Bytes b = BigEndian32(length);
  b.insert(b.end(), {1, 0, 0, 0, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command),
                     static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result)});
  return b;
}

Bytes Reply(uint16_t command, uint16_t result, const Bytes& payload) {
  Bytes b = ReplyHeader(static_cast<uint32_t>(8 + payload.size()), command, result);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ScriptedHost::ScriptedHost() {
  current = this;
  ops = host::NativeHost();
  ops.openDevice = OpenDevice;
  ops.write = Write;
  ops.read = Read;
  ops.flush = Flush;
  ops.purge = Purge;
  ops.closeDevice = CloseDevice;
  ops.openLock = GetLock;
  ops.createLock = GetLock;
  ops.waitLock = WaitLock;
  ops.releaseLock = ReleaseLock;
  ops.openSection = OpenSection;
  ops.createSection = CreateSection;
  ops.mapSection = MapSection;
  ops.closeSection = CloseSection;
  ops.sectionValue = SectionValue;
  ops.lastError = LastError;
  ops.debugOutput = DebugOutput;
  ops.debugWanted = nullptr;  // every line reaches the capture
  host::SetHost(&ops);
  session.deviceHandle = reinterpret_cast<host::Device*>(&g_device);
}

ScriptedHost::~ScriptedHost() {
  // The table goes first, since its functions use current.
  host::SetHost(nullptr);
  current = nullptr;
}

host::Device* ScriptedHost::Device() const { return reinterpret_cast<host::Device*>(&g_device); }

// Counts only what writes have already released; replies still waiting in rows are not included.
size_t ScriptedHost::PendingInput() const {
  size_t n = 0;
  for (const auto& p : input) n += p.bytes.size();
  return n;
}

}  // namespace kamvio::testing
