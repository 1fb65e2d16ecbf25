// The USB device channel (see usb_channel.h): finding the camera a path
// names, choosing its interface, and the bulk transfers with their buffering.
//
// Reading: a device sends whole packets of wMaxPacketSize, and an IN
// transfer that has less room than the next packet overflows. So every IN
// transfer asks for a whole number of packets, into a buffer of our own, and
// the contract's reads are served from that buffer. A transfer asks for the
// caller's count rounded up to whole packets (at most the buffer), so a reply
// that fills it exactly completes even from a device that sends no
// zero-length packet after it. A zero-length packet is neither data nor an
// error: the read goes on waiting within its bound.
//
// Purging: the buffer is always dropped; the bus is drained (IN transfers
// with a short wait until one times out) only when it may hold something.
// The camera sends nothing unasked, and a reply is one bulk transfer that
// ends with a short or zero-length packet. So once an IN transfer ended
// short after our last write, the whole reply has been taken off the bus,
// and nothing more can come until we write again: the channel is clean and
// the purge does not wait, which would cost a time-out on every exchange.
//
//   bus       set by                          purge
//   --------  ------------------------------  ---------------------------
//   unknown   open; a write; an IN transfer   drains the bus, as before;
//             that came back full; a time-    finding nothing proves
//             out, stall or error; a claim    nothing (a late reply may
//             outside a hold, or in a hold    still come), so it stays
//             another process may have had    unknown until a reply ends
//             the camera before; another
//             channel of ours used since
//   clean     an IN transfer that ended       drops the buffer only
//             short, nothing since
//
// Another process may have left a reply on the bus in its turn (a read that
// timed out, a holder killed mid-exchange), so a hold keeps the channel
// clean only when the camera lock's record shows this process took the
// previous turn (HoldBegins' argument).
//
// Channel state, guarded by Channel::m (the camera lock serialises normal
// use; the mutex covers a purge from KamvioFlushBuffers, which takes no lock):
//
//   state     claimed  gone   how it changes
//   --------  -------  -----  -------------------------------------------
//   idle      no       no     HoldBegins -> held; a call outside a hold
//                             claims for itself and comes back here
//   held      yes      no     Write / Read / Purge; HoldEnds -> idle
//   gone      either   yes    every call fails with ENODEV at once
//
// The registry of open channels and whether this process holds a camera
// lock are guarded by g_registryMutex, taken before any Channel::m.
// g_lastUser (atomic) is the channel that transferred last in this process.
#include "host/posix/usb_channel.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace kamvio::host::usb {

struct Channel {
  std::mutex m;
  libusb_device_handle* handle = nullptr;  // fixed while open
  int wrappedFd = -1;                      // node we opened ourselves, or -1
  int interfaceNumber = 0;                 // fixed
  uint8_t endpointIn = 0, endpointOut = 0; // fixed
  uint32_t packetIn = 512, packetOut = 512;
  int timeoutMs = 0;
  bool claimed = false;                    // m
  bool inHold = false;                     // m: claimed until HoldEnds
  bool gone = false;                       // m
  bool clean = false;                      // m: the bus holds nothing for us
  std::vector<uint8_t> buffer;             // m; bytes [start, end) unread
  size_t start = 0, end = 0;               // m
};

namespace {

// A multiple of every packet size (64, 512, 1024).
constexpr uint32_t kBufferSize = 64u * 1024u;
// Purge drains what the camera already queued: it arrives at once, so a short
// wait per transfer suffices, and a camera that keeps sending cannot hold us.
constexpr unsigned kPurgeWaitMs = 1;
constexpr size_t kPurgeLimitBytes = 16u * 1024u * 1024u;
// Longest single OUT transfer; a multiple of every packet size.
constexpr uint32_t kMaxOutTransfer = 1u << 20;

std::mutex g_registryMutex;
// Never freed: channels may be closed from any thread until the process ends.
std::set<Channel*>& Registry() {
  static auto* channels = new std::set<Channel*>;
  return *channels;
}
bool g_holding = false;  // g_registryMutex: this process holds a camera lock
// Another channel on the same camera may have written since: a channel that
// was not the last to transfer no longer knows the bus is clean.
std::atomic<Channel*> g_lastUser{nullptr};

void Touch(Channel* c) {
  if (g_lastUser.exchange(c) != c) c->clean = false;
}

// The one translation from libusb's codes to errno values.
int ErrnoFromUsb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return 0;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED: return EINTR;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ENOTSUP;
    default: return EIO;
  }
}

