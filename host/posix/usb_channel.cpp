// SPDX-License-Identifier: MIT
// The USB device channel (see usb_channel.h): finding the camera a path
// names, choosing its interface, and the bulk transfers with their buffering.
//
// Reading: a device sends whole packets of wMaxPacketSize, and an IN
// transfer that has less room than the next packet overflows. So every IN
// transfer asks for a whole number of packets, into a buffer of our own, and
// the contract's reads are served from that buffer. The device sends a
// reply as packets ended by a short or zero-length packet, which ends any IN
// transfer it falls in; so a transfer never runs into the next reply as long
// as it has room for the rest of this one and one packet more. Its size is
// chosen from the replies seen, never from the caller's count (callers read
// a payload in 2 KiB pieces, which would make dozens of transfers per
// block), because usbfs maps the whole length of every transfer it is given:
// one as large as the largest reply (1 MiB and a block's header, 68 pieces
// of 16 KiB) costs a 28-byte status more than the rest of its exchange.
//
//   where the stream is            transfer length (whole packets)
//   -----------------------------  -------------------------------------------
//   between replies                the longest of the last few replies, plus
//                                  one packet: a reply of that length that
//                                  fills its last packet is still ended by its
//                                  zero-length packet, inside the transfer
//   inside a reply whose length    exactly its rest, plus one packet for the
//   came (its first 4 bytes)       same reason: one transfer ends it
//   the device sends no zero-      between replies one packet (its first 4
//   length packets (below)         bytes tell the length), inside a reply
//                                  exactly its rest: a transfer that filled
//                                  its last packet ends there
//
// A reply longer than those before it thus takes two transfers, the second
// sized from its length; a garbled length is bounded by the buffer. A reply
// exactly as long as the first transfer leaves its zero-length packet on the
// bus; the next read takes it as nothing and goes on. A purge counts what
// it drops through the same lengths, so a late reply larger than one
// transfer is still taken off the bus whole before the purge ends (below).
// A device that sends no zero-length packet after a reply that fills its
// last packet leaves a transfer with room to spare waiting to its bound; the
// first transfer that ends that way (timed out after whole packets) switches
// the channel to the last row. A zero-length packet is neither data nor an
// error: the read goes on waiting within its bound.
//
// Errors: an unplug ends a pending transfer with an I/O error before usbfs
// knows the device is gone; a transfer that fails that way asks the device
// for its status until it answers (an I/O error it is) or is known gone
// (ENODEV), so the first call after an unplug already says so. Every
// function leaves its result in errno too, where callers of the library
// look for the host error code.
//
// Purging: the buffer is always dropped; what else depends on what is owed.
// The camera sends nothing unasked, and every reply begins with its length;
// so the channel counts the replies owed (one more for each request whose
// command has a reply, one less when a reply's last byte came, however many
// transfers it took) and whether a request was cut part-way:
//
//   found at a purge      purge
//   --------------------  -------------------------------------------------
//   torn                  resets the camera's channel (the still-image
//                         class's Device Reset Request, endpoints cleared)
//   n replies owed        reads until n replies have ended, waiting up to
//                         the read bound in all; when the bound passes
//                         first, resets as for torn: a late reply is never
//                         read as a later request's answer
//   nothing owed, known   drops the buffer only: nothing is on the bus
//   nothing known         drains what is there (a record just made, a
//                         failed transfer, a call outside any hold)
//
// Other processes take turns on the same bus, so while a hold lasts the
// counts live in the camera's lock record (camera_lock.h): torn is set there
// before a request's first byte and cleared after its last, owed raised
// after the last, so a holder killed at any point leaves the truth for the
// next one (a kill between two transfers of one request: torn).
//
// Claiming: Linux lets one open file at a time claim an interface, and
// claiming and releasing cost three usbfs calls per hold. So where it can,
// the channel keeps the interface claimed between its holds ("parked") and
// the next holder of another process takes it over with
// USBDEVFS_DISCONNECT_CLAIM. That is sound because a hold excludes every
// other: a parked claimant is outside any hold, so none of its requests is
// in flight, and what it owed is in the record.
//
//   at a hold's start          the channel
//   -------------------------  ------------------------------------------
//   no other holder of the     uses the claim unasked (HoldBegins says
//   user came since our last   why that is sound); a holder of another
//   hold, and the record       user that took it since is found at the
//   names us                   first transfer, which usbfs refuses
//   the claim is still ours    one CLAIMINTERFACE, which returns at once
//   another file claims it,    takes it over (DISCONNECT_CLAIM, only from
//   and that is a parked       the "usbfs" driver); parked means: the
//   channel of the library     record names a live channel other than
//                              this one, or (for a process of another
//                              user, whose record is its own) a shared
//                              lock is on kClaimByte of the node
//   another program claims it  EBUSY: it is never taken from a program
//                              outside the library, nor from the kernel
//
// A parked channel holds the shared lock on kClaimByte through its own
// usbfs descriptor, so the kernel drops it with the claim when that file
// closes (its process ended). It gives the claim back kIdleGiveBackMs after
// its last hold, holding the camera's lock meanwhile (camera_lock.h), and
// when it closes; so a program that does not use the library gets EBUSY
// from the interface while a library call runs and for up to that long
// after. A call outside any hold (a purge from KamvioFlushBuffers) uses a
// parked claim, or claims for the call only, and never takes one over; a
// takeover that cuts its transfer short is reported as EBUSY, not as an
// unplug. A forked child's copy of the descriptor is replaced at once, so
// it never keeps its parent's claim alive. Where the channel does not know
// its usbfs descriptor (libusb's poll list did not show it), the kernel lacks
// DISCONNECT_CLAIM (before 3.16), or a kernel driver is bound, it claims
// for each hold and releases at its end instead.
//
// Channel state, guarded by Channel::m (the camera lock serialises normal
// use; the mutex covers a purge from KamvioFlushBuffers, which takes no lock):
//
//   state     claimed  gone   how it changes
//   --------  -------  -----  -------------------------------------------
//   idle      no       no     HoldBegins -> held; a call outside a hold
//                             claims for itself and comes back here
//   held      yes      no     Write / Read / Purge; HoldEnds -> idle, or
//                             parked where the claim is kept
//   parked    yes      no     HoldBegins -> held (the claim checked); a
//                             call outside a hold uses it; GiveBack or a
//                             takeover by another -> idle
//   gone      either   yes    every call fails with ENODEV at once
//
// The registry of open channels is guarded by g_registryMutex, taken before
// any Channel::m.
#include "host/posix/usb_channel.h"

