// SPDX-License-Identifier: MIT
// FunctionFS transport (see functionfs_server.h).
//
// Threads: the serve thread owns the bulk endpoints and the engine
// connection; the ep0 thread reads FunctionFS events and answers control
// requests. Both block in FunctionFS calls, which a signal interrupts
// (EINTR): Stop and the unplug path send SIGUSR2 (a handler that does
// nothing, installed without SA_RESTART) until the thread has ended.
#include "camera/functionfs_server.h"

#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kamvio::camera {

namespace {

// The still-image class requests a host may send on the control endpoint.
constexpr uint8_t kCancelRequest = 0x64;
constexpr uint8_t kDeviceResetRequest = 0x66;
constexpr uint8_t kGetDeviceStatus = 0x67;
constexpr uint16_t kStatusOk = 0x2001;

// A FunctionFS write becomes one kernel buffer; whole-packet chunks of this
// size keep them small and still form one transfer.
constexpr size_t kChunk = 64 * 1024;

struct __attribute__((packed)) Interface {
  usb_interface_descriptor intf;
  usb_endpoint_descriptor_no_audio in;   // ep1
  usb_endpoint_descriptor_no_audio out;  // ep2
};

Interface MakeInterface(uint16_t packet) {
  Interface d{};
  d.intf.bLength = sizeof d.intf;
  d.intf.bDescriptorType = USB_DT_INTERFACE;
  d.intf.bNumEndpoints = 2;
  d.intf.bInterfaceClass = USB_CLASS_STILL_IMAGE;
  d.intf.bInterfaceSubClass = 1;
  d.intf.bInterfaceProtocol = 1;
  d.intf.iInterface = 1;
  d.in.bLength = d.out.bLength = USB_DT_ENDPOINT_SIZE;
  d.in.bDescriptorType = d.out.bDescriptorType = USB_DT_ENDPOINT;
  d.in.bEndpointAddress = 1 | USB_DIR_IN;
  d.out.bEndpointAddress = 2 | USB_DIR_OUT;
  d.in.bmAttributes = d.out.bmAttributes = USB_ENDPOINT_XFER_BULK;
  d.in.wMaxPacketSize = d.out.wMaxPacketSize = htole16(packet);
  return d;
}

struct __attribute__((packed)) Descriptors {
  usb_functionfs_descs_head_v2 head;
  uint32_t fsCount, hsCount;
  Interface fs, hs;
};

constexpr char kInterfaceName[] = "Kamvio Virtual Camera";
struct __attribute__((packed)) Strings {
  usb_functionfs_strings_head head;
  uint16_t language;
  char name[sizeof kInterfaceName];
};

void NoOp(int) {}

bool WriteAll(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

int OpenFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FunctionFsServer::FunctionFsServer(Engine& engine, std::string dir) : engine_(engine), dir_(std::move(dir)) {}

FunctionFsServer::~FunctionFsServer() { Stop(); }

bool FunctionFsServer::OpenFunction(std::string* error) {
  ep0_ = OpenFile(dir_ + "/ep0");
  // The function just closed may still be winding down.
  for (int tries = 0; ep0_ < 0 && errno == EBUSY && tries < 100 && !stopping_; ++tries) {
    Pause(10);
    ep0_ = OpenFile(dir_ + "/ep0");
  }
  if (ep0_ < 0) {
    *error = "cannot open " + dir_ + "/ep0 (is a functionfs mounted there?): " + std::strerror(errno);
    return false;
  }
  Descriptors d{};
  d.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  d.head.length = htole32(sizeof d);
  d.fsCount = d.hsCount = htole32(3);
  d.fs = MakeInterface(64);
  d.hs = MakeInterface(512);
  Strings s{};
  s.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.head.length = htole32(sizeof s);
  s.head.str_count = htole32(1);
  s.head.lang_count = htole32(1);
  s.language = htole16(0x0409);
  std::memcpy(s.name, kInterfaceName, sizeof kInterfaceName);
  if (!WriteAll(ep0_, &d, sizeof d) || !WriteAll(ep0_, &s, sizeof s)) {
    *error = "writing the USB descriptors to " + dir_ + "/ep0 failed: " + std::strerror(errno);
    CloseFunction();
    return false;
  }
  in_ = OpenFile(dir_ + "/ep1");
  out_ = OpenFile(dir_ + "/ep2");
  if (in_ < 0 || out_ < 0) {
    *error = "cannot open the endpoint files in " + dir_ + ": " + std::strerror(errno);
    CloseFunction();
    return false;
  }
  return true;
}

void FunctionFsServer::CloseFunction() {
  for (int* fd : {&in_, &out_, &ep0_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool FunctionFsServer::Start(std::string* error) {
  if (started_) return true;
  struct sigaction action {};
  action.sa_handler = NoOp;  // no SA_RESTART: a blocked FunctionFS call returns EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  stopping_ = false;
  if (!OpenFunction(error)) return false;
  started_ = true;
  ep0Stop_ = ep0Done_ = serveDone_ = false;
  ep0Thread_ = std::thread([this] { Ep0Loop(); });
  serveThread_ = std::thread([this] { ServeLoop(); });
  return true;
}

void FunctionFsServer::Interrupt(std::thread& thread, std::atomic<bool>& done) {
  if (!thread.joinable()) return;
  // A signal that comes just before the thread blocks is lost: send again.
  while (!done) {
    pthread_kill(thread.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread.join();
}

void FunctionFsServer::StopEp0() {
  ep0Stop_ = true;
  Interrupt(ep0Thread_, ep0Done_);
}

void FunctionFsServer::Stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.notify_all();
  Interrupt(serveThread_, serveDone_);  // it stops the ep0 thread and closes the function
}

bool FunctionFsServer::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return !stopWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void FunctionFsServer::Ep0Loop() {
  usb_functionfs_event events[4];
  while (!stopping_ && !ep0Stop_) {
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!Pause(50)) break;
      continue;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
      if (events[i].type == FUNCTIONFS_SETUP) HandleSetup(&events[i].u.setup);
    }
  }
  ep0Done_ = true;
}

void FunctionFsServer::HandleSetup(const void* request) {
  const auto* setup = static_cast<const usb_ctrlrequest*>(request);
  const bool in = (setup->bRequestType & USB_DIR_IN) != 0;
  const uint16_t length = le16toh(setup->wLength);
  uint8_t data[256];
  if ((setup->bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS) {
    if (setup->bRequest == kGetDeviceStatus && in) {
      const uint8_t status[4] = {4, 0, kStatusOk & 0xFF, kStatusOk >> 8};
      (void)!::write(ep0_, status, std::min<size_t>(length, sizeof status));
      return;
    }
    if (setup->bRequest == kDeviceResetRequest && !in) {
      // Counted before the status stage ends the host's request: the next
      // request the host sends starts a new link, and replies still due to
      // the old one are dropped.
      resets_.fetch_add(1);
      (void)!::read(ep0_, data, 0);  // the status stage
      return;
    }
    if (setup->bRequest == kCancelRequest && !in && length <= sizeof data) {
      (void)!::read(ep0_, data, length);
      return;
    }
  }
  // Anything else stalls: FunctionFS halts ep0 on I/O in the wrong direction.
  if (in) {
    (void)!::read(ep0_, data, 0);
  } else {
    (void)!::write(ep0_, data, 0);
  }
}

bool FunctionFsServer::SendReply(const EngineOutput& out, CameraConnection* conn, bool* unplug) {
  usb_endpoint_descriptor desc{};
  size_t packet = 512;
  if (::ioctl(in_, FUNCTIONFS_ENDPOINT_DESC, &desc) == 0 && (le16toh(desc.wMaxPacketSize) & 0x7FF) != 0) {
    packet = le16toh(desc.wMaxPacketSize) & 0x7FF;
  }
  std::vector<uint8_t> held;  // less than a packet, waiting for the rest
  size_t sent = 0;
  for (size_t i = 0; i < out.pieces.size(); ++i) {
    const ReplyPiece& piece = out.pieces[i];
    if (piece.delayMs > 0 && !Pause(std::min<uint32_t>(piece.delayMs, 3600000))) return false;
    if (resets_.load() != resetsSeen_) return true;  // the host reset the link: not sent
    const bool last = i + 1 == out.pieces.size();
    if (last) conn->Delivered();
    held.insert(held.end(), piece.bytes.begin(), piece.bytes.end());
    // Only whole packets until the reply's last piece, so it stays one transfer.
    const size_t ready = last && !out.close ? held.size() : held.size() / packet * packet;
    for (size_t at = 0; at < ready;) {
      const size_t n = std::min(kChunk, ready - at);
      if (!WriteAll(in_, held.data() + at, n)) return false;
      at += n;
    }
    sent += ready;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
  }
  if (out.close) {
    *unplug = true;
    return true;
  }
  // A whole number of packets: a zero-length packet ends the transfer.
  if (sent > 0 && sent % packet == 0 && !WriteAll(in_, held.data(), 0)) return false;
  return true;
}

void FunctionFsServer::ServeLoop() {
  std::vector<uint8_t> buffer(kChunk);
  std::unique_ptr<CameraConnection> conn = engine_.Connect();
  while (!stopping_) {
    // Whole packets only, so a packet never lands in less room than it needs.
    const ssize_t n = ::read(out_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The host reset or unplugged the device: a new link starts.
      conn = engine_.Connect();
      if (!Pause(20)) break;
      continue;
    }
    if (n == 0) continue;  // a zero-length packet ended a transfer
    if (resets_.load() != resetsSeen_) {
      // A Device Reset Request came: what the old link had of a request is
      // dropped with it.
      resetsSeen_ = resets_.load();
      conn = engine_.Connect();
    }
    const EngineOutput out = conn->Feed(buffer.data(), static_cast<size_t>(n));
    bool unplug = false;
    if (!SendReply(out, conn.get(), &unplug)) {
      if (stopping_) break;
      conn = engine_.Connect();
      continue;
    }
    // A camera busy elsewhere reads nothing: the host's writes back up.
    if (!unplug && out.stallMs > 0 && !Pause(std::min<uint32_t>(out.stallMs, 3600000))) break;
    if (!unplug) continue;
    // The link is dropped the way a camera drops off the bus: closing every
    // FunctionFS file unbinds the gadget. Then set up again for a new bind.
    conn.reset();
    StopEp0();
    CloseFunction();
    std::string error;
    if (!OpenFunction(&error)) {
      if (!stopping_) std::fprintf(stderr, "kamvio-camera: %s\n", error.c_str());
      break;
    }
    conn = engine_.Connect();
    ep0Stop_ = ep0Done_ = false;
    ep0Thread_ = std::thread([this] { Ep0Loop(); });
  }
  conn.reset();
  StopEp0();
  CloseFunction();
  serveDone_ = true;
}

}  // namespace kamvio::camera