// One context for the process, never torn down: devices may be open in
// several threads, and unloading order must not matter.
libusb_context* Context(int* error) {
  static std::once_flag once;
  static libusb_context* context = nullptr;
  static int initError = 0;
  std::call_once(once, [] {
    const int r = libusb_init(&context);
    if (r != 0) {
      context = nullptr;
      initError = ErrnoFromUsb(r);
    }
  });
  *error = initError;
  return context;
}

// --- interfaces --------------------------------------------------------------

struct Choice {
  int interfaceNumber = -1;
  uint8_t in = 0, out = 0;
  uint32_t packetIn = 0, packetOut = 0;
};

// The bulk endpoints of one alternate setting; true when there is exactly
// one of each direction (other kinds, like an interrupt endpoint, are fine).
bool BulkPair(const libusb_interface_descriptor& alt, Choice* choice) {
  int ins = 0, outs = 0;
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
    if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
    const uint32_t packet = ep.wMaxPacketSize & 0x7FFu;
    if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
      ++ins;
      choice->in = ep.bEndpointAddress;
      choice->packetIn = packet;
    } else {
      ++outs;
      choice->out = ep.bEndpointAddress;
      choice->packetOut = packet;
    }
  }
  if (ins != 1 || outs != 1 || choice->packetIn == 0 || choice->packetOut == 0) return false;
  choice->interfaceNumber = alt.bInterfaceNumber;
  return true;
}

// The still-image interface if there is one, else the first interface with
// exactly one bulk IN and one bulk OUT endpoint.
bool ChooseInterface(libusb_device* device, Choice* choice) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return false;
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      const libusb_interface& intf = config->interface[i];
      if (intf.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = intf.altsetting[0];
      if (pass == 0 && alt.bInterfaceClass != kStillImageClass) continue;
      Choice c;
      if (BulkPair(alt, &c)) {
        *choice = c;
        found = true;
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// --- finding the device ---------------------------------------------------------

// Frees a device list when it goes out of scope.
class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) { count_ = libusb_get_device_list(context, &list_); }
  ~DeviceList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  ssize_t size() const { return count_; }
  libusb_device* operator[](ssize_t i) const { return list_[i]; }

 private:
  libusb_device** list_ = nullptr;
  ssize_t count_ = 0;
};

bool SerialMatches(libusb_device* device, uint8_t serialIndex, const std::string& serial, int* openError) {
  if (serialIndex == 0) return false;
  libusb_device_handle* handle = nullptr;
  const int r = libusb_open(device, &handle);
  if (r != 0) {
    *openError = ErrnoFromUsb(r);
    return false;
  }
  unsigned char text[256];
  const int n = libusb_get_string_descriptor_ascii(handle, serialIndex, text, sizeof text);
  libusb_close(handle);
  return n >= 0 && serial == std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

// Opens the device the target names: 0, or an errno value.
int OpenTarget(libusb_context* context, const Target& target, libusb_device_handle** handle, Choice* choice) {
  DeviceList list(context);
  if (list.size() < 0) return ErrnoFromUsb(static_cast<int>(list.size()));
  libusb_device* chosen = nullptr;
  int matches = 0;
  int serialOpenError = 0;
  for (ssize_t i = 0; i < list.size(); ++i) {
    libusb_device* device = list[i];
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(device, &dd) != 0) continue;
    bool match = false;
    switch (target.kind) {
      case Target::kAny:
        match = HasStillImageInterface(device);
        break;
      case Target::kVendorProduct:
        match = dd.idVendor == target.vendor && dd.idProduct == target.product &&
                (!target.hasSerial || SerialMatches(device, dd.iSerialNumber, target.serial, &serialOpenError));
        break;
      case Target::kBusAddress:
        match = libusb_get_bus_number(device) == target.bus && libusb_get_device_address(device) == target.address;
        break;
    }
    if (!match) continue;
    ++matches;
    // "The first match" is the lowest bus and address, not libusb's order.
    if (chosen == nullptr || ComesBefore(device, chosen)) chosen = device;
  }
  if (target.kind == Target::kAny && matches > 1) return ENOTUNIQ;
  if (chosen == nullptr) {
    if (!target.node.empty()) return ENOENT;  // the caller wraps the node itself
    return serialOpenError != 0 ? serialOpenError : ENOENT;
  }
  if (!ChooseInterface(chosen, choice)) return ENXIO;
  const int r = libusb_open(chosen, handle);
  return r == 0 ? 0 : ErrnoFromUsb(r);
}