#include "host/channel_limits.h"
#include "host/reply_tracker.h"

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <sys/ioctl.h>  // before linux/usbdevice_fs.h, which needs _IOR
#include <sys/stat.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include "host/posix/process.h"

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kamvio::host::usb {

// How many of the last replies size the next read (see the top of the file).
constexpr int kRecentReplies = 4;

struct Channel {
  std::mutex m;
  libusb_device_handle* handle = nullptr;  // fixed while open
  int fd = -1;                             // the node's usbfs descriptor, or
                                           // -1 when it is not known; fixed
  int wrappedFd = -1;                      // the same when we opened it and
                                           // handed it to libusb, else -1
  bool keep = false;                       // claims are kept between holds
                                           // (see the top); fixed
  uint32_t number = 0;                     // this channel's in the process;
                                           // fixed
  std::string node;                        // its device node; fixed
  int interfaceNumber = 0;                 // fixed
  uint8_t endpointIn = 0, endpointOut = 0; // fixed
  uint32_t packetIn = 512, packetOut = 512;
  int timeoutMs = 0;
  bool claimed = false;                    // m
  bool callClaim = false;                  // m: claimed for one call outside
                                           // a hold, released at its end
  bool marked = false;                     // m: our shared lock on kClaimByte
  uint64_t lastTurn = 0;                   // m: the record's turn of our
                                           // last hold
  bool unchecked = false;                  // m: this hold uses the kept claim
                                           // unchecked (see HoldBegins)
  bool inHold = false;                     // m: claimed until HoldEnds
  bool gone = false;                       // m
  bool exactReads = false;                 // m: the device ends no reply
                                           // with a zero-length packet
  ReplyTracker replies;                    // m: replies owed, followed
                                           // through the bytes that come
  uint32_t recent[kRecentReplies] = {};    // m: lengths of the last replies
  uint32_t recentNext = 0;                 // m: where the next one goes
  bool torn = false;                       // m: a request was cut
  bool known = false;                      // m: owed and torn are the truth
  posix::LockRecord* record = nullptr;     // m: the camera's record while
                                           // a hold lasts, kept in step
  posix::LockRecord* lastRecord = nullptr; // m: the record of the last hold
                                           // (records stay mapped)
  uint32_t generation = 0;                 // fixed: the fork generation
  std::vector<uint8_t> buffer;             // m; bytes [start, end) unread
  size_t start = 0, end = 0;               // m
};

namespace {

// A multiple of every packet size (64, 512, 1024), larger than the longest
// reply (a block of the largest block limit, 1 MiB + 80, with its header).
constexpr uint32_t kBufferSize = 1088u * 1024u;
// The first read of a channel, before any reply was seen: larger than most
// replies but a block's, and a multiple of every packet size.
constexpr uint32_t kFirstReadLength = 16u * 1024u;
// Purge drains what the camera already queued: it arrives at once, so a short
// wait per transfer suffices, and a camera that keeps sending cannot hold us.
constexpr unsigned kPurgeWaitMs = 1;
// The still-image class's request that makes the camera drop a torn request
// and what it still meant to send.
constexpr uint8_t kDeviceResetRequest = 0x66;
// Longest single OUT transfer; a multiple of every packet size.
constexpr uint32_t kMaxOutTransfer = 1u << 20;

std::mutex g_registryMutex;
// Never freed: channels may be closed from any thread until the process ends.
std::set<Channel*>& Registry() {
  static auto* channels = new std::set<Channel*>;
  return *channels;
}
// Channels opened before a fork belong to the parent: libusb cannot carry
// them into the child, so there they fail with ENODEV and are never touched.
std::atomic<uint32_t> g_generation{0};  // changed only in a child after fork
std::atomic<uint32_t> g_nextNumber{0};  // channel numbers, never reused

using posix::LoadField;
using posix::StoreField;

// Copies the reply count into the record, for the next holder.
void Publish(Channel* c) {
  posix::LockRecord* r = c->record;
  if (r == nullptr) return;
  StoreField(r->owed, c->replies.owed);
  StoreField(r->replyLeft, c->replies.packetLeft);
  StoreField(r->lengthHave, c->replies.lengthHave);
  for (int i = 0; i < 4; ++i) StoreField(r->length[i], c->replies.length[i]);
}

void Received(Channel* c, size_t n) {
  if (n == 0) return;
  const uint32_t begun = c->replies.begun;
  c->replies.Received(c->buffer.data(), n);
  if (c->replies.begun != begun) {
    // The reply's whole length, its 4 length bytes with it.
    c->recent[c->recentNext] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c->replies.newest} + 4, kBufferSize));
    c->recentNext = (c->recentNext + 1) % kRecentReplies;
  }
  Publish(c);
}

