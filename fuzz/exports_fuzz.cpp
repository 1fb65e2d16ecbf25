// SPDX-License-Identifier: MIT
// Fuzz target: the camera is hostile. The exports run against a host whose
// device reads are served from the input (exports_script.h gives its layout):
// the input chooses the calls and their small arguments, the size of every
// read piece, when a read delivers nothing or fails, and every reply byte.
// Writes succeed and are dropped; the lock is an in-process counter; traces
// go nowhere.
//
// After every call: the guard regions around each caller buffer are intact,
// strings rewritten in place kept their length, the camera lock is free, and
// the outputs whose shape the interface promises have that shape.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The Clang test sits in
// a nested #if because a preprocessor without __has_feature could not parse the call, even behind
// a defined() check on the same line.
#define KAMVIO_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAMVIO_FUZZ_ASAN 1
#endif
#endif
#if defined(KAMVIO_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "QxKamvio.h"
#include "fuzz/exports_script.h"
#include "host/host.h"
#include "session/session.h"

namespace kamvio::fuzz {
namespace {

// Drives the exported functions with calls, arguments and device replies that all come from one
// input. The entry point cuts the input into three streams: Call takes an operation and its
// arguments from the first, while the Read hook, reached through the installed host table, takes
// piece sizes from the second and reply bytes from the third. Caller memory is wrapped in Guarded
// blocks, checked after the export returns. The host hooks and streams share global state, so the
// entry point resets the device handle, last error, lock depth and streams before the first call
// of each input.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "exports_fuzz: invariant broken: %s\n", what);
  std::abort();
}

void Require(bool ok, const char* what) {
  if (!ok) Broken(what);
}

// One stream of the input.
class Stream {
 public:
  Stream() = default;
  Stream(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Empty() const { return n_ == 0; }
  size_t Left() const { return n_; }
  // An exhausted stream yields zeros instead of failing, so a call whose arguments are cut short
  // still runs, with the missing ones read as 0.
  uint8_t Next() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  size_t Take(void* out, size_t n) {
    if (n > n_) n = n_;
    // The test keeps a default-made stream, whose pointer is null, out of memcpy, which does not
    // accept null even for zero bytes.
    if (n > 0) std::memcpy(out, p_, n);
    p_ += n;
    n_ -= n;
    return n;
  }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Splits off a stream whose length byte leads it.
Stream Split(const uint8_t*& p, size_t& n) {
  if (n == 0) return {};
  // The modulus keeps the length at n - 1 or less, so the subtraction below cannot wrap. With n =
  // 10 and a length byte of 25, the stream gets 5 bytes, p moves on by 6 and 4 bytes remain.
  const size_t length = p[0] % n;  // of the n - 1 bytes after the length byte
  Stream s(p + 1, length);
  p += 1 + length;
  n -= 1 + length;
  return s;
}

struct Input {
  Stream calls, control, data;
};

Input g_in;
int g_lockDepth = 0;
bool g_purgeFails = false;
thread_local uint32_t t_error = 0;
// Only the addresses of these are used, as non-null handles. The hooks compare them with null or
// ignore them, and must not read through them.
char g_device, g_lock, g_section;
char g_sectionBytes[kSharedPathSize];

// Opening always fails, so the only working device is the handle the entry point puts into the
// session. Once the session has lost it, the null checks in the other hooks report EBADF.
host::Device* OpenDevice(const char*) {
  t_error = ENOENT;
  return nullptr;
}

bool Write(host::Device* device, const void*, uint32_t) {
  if (device == nullptr) {
    t_error = EBADF;
    return false;
  }
  return true;
}

bool Read(host::Device* device, void* area, uint32_t count, uint32_t* got) {
  *got = 0;
  if (device == nullptr) {
    t_error = EBADF;
    return false;
  }
  // This comes before the control byte is taken, so running out of data is a lasting failure.
  // Together with the finite control stream it ends loops that retry after empty reads: each read
  // with a nonzero count uses up a control byte or data, or fails.
  if (g_in.data.Empty()) {
    t_error = ETIMEDOUT;
    return false;
  }
  const uint8_t c = g_in.control.Empty() ? kWholeRead : g_in.control.Next();
  if (c == kFailRead) {
    t_error = EIO;
    return false;
  }
  if (c == kZeroRead) return true;
  // Below kWholeRead a control byte c stands for c - 1 bytes, so a 10 in that range grants 9. The
  // result is then cut to the caller's count, and Take cuts it again to the data left.
  uint32_t n = c < kWholeRead ? c - 1u : count;
  if (n > count) n = count;
  *got = static_cast<uint32_t>(g_in.data.Take(area, n));
  return true;
}

bool Flush(host::Device* device) { return device != nullptr; }

int Purge(host::Device* device) {
  if (device == nullptr || g_purgeFails) {
    t_error = device == nullptr ? EBADF : EIO;
    return 0;
  }
  return 1;
}

void CloseDevice(host::Device*) {}
host::Lock* GetLock(const char*) { return reinterpret_cast<host::Lock*>(&g_lock); }
void WaitLock(host::Lock*) { ++g_lockDepth; }
// Releasing a lock that is not held fails and leaves the depth at 0, so a surplus release cannot
// hide a later missing one behind a negative count.
bool ReleaseLock(host::Lock*) {
  if (g_lockDepth == 0) return false;
  --g_lockDepth;
  return true;
}
host::Section* OpenSection(const char*) {
  t_error = ENOENT;
  return nullptr;
}
// OpenSection always fails, so a section can only come from here. Its bytes are zeroed and the
// last error is cleared. The requested size is ignored: the mapping is always the kSharedPathSize
// bytes of g_sectionBytes.
host::Section* CreateSection(const char*, uint32_t, bool) {
  t_error = 0;
  std::memset(g_sectionBytes, 0, sizeof g_sectionBytes);
  return reinterpret_cast<host::Section*>(&g_section);
}
void* MapSection(host::Section*, uint32_t) { return g_sectionBytes; }
void CloseSection(host::Section*) {}
uintptr_t SectionValue(host::Section*) { return 1; }
uint32_t LastError() { return t_error; }
void DebugOutput(const char*) {}

void InstallHost() {
  // The table is static because SetHost receives its address, which has to outlive this function.
  // It starts as a copy of the native host, so an operation not replaced here keeps its native
  // behaviour.
  static host::HostOps ops = [] {
    host::HostOps o = host::NativeHost();
    o.openDevice = OpenDevice;
    o.write = Write;
    o.read = Read;
    o.flush = Flush;
    o.purge = Purge;
    o.closeDevice = CloseDevice;
    o.openLock = GetLock;
    o.createLock = GetLock;
    o.waitLock = WaitLock;
    o.releaseLock = ReleaseLock;
    o.openSection = OpenSection;
    o.createSection = CreateSection;
    o.mapSection = MapSection;
    o.closeSection = CloseSection;
    o.sectionValue = SectionValue;
    o.lastError = LastError;
    o.debugOutput = DebugOutput;
    return o;
  }();
  static const bool installed = [] {
    host::SetHost(&ops);
    Session().lockHandle = nullptr;  // the next acquisition takes our lock
    return true;
  }();
  (void)installed;
}

// A caller buffer inside a larger block whose guard bytes before and after it
// must stay untouched. Under AddressSanitizer the guards are poisoned too, so
// that reading them is caught as well as writing them.
class Guarded {
 public:
  // A multiple of the usual allocation alignment, so data() stays aligned for the types
  // GuardedValue places there.
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kGuardByte = 0xCB;

  explicit Guarded(size_t size, uint8_t fill = 0xA5) : block_(size + 2 * kGuard, kGuardByte), size_(size) {
    std::memset(data(), fill, size);
    Poison(true);
  }
  // The poison must be lifted before the vector gives its memory back, or it could outlast the
  // buffer.
  ~Guarded() { Poison(false); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  uint8_t* data() { return block_.data() + kGuard; }
  const uint8_t* data() const { return block_.data() + kGuard; }
  char* chars() { return reinterpret_cast<char*>(data()); }
  size_t size() const { return size_; }
  void Check() {
    // The check reads the guards itself, so the poison is lifted for the loop and put back
    // afterwards for any further use of the buffer.
    Poison(false);
    for (size_t i = 0; i < kGuard; ++i) {
      Require(block_[i] == kGuardByte, "write before a caller buffer");
      Require(block_[kGuard + size_ + i] == kGuardByte, "write past a caller buffer");
    }
    Poison(true);
  }

 private:
  void Poison(bool on) {
#if defined(KAMVIO_FUZZ_ASAN)
    if (on) {
      ASAN_POISON_MEMORY_REGION(block_.data(), kGuard);
      ASAN_POISON_MEMORY_REGION(block_.data() + kGuard + size_, kGuard);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(block_.data(), block_.size());
    }
#else
    (void)on;
#endif
  }

  std::vector<uint8_t> block_;
  size_t size_;
};

// A NUL-terminated caller string, or a null pointer.
class GuardedString {
 public:
  explicit GuardedString(Stream& s) {
    const uint8_t length = s.Next();
    if (length == kNullString) return;
    std::string text;
    // The text has 0 to 47 characters: a length byte of 50 gives 2. Zero bytes become '/' so that
    // the string's length is exactly the number of bytes drawn, which Check relies on.
    for (int i = 0; i < length % 48; ++i) {
      const char c = static_cast<char>(s.Next());
      text.push_back(c == '\0' ? '/' : c);
    }
    buffer_.reset(new Guarded(text.size() + 1));
    std::memcpy(buffer_->data(), text.c_str(), text.size() + 1);
    length_ = text.size();
  }
  char* get() { return buffer_ ? buffer_->chars() : nullptr; }
  // Rewriting in place changes characters, never the length.
  void Check() {
    // strnlen stops at the buffer's end, so a lost NUL gives length_ + 1 and fails the comparison
    // instead of running into the guard.
    if (!buffer_) return;
    buffer_->Check();
    Require(strnlen(reinterpret_cast<const char*>(buffer_->data()), buffer_->size()) == length_,
            "a rewritten string changed its length");
  }

 private:
  std::unique_ptr<Guarded> buffer_;
  size_t length_ = 0;
};

// A caller area of the capacity a size argument asked for.
struct Area {
  int capacity = 0;
  bool null = false;
  Guarded buffer;
  // A capacity of -1 gets a buffer of zero bytes with a real address, so any write through it
  // lands in the guard. With null set, the export is told a positive capacity but given no memory.
  Area(int cap, bool isNull) : capacity(cap), null(isNull), buffer(cap > 0 ? static_cast<size_t>(cap) : 0) {}
  void* get() { return null ? nullptr : buffer.data(); }
};

// Area can be neither copied nor moved, because Guarded cannot. These returns work only because
// they build the result in place; a named local would not compile.
Area Size8(Stream& s) {
  const uint8_t b = s.Next();
  if (b == 0xFF) return Area(-1, false);
  if (b == 0xFE) return Area(64, true);
  return Area(b, false);
}

Area Size16(Stream& s) {
  // The two bytes are read in separate statements because the operands of | have no fixed order of
  // evaluation. High byte first, 0x20 0x00 gives 8192, the largest capacity, and 0x20 0x01 wraps
  // to 0.
  const int v = s.Next() << 8;
  const int b = v | s.Next();
  if (b == 0xFFFF) return Area(-1, false);
  if (b == 0xFFFE) return Area(4096, true);
  return Area(b % 8193, false);
}

template <typename T>
struct GuardedValue {
  Guarded buffer{sizeof(T)};
  T* get() { return reinterpret_cast<T*>(buffer.data()); }
  void Check() { buffer.Check(); }
};

// KamvioGetProperty's text: at most 4085 bytes with its NUL.
constexpr size_t kPropertyText = 4085;

void KAMVIO_CALL Progress(int percent) { Require(percent >= 0 && percent <= 100, "progress outside 0..100"); }

// A listing: whole NUL-terminated strings from the start and nothing after
// the last one (the area was filled with 0xA5, which no NUL replaces).
void CheckListing(Area& area) {
  area.buffer.Check();
  const uint8_t* p = area.buffer.data();
  size_t end = 0;
  // Finds the end of the last string. If "AB" and its NUL are written into 8 bytes, end is 3 and
  // bytes 3 to 7 must still be 0xA5; without any NUL the whole area must be untouched.
  for (size_t i = 0; i < area.buffer.size(); ++i) {
    if (p[i] == 0) end = i + 1;
  }
  for (size_t i = end; i < area.buffer.size(); ++i) Require(p[i] == 0xA5, "a listing wrote a partial string");
}

// Arguments are drawn into named locals before each export is called, since the order within an
// argument list is unspecified. The order of these draws is part of the input layout: changing it
// gives existing inputs another meaning.
void Call(Stream& s) {
  const Op op = static_cast<Op>(s.Next() % kOpCount);
  switch (op) {
    case kIsConnected:
      KamvioIsKamvioConnected();
      break;
    case kGetImageList: {
      Area area = Size8(s);
      GuardedValue<int> count;
      KamvioGetImageList(count.get(), static_cast<char*>(area.get()), area.capacity);
      count.Check();
      CheckListing(area);
      break;
    }
    case kGetFileList: {
      GuardedString folder(s);
      Area area = Size8(s);
      GuardedValue<int> count;
      KamvioGetFileList(folder.get(), count.get(), static_cast<char*>(area.get()), area.capacity);
      folder.Check();
      count.Check();
      CheckListing(area);
      break;
    }
    case kGetImageInfo: {
      GuardedString path(s), name(s);
      GuardedValue<int> height, width, rowBytes, bytesPerPixel, number;
      KamvioGetImageInfo(path.get(), name.get(), height.get(), width.get(), rowBytes.get(), bytesPerPixel.get(),
                         number.get());
      path.Check();
      name.Check();
      for (auto* v : {&height, &width, &rowBytes, &bytesPerPixel, &number}) v->Check();
      break;
    }
    case kGetFileTimestamp: {
      GuardedString path(s), name(s);
      GuardedValue<short> year, month, day, hour, minute, second, weekday;
      KamvioGetFileTimestamp(path.get(), name.get(), year.get(), month.get(), day.get(), hour.get(), minute.get(),
                             second.get(), weekday.get());
      path.Check();
      name.Check();
      for (auto* v : {&year, &month, &day, &hour, &minute, &second, &weekday}) v->Check();
      break;
    }
    case kGetImageData:
    case kGetImageThumbnail: {
      const bool thumbnail = op == kGetImageThumbnail;
      GuardedString path(s), name(s);
      Area area = Size16(s);
      GuardedValue<int> size, height, width;
      *size.get() = area.capacity;
      const int result = KamvioGetImage(thumbnail ? 1 : 0, path.get(), name.get(), area.get(), size.get(),
                                        height.get(), width.get(), Progress);
      path.Check();
      name.Check();
      area.buffer.Check();
      for (auto* v : {&size, &height, &width}) v->Check();
      // Pixels are converted only where they fit the caller's capacity.
      if (thumbnail && result != 0) Require(*size.get() <= area.capacity, "thumbnail pixels beyond the capacity");
      break;
    }
    case kGetThumbnailInfo: {
      GuardedString path(s), name(s);
      GuardedValue<int> height, width;
      KamvioGetThumbnailInfo(path.get(), name.get(), height.get(), width.get());
      path.Check();
      name.Check();
      height.Check();
      width.Check();
      break;
    }
    case kGetFileSize: {
      GuardedString path(s), name(s);
      GuardedValue<int> size;
      KamvioGetFileSize(path.get(), name.get(), size.get());
      path.Check();
      name.Check();
      size.Check();
      break;
    }
    case kStoreFile: {
      GuardedString path(s), name(s);
      const uint8_t lengthByte = s.Next();
      const int length = lengthByte == 0xFF ? -1 : lengthByte;
      Guarded data(length > 0 ? static_cast<size_t>(length) : 0);
      // If the stream holds less than length, the rest of the buffer keeps its 0xA5 fill, so the
      // export never sees uninitialised bytes.
      s.Take(data.data(), data.size());
      KamvioStoreFile(path.get(), name.get(), data.data(), length, Progress);
      path.Check();
      name.Check();
      data.Check();
      break;
    }
    case kEraseFile: {
      GuardedString path(s), name(s);
      KamvioEraseFile(path.get(), name.get());
      path.Check();
      name.Check();
      break;
    }
    case kGetPropertyNumber: {
      GuardedString property(s);
      GuardedValue<uint32_t> value;
      KamvioGetProperty(property.get(), 0, value.get());
      property.Check();
      value.Check();
      break;
    }
    case kGetPropertyText: {
      GuardedString property(s);
      Guarded value(kPropertyText);
      const int result = KamvioGetProperty(property.get(), 1, value.data());
      property.Check();
      value.Check();
      // The buffer was filled with 0xA5, so a NUL found here was written by the call.
      if (result != 0) Require(std::memchr(value.data(), 0, value.size()) != nullptr, "property text without a NUL");
      break;
    }
    case kPicturesTaken: {
      GuardedValue<unsigned> first, second;
      KamvioPicturesTaken(first.get(), second.get());
      first.Check();
      second.Check();
      break;
    }
    case kSetProperty: {
      GuardedString property(s);
      const int isBlock = s.Next() & 1;
      const int blockLength = s.Next() % 40;
      // At least four bytes are kept, room for a uint32_t, even when blockLength is 0 and the
      // export is told so. blockLength never exceeds 39, and Take never writes past the buffer.
      Guarded value(blockLength > 4 ? static_cast<size_t>(blockLength) : 4);
      s.Take(value.data(), static_cast<size_t>(blockLength));
      KamvioSetProperty(property.get(), isBlock, value.data(), blockLength);
      property.Check();
      value.Check();
      break;
    }
    case kTakePictureSeq:
      KamvioTakePictureSeq();
      break;
    case kPassThrough:
      KamvioPassThrough();
      break;
    case kFlushBuffers:
      // The flag holds for this one call and is cleared right after it, so purges made by other
      // exports succeed while the device is present.
      g_purgeFails = (s.Next() & 1) != 0;
      KamvioFlushBuffers();
      g_purgeFails = false;
      break;
    case kGetLastError:
      KamvioGetLastError();
      KamvioTest();
      break;
    // The modulus above never gives this value; the case only completes the switch over the
    // enumeration.
    case kOpCount:
      break;
  }
}

}  // namespace
}  // namespace kamvio::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kamvio::fuzz;
  InstallHost();
  kamvio::CameraSession& session = kamvio::Session();
  // An earlier input may have made the session drop its device, and OpenDevice cannot bring it
  // back, so the handle is set anew each time.
  session.deviceHandle = reinterpret_cast<kamvio::host::Device*>(&g_device);
  session.lastError = 0;
  g_lockDepth = 0;
  // The order of the splits is the layout: calls, then control, then the remainder as reply data.
  // Split advances data and size, so each step depends on the one before.
  g_in.calls = Split(data, size);
  g_in.control = Split(data, size);
  g_in.data = Stream(data, size);
  // Each Call takes at least its operation byte, so the loop ends when the stream is used up, or
  // at kMaxCalls. The lock is checked after every call, so a failure points at the export that
  // just ran.
  for (int i = 0; i < kMaxCalls && !g_in.calls.Empty(); ++i) {
    Call(g_in.calls);
    Require(g_lockDepth == 0, "the camera lock was left held");
  }
  return 0;
}