// Where libusb cannot enumerate (no sysfs, a container), the node itself is
// opened and handed to libusb.
int WrapNode(libusb_context* context, const std::string& node, libusb_device_handle** handle, Choice* choice,
             int* fd) {
  int f;
  do {
    f = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return errno;
  const int r = libusb_wrap_sys_device(context, static_cast<intptr_t>(f), handle);
  if (r != 0) {
    ::close(f);
    return ErrnoFromUsb(r);
  }
  if (!ChooseInterface(libusb_get_device(*handle), choice)) {
    libusb_close(*handle);
    *handle = nullptr;
    ::close(f);
    return ENXIO;
  }
  *fd = f;
  return 0;
}

// --- transfers -------------------------------------------------------------------

int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Turns a failed transfer into the call's errno; a stall is cleared so the
// next call starts afresh, an unplugged camera fails every later call.
int TransferFailed(Channel* c, int code, uint8_t endpoint) {
  c->clean = false;
  if (code == LIBUSB_ERROR_PIPE) libusb_clear_halt(c->handle, endpoint);
  if (code == LIBUSB_ERROR_NO_DEVICE) c->gone = true;
  return ErrnoFromUsb(code);
}

int ClaimLocked(Channel* c) {
  if (c->gone) return ENODEV;
  if (c->claimed) return 0;
  // Who had the interface before is not known here (HoldBegins may know).
  c->clean = false;
  const int r = libusb_claim_interface(c->handle, c->interfaceNumber);
  if (r == LIBUSB_ERROR_NO_DEVICE) c->gone = true;
  if (r != 0) return ErrnoFromUsb(r);
  c->claimed = true;
  return 0;
}

void UnclaimLocked(Channel* c) {
  if (!c->claimed) return;
  c->claimed = false;
  // Lets a kernel driver that auto-detach moved aside take the interface back.
  if (!c->gone) libusb_release_interface(c->handle, c->interfaceNumber);
}

// Ends a call: outside a hold the interface is not kept.
int Done(Channel* c, int result) {
  if (!c->inHold) UnclaimLocked(c);
  return result;
}

// One IN transfer into the empty buffer. Returns 0 with c->end bytes there
// (0 for a zero-length packet), or an errno value.
int FillBuffer(Channel* c, uint32_t wanted, unsigned timeoutMs) {
  uint32_t length = (wanted + c->packetIn - 1) / c->packetIn * c->packetIn;
  length = std::min(std::max(length, c->packetIn), kBufferSize);
  int got = 0;
  const int r = libusb_bulk_transfer(c->handle, c->endpointIn, c->buffer.data(), static_cast<int>(length), &got,
                                     timeoutMs);
  c->start = 0;
  c->end = 0;
  // A transfer that timed out may still have carried data: keep it.
  if (r == 0 || (r == LIBUSB_ERROR_TIMEOUT && got > 0)) {
    c->end = static_cast<size_t>(got);
    // Short: the reply ended. Full: more of it may still come.
    c->clean = r == 0 && static_cast<uint32_t>(got) < length;
    return 0;
  }
  return TransferFailed(c, r, c->endpointIn);
}

int WriteClaimed(Channel* c, const void* data, uint32_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t left = size;
  c->clean = false;  // a reply may follow
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeoutMs);
  while (left > 0) {
    const uint32_t piece = std::min(left, kMaxOutTransfer);
    int sent = 0;
    const int r = libusb_bulk_transfer(c->handle, c->endpointOut, p, static_cast<int>(piece), &sent,
                                       static_cast<unsigned>(std::max(Remaining(deadline), 1)));
    if (r != 0) return TransferFailed(c, r, c->endpointOut);
    if (sent <= 0) return EIO;  // no progress: never loop on it
    p += sent;
    left -= static_cast<uint32_t>(sent);
  }
  // A packet that fills its last USB packet exactly is ended by a
  // zero-length packet, so the camera knows it is complete.
  if (size > 0 && size % c->packetOut == 0) {
    unsigned char none = 0;
    int sent = 0;
    const int r = libusb_bulk_transfer(c->handle, c->endpointOut, &none, 0, &sent,
                                       static_cast<unsigned>(std::max(Remaining(deadline), 1)));
    if (r != 0) return TransferFailed(c, r, c->endpointOut);
  }
  return 0;
}

int ReadClaimed(Channel* c, void* area, uint32_t count, uint32_t* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeoutMs);
  while (c->start == c->end) {
    const int error = ClaimLocked(c);
    if (error != 0) return error;
    const int left = Remaining(deadline);
    if (left <= 0) {
      c->clean = false;
      return ETIMEDOUT;
    }
    const int fill = FillBuffer(c, count, static_cast<unsigned>(left));
    if (fill != 0) return fill;
  }
  const size_t n = std::min<size_t>(count, c->end - c->start);
  std::memcpy(area, c->buffer.data() + c->start, n);
  c->start += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