// The length of the next IN transfer, from where the stream is (the table at
// the top of the file).
uint32_t NextReadLength(const Channel* c) {
  const uint64_t packet = c->packetIn;
  uint64_t length;
  if (c->replies.packetLeft > 0) {
    const uint64_t rest = c->replies.packetLeft;
    length = c->exactReads ? (rest + packet - 1) / packet * packet : (rest / packet + 1) * packet;
  } else if (c->exactReads) {
    length = packet;
  } else {
    // Empty places (0) are replies not yet seen; none seen: a first guess.
    const uint64_t longest = *std::max_element(std::begin(c->recent), std::end(c->recent));
    if (longest == 0) return kFirstReadLength;
    length = (longest / packet + 1) * packet;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(length, packet), kBufferSize));
}

void SetTorn(Channel* c, bool torn) {
  c->torn = torn;
  if (c->record != nullptr) StoreField(c->record->torn, uint32_t{torn ? 1u : 0u});
}

void SetKnown(Channel* c, bool known) {
  c->known = known;
  if (c->record != nullptr) StoreField(c->record->known, uint32_t{known ? 1u : 0u});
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

std::mutex g_openMutex;

// The descriptors of the devices open in the context (libusb polls them for
// POLLOUT, its own event descriptors for POLLIN); empty when it cannot say.
std::set<int> DeviceDescriptors(libusb_context* context) {
  std::set<int> fds;
  const libusb_pollfd** list = libusb_get_pollfds(context);
  if (list == nullptr) return fds;
  try {
    for (const libusb_pollfd** p = list; *p != nullptr; ++p) {
      if (((*p)->events & POLLOUT) != 0) fds.insert((*p)->fd);
    }
  } catch (...) {
    fds.clear();
  }
  libusb_free_pollfds(list);
  return fds;
}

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

// Opens the device the target names: 0, or an errno value. `fd`: the usbfs
// descriptor libusb opened for it (the claims are kept through it), or -1
// when it cannot be told apart.
int OpenTarget(libusb_context* context, const Target& target, libusb_device_handle** handle, Choice* choice,
               int* fd) {
  *fd = -1;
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
  // The descriptor libusb opens is the one new among its context's device
  // descriptors (those it polls for POLLOUT); opens are serialised here, and
  // the context is ours alone.
  std::lock_guard<std::mutex> serial(g_openMutex);
  const std::set<int> before = DeviceDescriptors(context);
  const int r = libusb_open(chosen, handle);
  if (r != 0) return ErrnoFromUsb(r);
  const std::set<int> after = DeviceDescriptors(context);
  std::vector<int> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  struct stat st {};
  if (added.size() == 1 && ::fstat(added[0], &st) == 0 && S_ISCHR(st.st_mode)) *fd = added[0];
  return 0;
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

// --- claiming (see the top of the file) -----------------------------------------

// 0 or the errno value of a usbfs call on our descriptor.
int Usbfs(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

int ClaimInterface(Channel* c) {
  unsigned int n = static_cast<unsigned int>(c->interfaceNumber);
  return Usbfs(c->fd, USBDEVFS_CLAIMINTERFACE, &n);
}

// Whether the interface's claims can be kept between holds on this node:
// the kernel knows DISCONNECT_CLAIM (asked of an interface no device has, it
// says EINVAL, and ENOTTY before it knew the call), and no kernel driver
// other than usbfs is bound (that one is moved aside per hold instead).
bool CanKeepClaims(int fd, int interfaceNumber) {
  usbdevfs_disconnect_claim probe{};
  probe.interface = 0x7FFFFFFFu;
  if (Usbfs(fd, USBDEVFS_DISCONNECT_CLAIM, &probe) != EINVAL) return false;
  usbdevfs_getdriver driver{};
  driver.interface = static_cast<unsigned int>(interfaceNumber);
  const int e = Usbfs(fd, USBDEVFS_GETDRIVER, &driver);
  return e == ENODATA || (e == 0 && std::strcmp(driver.driver, "usbfs") == 0);
}

// Our channel's name in the record: pid low, channel number high.
uint64_t Claimant(const Channel* c) {
  return static_cast<uint32_t>(posix::ProcessId()) | (uint64_t{c->number} << 32);
}

// A lock of `type` on kClaimByte of the node, for fcntl.
struct flock ClaimByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = posix::kClaimByte;
  fl.l_len = 1;
  return fl;
}

// The shared lock on kClaimByte that says "a parked library channel claims
// this interface" to holders of other users.
void Mark(Channel* c, bool on) {
  if (c->marked == on) return;
  struct flock fl = ClaimByte(on ? F_RDLCK : F_UNLCK);
  // A node that takes no locks leaves only the record to tell (same user).
  if (::fcntl(c->fd, F_OFD_SETLK, &fl) == 0 || !on) c->marked = on;
}

// True when the file that claims the interface is a parked channel of the
// library: its holder is outside any hold, since we hold the camera.
bool ParkedElsewhere(const Channel* c) {
  if (const posix::LockRecord* r = c->record) {
    const uint64_t id = LoadField(r->claimant);
    if (id != 0 && id != Claimant(c)) {
      const auto pid = static_cast<int32_t>(id & 0xFFFFFFFFu);
      const uint64_t start = LoadField(r->claimantStart);
      if (pid == posix::ProcessId() || (start != 0 && posix::ProcessStartTicks(pid) == start)) return true;
    }
  }
  struct flock fl = ClaimByte(F_WRLCK);
  return ::fcntl(c->fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// At a hold's start where claims are kept: makes the interface ours, taking
// it over from a parked channel (the table at the top).
int TakeInterface(Channel* c) {
  if (c->gone) return ENODEV;
  int e = ClaimInterface(c);
  // Only a hold that has the camera's lock (its record with it) may take a
  // claim over: without the lock, the claimant could be inside its hold.
  if (e == EBUSY && c->record != nullptr && ParkedElsewhere(c)) {
    usbdevfs_disconnect_claim take{};
    take.interface = static_cast<unsigned int>(c->interfaceNumber);
    take.flags = USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER;
    std::strcpy(take.driver, "usbfs");
    e = Usbfs(c->fd, USBDEVFS_DISCONNECT_CLAIM, &take);
  }
  if (e == ENODEV) c->gone = true;
  if (e != 0) {
    c->claimed = false;
    Mark(c, false);
    return e;
  }
  c->claimed = true;
  c->callClaim = false;
  Mark(c, true);
  if (posix::LockRecord* r = c->record) {
    if (LoadField(r->claimant) != Claimant(c)) {
      StoreField(r->claimantStart, posix::OwnStartTicks());
      StoreField(r->claimant, Claimant(c));
    }
  }
  return 0;
}

int ClaimLocked(Channel* c) {
  if (c->gone) return ENODEV;
  if (c->claimed) return 0;
  // Outside a hold, who used the bus since is not known.
  if (!c->inHold) c->known = false;
  if (c->keep) {
    if (c->inHold) return TakeInterface(c);
    // Outside a hold a claim is never taken over: the holder comes first.
    // Marked before it is made, so a holder that finds it may take it at
    // any moment: the call outside the lock gives way.
    Mark(c, true);
    const int e = ClaimInterface(c);
    if (e == ENODEV) c->gone = true;
    if (e != 0) {
      Mark(c, false);
      return e;
    }
    c->claimed = c->callClaim = true;
    return 0;
  }
  const int r = libusb_claim_interface(c->handle, c->interfaceNumber);
  if (r == LIBUSB_ERROR_NO_DEVICE) c->gone = true;
  if (r != 0) return ErrnoFromUsb(r);
  c->claimed = true;
  return 0;
}

void UnclaimLocked(Channel* c) {
  if (!c->claimed) return;
  c->claimed = c->callClaim = false;
  if (c->keep) {
    // Not ours any more after a takeover: EINVAL then, and nothing to do.
    unsigned int n = static_cast<unsigned int>(c->interfaceNumber);
    if (!c->gone) Usbfs(c->fd, USBDEVFS_RELEASEINTERFACE, &n);
    Mark(c, false);
    return;
  }
  // Lets a kernel driver that auto-detach moved aside take the interface back.
  if (!c->gone) libusb_release_interface(c->handle, c->interfaceNumber);
}

// Ends a call: outside a hold the interface is not kept, but for a claim
// parked before the call.
int Done(Channel* c, int result) {
  if (!c->inHold && (!c->keep || c->callClaim)) UnclaimLocked(c);
  return result;
}

// Gives the claim back, and the record no longer names this channel if it
// did (a compare and swap: outside a hold another holder may be writing its
// own name).
void GiveBackLocked(Channel* c) {
  if (posix::LockRecord* r = c->lastRecord) {
    uint64_t mine = Claimant(c);
    __atomic_compare_exchange_n(&r->claimant, &mine, uint64_t{0}, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
  UnclaimLocked(c);
}

// --- transfers -------------------------------------------------------------------

int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// After a transfer failed with an I/O error: LIBUSB_ERROR_NO_DEVICE when the
// device went away (an unplug shows as an I/O error first, until the hub
// driver has seen the port go), else `code`. Asks the device for its status
// (a standard request every device answers) for up to kGoneCheckMs.
constexpr int kGoneCheckMs = 1000;
int DeviceGoneOr(Channel* c, int code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoneCheckMs);
  for (;;) {
    unsigned char status[2];
    const int r = libusb_control_transfer(c->handle, LIBUSB_ENDPOINT_IN | LIBUSB_RECIPIENT_DEVICE,
                                          LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status, 100);
    if (r >= 0) return code;
    if (r == LIBUSB_ERROR_NO_DEVICE) return r;
    if (std::chrono::steady_clock::now() >= deadline) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Turns a failed transfer into the call's errno; a stall is cleared so the
// next call starts afresh, an unplugged camera fails every later call.
// TransferFailed's word for "the claim was taken back: the transfer, which
// never went out, is to be made again"; no errno value is negative.
constexpr int kTakenBack = -1;

int TransferFailed(Channel* c, int code, uint8_t endpoint) {
  if (c->inHold && c->unchecked && code != LIBUSB_ERROR_NO_DEVICE) {
    c->unchecked = false;
    if (ClaimInterface(c) == EBUSY) {
      // A holder of another user (whose turns our record does not count)
      // took the kept claim since our last hold, so usbfs refused the
      // transfer before it went out: taken back, as any hold takes it.
      c->claimed = false;
      if (TakeInterface(c) == 0) return kTakenBack;
      return EBUSY;
    }
  }
  // Owed replies and a torn request stay counted; what else a failed
  // transfer left on the bus is not known.
  SetKnown(c, false);
  if (c->keep && !c->inHold && c->claimed && code != LIBUSB_ERROR_NO_DEVICE &&
      ClaimInterface(c) == EBUSY) {
    // A holder took the interface over from this call outside any hold.
    c->claimed = c->callClaim = false;
    Mark(c, false);
    return EBUSY;
  }
  if (code == LIBUSB_ERROR_PIPE) libusb_clear_halt(c->handle, endpoint);
  if (code == LIBUSB_ERROR_IO || code == LIBUSB_ERROR_OTHER) code = DeviceGoneOr(c, code);
  if (code == LIBUSB_ERROR_NO_DEVICE) c->gone = true;
  return ErrnoFromUsb(code);
}


// One IN transfer into the empty buffer. Returns 0 with c->end bytes there
// (0 for a zero-length packet), or an errno value.
int FillBuffer(Channel* c, unsigned timeoutMs) {
  const uint32_t length = NextReadLength(c);
  int got = 0;
  const int r = libusb_bulk_transfer(c->handle, c->endpointIn, c->buffer.data(), static_cast<int>(length), &got,
                                     timeoutMs);
  c->start = 0;
  c->end = 0;
  // A transfer that timed out may still have carried data: keep it.
  if (r == 0 || (r == LIBUSB_ERROR_TIMEOUT && got > 0)) {
    c->end = static_cast<size_t>(got);
    // Whole packets and then nothing: a reply that no zero-length packet ended.
    if (r != 0 && static_cast<uint32_t>(got) % c->packetIn == 0) c->exactReads = true;
    Received(c, c->end);
    return 0;
  }
  return TransferFailed(c, r, c->endpointIn);
}

int WriteClaimed(Channel* c, const void* data, uint32_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t left = size;
  // Before the first byte: a holder that dies before the last one leaves the
  // mark for the next holder, which resets instead of completing the request.
  SetTorn(c, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeoutMs);
  while (left > 0) {
    const uint32_t piece = std::min(left, kMaxOutTransfer);
    int sent = 0;
    const int r = libusb_bulk_transfer(c->handle, c->endpointOut, p, static_cast<int>(piece), &sent,
                                       static_cast<unsigned>(std::max(Remaining(deadline), 1)));
    if (r != 0) {
      const int e = TransferFailed(c, r, c->endpointOut);
      if (e == kTakenBack && sent == 0) continue;
      return e == kTakenBack ? EBUSY : e;
    }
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
    if (r != 0) {
      const int e = TransferFailed(c, r, c->endpointOut);
      return e == kTakenBack ? EBUSY : e;
    }
  }
  if (RequestExpectsReply(data, size)) {
    c->replies.Asked();
    Publish(c);
  }
  SetTorn(c, false);
  return 0;
}

int ReadClaimed(Channel* c, void* area, uint32_t count, uint32_t* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeoutMs);
  while (c->start == c->end) {
    const int error = ClaimLocked(c);
    if (error != 0) return error;
    const int left = Remaining(deadline);
    if (left <= 0) return ETIMEDOUT;
    const int fill = FillBuffer(c, static_cast<unsigned>(left));
    if (fill == kTakenBack) continue;
    if (fill != 0) return fill;
  }
  const size_t n = std::min<size_t>(count, c->end - c->start);
  std::memcpy(area, c->buffer.data() + c->start, n);
  c->start += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

// Resets the camera's side of the channel: the class's Device Reset
// Request drops a torn request and what the camera still meant to send; the
// endpoints are cleared and what was already on its way is drained.
void ResetClaimed(Channel* c) {
  const int r = libusb_control_transfer(c->handle, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS |
                                                       LIBUSB_RECIPIENT_INTERFACE,
                                        kDeviceResetRequest, 0, static_cast<uint16_t>(c->interfaceNumber),
                                        nullptr, 0, static_cast<unsigned>(std::max(c->timeoutMs, 1)));
  if (r == LIBUSB_ERROR_NO_DEVICE) {
    c->gone = true;
    return;
  }
  libusb_clear_halt(c->handle, c->endpointOut);
  libusb_clear_halt(c->handle, c->endpointIn);
  size_t dropped = 0;
  for (unsigned transfers = 0; transfers < kPurgeLimitTransfers && dropped < kPurgeLimitBytes; ++transfers) {
    int got = 0;
    const int d = libusb_bulk_transfer(c->handle, c->endpointIn, c->buffer.data(), static_cast<int>(kBufferSize),
                                       &got, kPurgeWaitMs);
    dropped += static_cast<size_t>(std::max(got, 0));
    if (d != 0 && got == 0) break;
  }
  c->replies.Clear();
  Publish(c);
  SetTorn(c, false);
  SetKnown(c, true);
}

// Reads IN transfers and drops them: until the owed replies have ended
// (waiting up to the read bound in all), or, when nothing is known, until a
// short wait finds nothing (a camera that sent its reply in pieces).
int PurgeClaimed(Channel* c) {
  if (c->torn) {
    ResetClaimed(c);
    return c->gone ? ENODEV : 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->timeoutMs);
  size_t dropped = 0;
  for (unsigned transfers = 0; transfers < kPurgeLimitTransfers && dropped < kPurgeLimitBytes; ++transfers) {
    const bool owed = !c->replies.Idle();
    // Nothing owed and nothing in doubt: the bus holds nothing.
    if (!owed && c->known) break;
    const unsigned wait = owed ? static_cast<unsigned>(std::max(Remaining(deadline), 1)) : kPurgeWaitMs;
    // Owed replies are read as a read would take them (their lengths end
    // each transfer in time, and the count goes on through the rest of one
    // larger than a transfer); what nothing accounts for, at full size.
    const uint32_t length = owed ? NextReadLength(c) : kBufferSize;
    int got = 0;
    const int r = libusb_bulk_transfer(c->handle, c->endpointIn, c->buffer.data(), static_cast<int>(length), &got,
                                       wait);
    dropped += static_cast<size_t>(std::max(got, 0));
    if (got > 0) Received(c, static_cast<size_t>(got));
    if (r == 0 || (r == LIBUSB_ERROR_TIMEOUT && got > 0)) continue;
    if (r == LIBUSB_ERROR_TIMEOUT) {
      // Nothing came within the wait: all there was, unless a reply is
      // still owed after the whole read bound; it may yet come, so the
      // camera is reset rather than let it answer a later request.
      if (owed) {
        ResetClaimed(c);
        return c->gone ? ENODEV : 0;
      }
      SetKnown(c, true);
      break;
    }
    if (r == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(c->handle, c->endpointIn);
      continue;
    }
    const int e = TransferFailed(c, r, c->endpointIn);
    if (e != kTakenBack) return e;
  }
  c->start = c->end = 0;
  return 0;
}

// Every result is left in errno as well (see the top of this file).
int Result(int error) {
  if (error != 0) errno = error;
  return error;
}

int OpenChannel(const char* path, int timeoutMs, Channel** channel) {
  *channel = nullptr;
  Target target;
  if (!ParsePath(path, &target)) return EINVAL;
  int error = 0;
  libusb_context* context = Context(&error);
  if (context == nullptr) return error;

  libusb_device_handle* handle = nullptr;
  Choice choice;
  int fd = -1, wrapped = -1;
  error = OpenTarget(context, target, &handle, &choice, &fd);
  if (error == ENOENT && !target.node.empty()) {
    error = WrapNode(context, target.node, &handle, &choice, &wrapped);
    fd = wrapped;
  }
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
    if (wrapped >= 0) ::close(wrapped);
    return ENOMEM;
  }
  c->handle = handle;
  c->fd = fd;
  c->wrappedFd = wrapped;
  c->keep = fd >= 0 && CanKeepClaims(fd, choice.interfaceNumber);
  c->number = g_nextNumber.fetch_add(1, std::memory_order_relaxed) + 1;
  c->interfaceNumber = choice.interfaceNumber;
  c->endpointIn = choice.in;
  c->endpointOut = choice.out;
  c->packetIn = choice.packetIn;
  c->packetOut = choice.packetOut;
  c->timeoutMs = timeoutMs;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                static_cast<unsigned>(libusb_get_bus_number(libusb_get_device(handle))),
                static_cast<unsigned>(libusb_get_device_address(libusb_get_device(handle))));
  try {
    c->node = target.node.empty() ? std::string(node) : target.node;
  } catch (...) {
    libusb_close(handle);
    if (wrapped >= 0) ::close(wrapped);
    delete c;
    return ENOMEM;
  }
  // A bound kernel driver is moved aside while we hold the interface.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    c->generation = g_generation.load(std::memory_order_relaxed);
    Registry().insert(c);
  }
  *channel = c;
  return 0;
}

}  // namespace

int Open(const char* path, int timeoutMs, Channel** channel) { return Result(OpenChannel(path, timeoutMs, channel)); }


void Identity(Channel* c, std::string* key, std::string* node) {
  struct stat st {};
  char text[64];
  if (::stat(c->node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    std::snprintf(text, sizeof text, "c%llx", static_cast<unsigned long long>(st.st_rdev));
    *node = c->node;
  } else {
    libusb_device* d = libusb_get_device(c->handle);
    std::snprintf(text, sizeof text, "u%u-%u", static_cast<unsigned>(libusb_get_bus_number(d)),
                  static_cast<unsigned>(libusb_get_device_address(d)));
    node->clear();
  }
  *key = text;
}

int ClaimOnOpen(Channel* c) {
  // Claiming now tells a busy interface apart before the caller relies on it.
  std::lock_guard<std::mutex> guard(c->m);
  return Result(Done(c, ClaimLocked(c)));
}

int Write(Channel* c, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> guard(c->m);
  const int error = ClaimLocked(c);
  if (error != 0) return Result(error);
  return Result(Done(c, WriteClaimed(c, data, size)));
}

int Read(Channel* c, void* area, uint32_t count, uint32_t* got) {
  *got = 0;
  std::lock_guard<std::mutex> guard(c->m);
  if (c->gone) return Result(ENODEV);
  if (count == 0) return 0;
  return Result(Done(c, ReadClaimed(c, area, count, got)));
}

int Purge(Channel* c) {
  std::lock_guard<std::mutex> guard(c->m);
  c->start = c->end = 0;
  // Outside a hold, who used the bus since is not known (a parked claim
  // says nothing of that either).
  if (!c->inHold) c->known = false;
  const int error = ClaimLocked(c);
  if (error != 0) return Result(error);
  const bool clean = c->known && c->replies.Idle() && !c->torn;
  return Result(Done(c, clean ? 0 : PurgeClaimed(c)));
}

void HoldBegins(Channel* c, posix::LockRecord* record) {
  if (c->generation != g_generation.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(c->m);
  c->inHold = true;
  c->record = record;
  if (record != nullptr) {
    // What the last holder left, whoever it was (a new record: nothing
    // counted, and nothing known beyond that).
    c->replies.owed = LoadField(record->owed);
    c->replies.packetLeft = LoadField(record->replyLeft);
    c->replies.lengthHave = std::min<uint32_t>(LoadField(record->lengthHave), 3);
    for (int i = 0; i < 4; ++i) c->replies.length[i] = LoadField(record->length[i]);
    c->torn = LoadField(record->torn) != 0;
    c->known = LoadField(record->known) != 0;
  } else {
    c->known = false;
  }
  if (record != nullptr) c->lastRecord = record;
  if (c->keep) {
    // A claim kept from our last hold is still ours when no hold of the
    // user came between (every hold counts a turn in the record, and only
    // a holder takes a claim over) and the record names us: then it is not
    // asked again (one usbfs call per hold). A holder of another user is
    // not counted here; what it took, usbfs refuses at our hold's first
    // bulk transfer before anything goes out, and TransferFailed takes it
    // back. A torn request is the exception: the hold begins with a reset,
    // whose control transfers TransferFailed does not see, so the claim is
    // asked first.
    const uint64_t turn = record != nullptr ? LoadField(record->turns) : 0;
    const bool still = c->claimed && !c->torn && record != nullptr && c->lastTurn != 0 &&
                       turn == c->lastTurn + 1 && LoadField(record->claimant) == Claimant(c);
    c->lastTurn = turn;
    c->unchecked = still;
    if (still) return;
    c->claimed = false;
  }
  // A failure shows in the hold's first transfer.
  ClaimLocked(c);
}

void HoldEnds(Channel* c, posix::LockRecord* record) {
  if (c->generation != g_generation.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(c->m);
  // Kept (parked) where it can be taken over; idle gives it back. When a
  // process of the user already waits for the camera, it is released now,
  // still holding the camera: the waiter claims a free interface, which
  // costs less than a takeover (one usbfs call against an unbind and a
  // uevent that every libusb process on the machine reads).
  if (c->keep && record != nullptr && LoadField(record->waiting) != 0) {
    GiveBackLocked(c);
  }
  c->inHold = false;
  c->record = nullptr;
  if (!c->keep) UnclaimLocked(c);
}

bool Parked(Channel* c) {
  if (c->generation != g_generation.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(c->m);
  return c->keep && c->claimed && !c->inHold;
}

void GiveBack(Channel* c, posix::LockRecord* record) {
  if (c->generation != g_generation.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(c->m);
  if (!c->keep || c->inHold) return;
  if (record != nullptr) c->lastRecord = record;
  GiveBackLocked(c);
}

void ForkPrepare() { g_registryMutex.lock(); }
void ForkParent() { g_registryMutex.unlock(); }

void ForgetAfterFork() {
  // Our copies of the parent's usbfs descriptors share its open files, and
  // with them its claims, its marks and its URBs' completions. Each is
  // replaced at once by the read end of a pipe whose write end stays open:
  // the parent's death then frees its claim, and libusb here, which still
  // polls those numbers for POLLOUT, never sees anything on them (a reused
  // number would be mistaken for the parent's device). They stay until the
  // process ends.
  int ends[2];
  bool any = false;
  for (Channel* c : Registry()) any = any || c->fd >= 0;
  if (any && ::pipe2(ends, O_CLOEXEC) == 0) {
    for (Channel* c : Registry()) {
      if (c->fd >= 0) ::dup3(ends[0], c->fd, O_CLOEXEC);
    }
    ::close(ends[0]);
  }
  g_registryMutex.unlock();
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void Close(Channel* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> registry(g_registryMutex);
    Registry().erase(c);
  }
  if (c->generation != g_generation.load(std::memory_order_relaxed)) {
    // A parent's channel in a forked child: its lock and libusb's state may
    // be held by threads that do not exist here, and its descriptor is a
    // stand-in libusb still polls (ForgetAfterFork): all left alone.
    return;
  }
  {
    std::lock_guard<std::mutex> guard(c->m);
    GiveBackLocked(c);
    libusb_close(c->handle);
    if (c->wrappedFd >= 0) ::close(c->wrappedFd);
  }
  delete c;
}

}  // namespace kamvio::host::usb