int PurgeClaimed(Channel* c) {
  size_t dropped = 0;
  while (dropped < kPurgeLimitBytes) {
    int got = 0;
    const int r = libusb_bulk_transfer(c->handle, c->endpointIn, c->buffer.data(), static_cast<int>(kBufferSize),
                                       &got, kPurgeWaitMs);
    dropped += static_cast<size_t>(std::max(got, 0));
    if (r == 0) continue;  // data or a zero-length packet: look again
    // Finding nothing does not make the bus clean: a reply the read bound
    // gave up on may still be on its way.
    if (r == LIBUSB_ERROR_TIMEOUT) break;
    if (r == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(c->handle, c->endpointIn);
      break;
    }
    return TransferFailed(c, r, c->endpointIn);
  }
  c->start = c->end = 0;
  return 0;
}


}  // namespace

int Open(const char* path, int timeoutMs, Channel** channel) {
  *channel = nullptr;
  Target target;
  if (!ParsePath(path, &target)) return EINVAL;
  int error = 0;
  libusb_context* context = Context(&error);
  if (context == nullptr) return error;

  libusb_device_handle* handle = nullptr;
  Choice choice;
  int fd = -1;
  error = OpenTarget(context, target, &handle, &choice);
  if (error == ENOENT && !target.node.empty()) error = WrapNode(context, target.node, &handle, &choice, &fd);
  if (error != 0) return error;

  Channel* c = new (std::nothrow) Channel;
  if (c != nullptr) {
    try {
      c->buffer.resize(kBufferSize);
    } catch (...) {
      delete c;
      c = nullptr;
    }
  }
  if (c == nullptr) {
    libusb_close(handle);
    if (fd >= 0) ::close(fd);
    return ENOMEM;
  }
  c->handle = handle;
  c->wrappedFd = fd;
  c->interfaceNumber = choice.interfaceNumber;
  c->endpointIn = choice.in;
  c->endpointOut = choice.out;
  c->packetIn = choice.packetIn;
  c->packetOut = choice.packetOut;
  c->timeoutMs = timeoutMs;
  // A bound kernel driver is moved aside while we hold the interface.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  // Claiming now tells a busy interface apart before the caller relies on it.
  {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    std::lock_guard<std::mutex> guard(c->m);
    error = ClaimLocked(c);
    if (error == 0) {
      c->inHold = g_holding;
      Done(c, 0);
      Registry().insert(c);
    }
  }
  if (error != 0) {
    Close(c);
    return error;
  }
  *channel = c;
  return 0;
}


int Write(Channel* c, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> guard(c->m);
  Touch(c);
  const int error = ClaimLocked(c);
  if (error != 0) return error;
  return Done(c, WriteClaimed(c, data, size));
}

int Read(Channel* c, void* area, uint32_t count, uint32_t* got) {
  *got = 0;
  std::lock_guard<std::mutex> guard(c->m);
  if (c->gone) return ENODEV;
  if (count == 0) return 0;
  Touch(c);
  return Done(c, ReadClaimed(c, area, count, got));
}

int Purge(Channel* c) {
  std::lock_guard<std::mutex> guard(c->m);
  c->start = c->end = 0;
  Touch(c);
  const int error = ClaimLocked(c);
  if (error != 0) return error;
  return Done(c, c->clean ? 0 : PurgeClaimed(c));
}

void HoldBegins(bool ourTurnWasLast) {
  std::lock_guard<std::mutex> registry(g_registryMutex);
  g_holding = true;
  for (Channel* c : Registry()) {
    std::lock_guard<std::mutex> guard(c->m);
    c->inHold = true;
    const bool clean = c->clean && ourTurnWasLast;
    // A failure shows in the hold's first transfer.
    if (ClaimLocked(c) == 0) c->clean = clean;
  }
}

void HoldEnds() {
  std::lock_guard<std::mutex> registry(g_registryMutex);
  g_holding = false;
  for (Channel* c : Registry()) {
    std::lock_guard<std::mutex> guard(c->m);
    c->inHold = false;
    UnclaimLocked(c);
  }
}

void Close(Channel* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    Registry().erase(c);
  }
  Channel* self = c;
  g_lastUser.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard<std::mutex> guard(c->m);
    UnclaimLocked(c);
    libusb_close(c->handle);
    if (c->wrappedFd >= 0) ::close(c->wrappedFd);
  }
  delete c;
}

}  // namespace kamvio::host::usb
