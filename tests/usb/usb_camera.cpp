// SPDX-License-Identifier: MIT
// The emulated USB camera (see usb_camera.h): the umockdev testbed, the
// usbdevfs ioctl handler with the device's packet rules, and the pty gate.
//
// Threads: umockdev calls the handler on its own thread; a timer thread per
// device completes IN URBs whose reply pieces were delayed by a camera fault.
// Everything of a device is guarded by its mutex.
#include "tests/usb/usb_camera.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>  // before linux/usbdevice_fs.h, which needs _IOR
#include <termios.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "camera/engine.h"

namespace usbtest {

DeviceLayout StillCamera(unsigned address, uint16_t product, const std::string& serial) {
  DeviceLayout d;
  d.address = address;
  d.product = product;
  d.serial = serial;
  // One still-image interface (class 6) with bulk OUT 0x02, bulk IN 0x81 and interrupt IN 0x83;
  // the second number of each pair is the transfer type, 2 for bulk and 3 for interrupt.
  d.interfaces = {{6, {{0x02, 2}, {0x81, 2}, {0x83, 3}}}};
  return d;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const Bytes& b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    s += two;
  }
  return s;
}

// USB descriptors carry 16-bit values low byte first: 0x1234 becomes 34 12.
void Put16(Bytes* b, unsigned v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

// Device descriptor, then the whole configuration, as sysfs "descriptors".
Bytes Descriptors(const DeviceLayout& d) {
  Bytes b = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  Put16(&b, d.vendor);
  Put16(&b, d.product);
  Put16(&b, 0x0100);
  // The string indexes 1, 2 and 3 (manufacturer, product, serial) must match those that Control
  // answers; the last 1 is the number of configurations.
  b.insert(b.end(), {1, 2, 3, 1});
  Bytes config;
  for (size_t i = 0; i < d.interfaces.size(); ++i) {
    const InterfaceLayout& intf = d.interfaces[i];
    config.insert(config.end(), {9, 4, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(intf.endpoints.size()),
                                 intf.interfaceClass, static_cast<uint8_t>(intf.interfaceClass == 6 ? 1 : 0),
                                 static_cast<uint8_t>(intf.interfaceClass == 6 ? 1 : 0), 0});
    for (const EndpointLayout& ep : intf.endpoints) {
      config.insert(config.end(), {7, 5, ep.address, ep.attributes});
      // Only bulk endpoints take the layout's packet size; the others get 16 bytes and a polling
      // interval of 8.
      Put16(&config, ep.attributes == 2 ? d.packetSize : 16);
      config.push_back(ep.attributes == 2 ? 0 : 8);
    }
  }
  Bytes head = {9, 2};
  // The header holds the length of the whole configuration, so the interfaces are built first. For
  // StillCamera that is 9 + 9 + 3 * 7 = 39 bytes.
  Put16(&head, static_cast<unsigned>(9 + config.size()));
  head.insert(head.end(), {static_cast<uint8_t>(d.interfaces.size()), 1, 0, 0x80, 50});
  b.insert(b.end(), head.begin(), head.end());
  b.insert(b.end(), config.begin(), config.end());
  return b;
}

// Returns one device as a umockdev record: P is the sysfs path, N the node, E a udev property, A a
// text attribute and H one in hex. The doubled backslash leaves the two characters \n in the text,
// which umockdev turns into the newline that ends a sysfs value.
std::string Record(const DeviceLayout& d) {
  char node[32], head[512];
  std::snprintf(node, sizeof node, "%03u/%03u", d.bus, d.address);
  std::snprintf(head, sizeof head,
                "P: /devices/usb%u/%u-%u\nN: bus/usb/%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=/dev/bus/usb/%s\nE: PRODUCT=%x/%x/100\n"
                "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\nA: bNumInterfaces=%2zu\\n\n",
                d.bus, d.bus, d.address, node, d.bus, d.address, node, d.vendor, d.product, d.bus, d.address,
                d.vendor, d.product, d.interfaces.size());
  // The layout's strings are appended outside the fixed buffer, so their length cannot cut off the
  // record.
  return std::string(head) + "A: manufacturer=" + d.manufacturer + "\\n\nA: product=" + d.productName +
         "\\n\nA: serial=" + d.serial + "\\n\nH: descriptors=" + Hex(Descriptors(d)) + "\n\n";
}

// Record places a device of bus 1 below /devices/usb1, and this entry supplies that parent.
const char kRootHub[] =
    "P: /devices/usb1\nN: bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
    "E: BUSNUM=001\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/001/001\nA: busnum=1\\n\nA: devnum=1\\n\n"
    "A: speed=480\\n\nA: bConfigurationValue=1\\n\n"
    "H: descriptors=12010002090001406b1d020006060302010109021900010100e0000904000001090000000705810304000c\n\n";

// One transfer from its submission until it is reaped. It sits in pending_ or in done_, not in
// both, and whoever takes it out of its queue must finish it or free it. filled counts the bytes
// moved so far and becomes actual_length in Finish.
struct Urb {
  UMockdevIoctlData* urb = nullptr;  // the client's struct usbdevfs_urb
  UMockdevIoctlData* buf = nullptr;  // its buffer, or nullptr when empty
  UMockdevIoctlClient* client = nullptr;
  uint32_t filled = 0;
  usbdevfs_urb* Raw() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

void FreeUrb(Urb* u) {
  if (u->buf != nullptr) umockdev_ioctl_data_unref(u->buf);
  if (u->urb != nullptr) umockdev_ioctl_data_unref(u->urb);
  delete u;
}

struct Packet {
  Bytes bytes;  // at most one wMaxPacketSize; empty = zero-length packet
  Clock::time_point due;
};

// Control and data go in a circle here: Submit gathers OUT data in heldOut_ until the transfer
// ends and feeds it to the engine's connection, QueueWrite cuts the replies into packets_, and
// Service fills the IN URBs of pending_ from them. Finish moves a URB to done_, where its client
// reaps it. libusb polls the node for writability to learn that it can reap, so SetGate makes the
// pty behind the node writable or full.
class EmuDevice : public EmulatedDevice {
 public:
  explicit EmuDevice(const DeviceLayout& layout) : layout_(layout) {
    char node[48];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", layout.bus, layout.address);
    node_ = node;
    for (const InterfaceLayout& intf : layout.interfaces) {
      for (const EndpointLayout& ep : intf.endpoints) {
        // Without this the interrupt endpoint 0x83 would replace the bulk endpoint 0x81 as in_.
        if (ep.attributes != 2) continue;
        if (ep.address & 0x80) in_ = ep.address;
        else out_ = ep.address;
      }
    }
    // Started in the constructor's body, when all members are initialized, because the loop uses
    // the mutex and the queues at once.
    timer_ = std::thread([this] { TimerLoop(); });
  }
  ~EmuDevice() override {
    {
      // Set under the mutex so that the timer cannot check the flag, miss the notification and
      // then go to sleep.
      std::lock_guard<std::mutex> g(m_);
      stopping_ = true;
    }
    wake_.notify_all();
    timer_.join();
  }

  // Replaces the testbed's node (a plain file, always writable) by a pty.
  void MakeGate(const std::string& root) {
    // Both ends are non-blocking, since SetGate reads and writes until the call fails and would
    // otherwise hang with the mutex held.
    gateMaster_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (gateMaster_ < 0 || grantpt(gateMaster_) != 0 || unlockpt(gateMaster_) != 0) throw std::runtime_error("pty");
    const char* slave = ptsname(gateMaster_);
    gateWriter_ = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (gateWriter_ < 0) throw std::runtime_error("pty slave");
    termios t{};
    tcgetattr(gateMaster_, &t);
    // Raw mode on both ends keeps the terminal layer from echoing or translating the filler bytes
    // that SetGate writes.
    cfmakeraw(&t);
    tcsetattr(gateMaster_, TCSANOW, &t);
    tcgetattr(gateWriter_, &t);
    cfmakeraw(&t);
    tcsetattr(gateWriter_, TCSANOW, &t);
    const std::string path = root + node_;
    if (::unlink(path.c_str()) != 0 || ::symlink(slave, path.c_str()) != 0) throw std::runtime_error("gate node");
    // A new pty is writable, which would tell libusb that a URB is ready; there is none yet.
    SetGate(false);
  }

  // Starts a new camera life on the same node. The engine is not owned and must last until Unplug
  // or the next Plug; with nullptr the device is present, but OUT data gets no reply. The claim,
  // the log and URBs already finished are kept.
  void Plug(kamvio::camera::Engine* engine) override {
    std::lock_guard<std::mutex> g(m_);
    knowsDisconnectClaim_ = true;
    FailPending(-ESHUTDOWN);
    packets_.clear();
    heldOut_.clear();
    engine_ = engine;
    conn_ = engine != nullptr ? engine->Connect() : nullptr;
    killArmed_ = false;
    // Otherwise a long reply delay of the previous camera would hold back the first replies of
    // this one.
    lastDue_ = Clock::now();
    gone_ = false;
    closeWhenDrained_ = false;
    halted_ = stallNext_ = noZeroLength_ = false;
    unplugArmed_ = false;
  }
  void Unplug() override {
    std::lock_guard<std::mutex> g(m_);
    GoneLocked();
  }
  // Queues bytes that no request asked for. They take the same way as a reply, so they wait behind
  // delayed pieces queued earlier and for an IN URB to carry them.
  void Send(const Bytes& bytes) override {
    std::lock_guard<std::mutex> g(m_);
    QueueWrite(bytes, 0);
    Service();
  }
  // The stall strikes when a due packet meets a waiting IN URB, not when the next IN URB is
  // submitted.
  void StallNextIn() override {
    std::lock_guard<std::mutex> g(m_);
    stallNext_ = true;
  }
  void OmitZeroLengthPackets() override {
    std::lock_guard<std::mutex> g(m_);
    noZeroLength_ = true;
  }
  // The budget is checked after each whole packet: with 512-byte packets and n = 1000, the first
  // leaves 488, the second leaves -24, and the device goes after 1024 bytes. With n = 0 it goes
  // after the next packet delivered.
  void UnplugAfterInBytes(uint64_t n) override {
    std::lock_guard<std::mutex> g(m_);
    unplugBudget_ = static_cast<int64_t>(n);
    unplugArmed_ = true;
  }
  // Fires once, as soon as an unfinished OUT transfer has gathered at least n bytes, and before
  // the engine sees any of that data. A later Plug disarms it.
  void KillWhenOutHeld(uint64_t n, int pid) override {
    std::lock_guard<std::mutex> g(m_);
    killAt_ = n;
    killPid_ = pid;
    killArmed_ = true;
  }
  DeviceLog Log() override {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }
  void KnowsDisconnectClaim(bool knows) override {
    std::lock_guard<std::mutex> g(m_);
    knowsDisconnectClaim_ = knows;
  }
  void ClearLog() override {
    std::lock_guard<std::mutex> g(m_);
    log_ = DeviceLog{};
  }
  std::string Node() const override { return node_; }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmuDevice*>(self)->Handle(client);
  }
  static void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* d = static_cast<EmuDevice*>(self);
    std::lock_guard<std::mutex> g(d->m_);
    d->done_[client];
    // umockdev does not report a client that went away; its object ends when
    // the client's socket closes (keep no strong reference to it).
    g_object_weak_ref(G_OBJECT(client), &EmuDevice::OnClientGone, self);
  }
  // Runs while the client object is being disposed of, so the pointer serves only for comparison.
  // Its claim ends, as it does when a real file is closed, and its URBs must go from both queues,
  // or a later Finish would file them under a client that no longer exists.
  static void OnClientGone(gpointer self, GObject* client) {
    auto* d = static_cast<EmuDevice*>(self);
    std::lock_guard<std::mutex> g(d->m_);
    auto* c = reinterpret_cast<UMockdevIoctlClient*>(client);
    if (d->claimOwner_ == c) d->claimOwner_ = nullptr;
    for (auto it = d->pending_.begin(); it != d->pending_.end();) {
      if ((*it)->client == c) {
        FreeUrb(*it);
        it = d->pending_.erase(it);
      } else {
        ++it;
      }
    }
    auto found = d->done_.find(c);
    if (found != d->done_.end()) {
      for (Urb* u : found->second) FreeUrb(u);
      d->done_.erase(found);
    }
  }

 private:
  // Opening drains the pty from the master side, which gives the other end room to write; closing
  // fills it until a write fails. Before MakeGate has run this does nothing.
  void SetGate(bool open) {
    static char junk[16384];
    if (gateWriter_ < 0 || (open && gateOpen_)) return;
    // Closing is always redone: the kernel moves pty data on asynchronously,
    // so a buffer filled to EAGAIN can regain room later.
    if (open) {
      while (::read(gateMaster_, junk, sizeof junk) > 0) {
      }
    } else {
      while (::write(gateWriter_, junk, sizeof junk) > 0) {
      }
    }
    gateOpen_ = open;
  }

  // All clients of the device share one gate, so it has to stay open while any of them has a URB
  // to reap.
  bool AnyDone() const {
    for (const auto& entry : done_) {
      if (!entry.second.empty()) return true;
    }
    return false;
  }

  // Files a URB under its client with 0 or a negative errno as status. The caller must have taken
  // it out of pending_ first. Bytes received before a failure still count in actual_length.
  void Finish(Urb* u, int status) {
    u->Raw()->status = status;
    u->Raw()->actual_length = static_cast<int>(u->filled);
    done_[u->client].push_back(u);
    SetGate(true);
  }

  void FailPending(int status) {
    for (Urb* u : pending_) Finish(u, status);
    pending_.clear();
  }

  // A camera reset: what it held of a request goes, replies not yet sent
  // go, and the next bytes begin a request.
  void ResetLinkLocked() {
    // IN URBs already waiting stay in pending_ for the next reply, and a halted endpoint stays
    // halted: CLEAR_HALT or Plug ends that.
    heldOut_.clear();
    packets_.clear();
    conn_ = engine_ != nullptr ? engine_->Connect() : nullptr;
  }

  // The caller holds the mutex. gone_ is set first and makes later claims and submissions fail
  // with ENODEV, while URBs already finished can still be reaped.
  void GoneLocked() {
    gone_ = true;
    unplugArmed_ = false;
    conn_.reset();  // the engine may end once its camera is unplugged
    FailPending(-EPROTO);
    SetGate(true);  // let every waiting libusb see the end
  }

  // One device-side write to the IN endpoint: whole packets, a short last
  // one, or a zero-length packet after an exact multiple.
  void QueueWrite(const Bytes& bytes, uint32_t delayMs) {
    // A piece is due no earlier than the one before it, so delays add up and order is kept: two
    // pieces queued together with delays of 100 and 50 ms are due after 100 and 150 ms.
    Clock::time_point due = std::max(Clock::now(), lastDue_) + std::chrono::milliseconds(delayMs);
    lastDue_ = due;
    const size_t mps = layout_.packetSize;
    size_t at = 0;
    for (;;) {
      // With 512-byte packets, 1000 bytes become 512 and 488. 1024 bytes become 512, 512 and an
      // empty packet, because the loop ends only on a short one, unless noZeroLength_ stops it
      // once all bytes are queued.
      const size_t n = std::min(mps, bytes.size() - at);
      packets_.push_back(Packet{Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)), due});
      at += n;
      if (n < mps || (noZeroLength_ && at == bytes.size())) break;
    }
    wake_.notify_all();
  }

  // Completes IN URBs from the packets that are due.
  void Service() {
    // Needs the mutex held. Serves URBs and packets strictly in order; one URB can take many
    // packets and ends when it is full or at a short packet. A 1000-byte reply ends a 16384-byte
    // URB after 512 + 488 bytes. A 1024-byte reply fills a 1024-byte URB exactly, and its empty
    // packet then completes the next URB with 0 bytes.
    const Clock::time_point now = Clock::now();
    while (!pending_.empty() && !packets_.empty() && packets_.front().due <= now && !gone_) {
      Urb* u = pending_.front();
      if (stallNext_) {
        // The device fails its reply: the endpoint halts and the reply is lost.
        stallNext_ = false;
        // Until the halt is cleared, Submit fails each new IN URB with -EPIPE at once.
        halted_ = true;
        packets_.clear();
      }
      if (halted_) {
        pending_.pop_front();
        Finish(u, -EPIPE);
        break;
      }
      Packet& p = packets_.front();
      // A 700-byte buffer has room for 188 bytes after one 512-byte packet, so a second full
      // packet overflows; the URB then fails with 512 bytes counted.
      const uint32_t room = static_cast<uint32_t>(u->Raw()->buffer_length) - u->filled;
      if (p.bytes.size() > room) {
        ++log_.overflows;  // babble: the packet does not fit and is lost
        packets_.pop_front();
        pending_.pop_front();
        Finish(u, -EOVERFLOW);
        continue;
      }
      if (!p.bytes.empty()) std::memcpy(u->buf->data + u->filled, p.bytes.data(), p.bytes.size());
      u->filled += static_cast<uint32_t>(p.bytes.size());
      // Worked out before pop_front, which destroys the packet that p refers to.
      const bool shortPacket = p.bytes.size() < layout_.packetSize;
      if (unplugArmed_) unplugBudget_ -= static_cast<int64_t>(p.bytes.size());
      packets_.pop_front();
      if (shortPacket || u->filled == static_cast<uint32_t>(u->Raw()->buffer_length)) {
        pending_.pop_front();
        Finish(u, 0);
      }
      // Comes after Finish, so a URB completed by this very packet still succeeds; one that is
      // only partly filled fails with -EPROTO in GoneLocked.
      if (unplugArmed_ && unplugBudget_ <= 0) {
        GoneLocked();
        return;
      }
    }
    // A close asked for by the engine waits until the host has taken the last packet of the
    // replies.
    if (packets_.empty() && closeWhenDrained_) GoneLocked();
  }

  void TimerLoop() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stopping_) {
      Service();
      if (!pending_.empty() && !packets_.empty()) {
        // Waiting releases the mutex, so the handler can work meanwhile; QueueWrite and the
        // destructor wake the timer early.
        wake_.wait_until(lk, packets_.front().due);
      } else {
        // Submit does not wake the timer for a new IN URB, so this limit makes the loop look again
        // when a URB arrives while its packet is not yet due.
        wake_.wait_for(lk, std::chrono::milliseconds(200));
      }
    }
  }

  void Complete(UMockdevIoctlClient* client, int result, int err) {
    umockdev_ioctl_client_complete(client, result, err);
  }

  // An unclaimed device counts as free for everyone.
  bool ClaimedByOther(UMockdevIoctlClient* client) const {
    return claimOwner_ != nullptr && claimOwner_ != client;
  }

  // Answers one ioctl with the mutex held throughout. Each path completes the client once and
  // returns TRUE, which tells umockdev that the request was handled; the comma expressions do both
  // in one statement.
  gboolean Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    std::lock_guard<std::mutex> g(m_);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &error);
        // One bulk transfer is one URB.
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
        Complete(client, 0, 0);
        umockdev_ioctl_data_unref(d);
        return TRUE;
      }
      case USBDEVFS_CONNECTINFO: {
        // What libusb asks of a descriptor it is handed (libusb_wrap_sys_device).
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), &error);
        auto* info = reinterpret_cast<usbdevfs_connectinfo*>(d->data);
        info->devnum = layout_.address;
        info->slow = 0;
        Complete(client, 0, 0);
        umockdev_ioctl_data_unref(d);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        Complete(client, -1, ENODATA);  // no kernel driver is bound
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
        if (gone_) return Complete(client, -1, ENODEV), TRUE;
        if (ClaimedByOther(client)) {
          ++log_.busyClaims;
          return Complete(client, -1, EBUSY), TRUE;
        }
        // A repeated claim by the present owner succeeds and is counted again.
        ++log_.claims;
        claimOwner_ = client;
        return Complete(client, 0, 0), TRUE;
      case USBDEVFS_DISCONNECT_CLAIM: {
        if (gone_) return Complete(client, -1, ENODEV), TRUE;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), &error);
        // Copied out, because the data is released before the request is judged.
        const usbdevfs_disconnect_claim take = *reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
        umockdev_ioctl_data_unref(d);
        if (!knowsDisconnectClaim_) return Complete(client, -1, ENOTTY), TRUE;  // before Linux 3.16
        if (take.interface >= layout_.interfaces.size()) return Complete(client, -1, EINVAL), TRUE;
        if (ClaimedByOther(client)) {
          // Only usbfs claims here, as the kernel names them.
          const bool usbfs = std::strcmp(take.driver, "usbfs") == 0;
          // The first flag allows a takeover only from the named driver, the second only from a
          // driver other than the named one. With "usbfs" named, the first takes the interface
          // from another client and the second gets EBUSY. With neither flag the takeover goes
          // ahead.
          if (((take.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !usbfs) ||
              ((take.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && usbfs)) {
            ++log_.busyClaims;
            return Complete(client, -1, EBUSY), TRUE;
          }
          // The released file's URBs are killed, as the kernel's unbind does.
          for (auto it = pending_.begin(); it != pending_.end();) {
            // claimOwner_ still names the old owner here, so this loop has to run before the claim
            // changes hands.
            if ((*it)->client == claimOwner_) {
              Urb* u = *it;
              it = pending_.erase(it);
              Finish(u, -ENOENT);
            } else {
              ++it;
            }
          }
          ++log_.takeovers;
        }
        ++log_.claims;
        claimOwner_ = client;
        return Complete(client, 0, 0), TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
        // A client can give up only its own claim; its waiting URBs are not touched.
        if (claimOwner_ != client) return Complete(client, -1, EINVAL), TRUE;
        claimOwner_ = nullptr;
        return Complete(client, 0, 0), TRUE;
      case USBDEVFS_RESET:
        if (gone_) return Complete(client, -1, ENODEV), TRUE;
        ResetLinkLocked();
        return Complete(client, 0, 0), TRUE;
      case USBDEVFS_CLEAR_HALT:
        if (gone_) return Complete(client, -1, ENODEV), TRUE;
        ++log_.clearHalts;
        halted_ = false;
        return Complete(client, 0, 0), TRUE;
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        // Each client reaps only its own URBs, in the order in which they finished.
        std::deque<Urb*>& mine = done_[client];
        if (!mine.empty()) {
          Urb* u = mine.front();
          mine.pop_front();
          UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), &error);
          // The client gets back the address of its own URB structure, by which it recognizes the
          // transfer.
          umockdev_ioctl_data_set_ptr(ptr, 0, u->urb);
          Complete(client, 0, 0);
          umockdev_ioctl_data_unref(ptr);
          FreeUrb(u);
          return TRUE;
        }
        // The gate stays open after an unplug, so that polling clients come back and meet ENODEV
        // instead of waiting.
        if (!AnyDone() && !gone_) SetGate(false);
        return Complete(client, -1, gone_ ? ENODEV : EAGAIN), TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client's memory, not a pointer that can be
        // followed here.
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if ((*it)->client == client && (*it)->urb->client_addr == address) {
            Urb* u = *it;
            pending_.erase(it);
            if (u->Raw()->endpoint == in_) ++log_.abandonedIns;
            Finish(u, -ENOENT);  // a discarded URB is still reaped
            return Complete(client, 0, 0), TRUE;
          }
        }
        // The URB is no longer waiting, for instance because it finished just before; its result
        // is then reaped as usual.
        return Complete(client, -1, EINVAL), TRUE;
      }
      default:
        return Complete(client, -1, ENOTTY), TRUE;
    }
  }

  // Takes a URB in. The ioctl's own result only says whether it was accepted; how the transfer
  // went comes later, through Finish and a reap.
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    if (gone_) return Complete(client, -1, ENODEV), TRUE;
    auto* u = new Urb;
    u->client = client;
    u->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    usbdevfs_urb* raw = u->Raw();
    // An empty transfer has no buffer, so buf stays nullptr and must not be read when the length
    // is 0.
    if (raw->buffer_length > 0) {
      u->buf = umockdev_ioctl_data_resolve(u->urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                           static_cast<gsize>(raw->buffer_length), &error);
    }
    // Handled before the claim check, since endpoint 0 belongs to no interface.
    if (raw->type == USBDEVFS_URB_TYPE_CONTROL) return Control(client, u);
    if (raw->type != USBDEVFS_URB_TYPE_BULK || (raw->endpoint != in_ && raw->endpoint != out_)) {
      FreeUrb(u);
      return Complete(client, -1, EINVAL), TRUE;
    }
    // The kernel claims an unclaimed interface for a transfer on it.
    if (ClaimedByOther(client)) {
      FreeUrb(u);
      return Complete(client, -1, EBUSY), TRUE;
    }
    // This implicit claim is not counted in log_.claims.
    if (claimOwner_ == nullptr) claimOwner_ = client;
    Complete(client, 0, 0);
    if (raw->endpoint == out_) {
      const uint32_t length = static_cast<uint32_t>(raw->buffer_length);
      log_.outTransfers.push_back(length);
      u->filled = length;
      if (length > 0) heldOut_.insert(heldOut_.end(), u->buf->data, u->buf->data + length);
      if (killArmed_ && heldOut_.size() >= killAt_) {
        killArmed_ = false;
        ::kill(killPid_, SIGKILL);
      }
      // Only a short or zero-length packet tells the device that a transfer
      // has ended: one that fills its last packet waits for what follows.
      if (length % layout_.packetSize != 0 || length == 0) {
        Bytes whole;
        // Leaves heldOut_ empty for the next transfer. An empty packet with nothing held feeds the
        // engine nothing.
        whole.swap(heldOut_);
        if (!whole.empty() && conn_ != nullptr) {
          kamvio::camera::EngineOutput out = conn_->Feed(whole.data(), whole.size());
          for (const kamvio::camera::ReplyPiece& piece : out.pieces) {
            if (!piece.bytes.empty()) QueueWrite(piece.bytes, piece.delayMs);
          }
          if (out.close) closeWhenDrained_ = true;
        }
      }
      // The OUT URB succeeds right away, even when the engine delays its reply.
      Finish(u, 0);
    } else {
      log_.inRequests.push_back(static_cast<uint32_t>(raw->buffer_length));
      if (halted_) {
        Finish(u, -EPIPE);
      } else {
        pending_.push_back(u);
      }
    }
    // An OUT transfer may have queued replies for waiting IN URBs, and a new IN URB may find
    // packets already due.
    Service();
    return TRUE;
  }

  // Endpoint 0: GET_DESCRIPTOR for strings (what libusb asks) and the
  // still-image class requests.
  gboolean Control(UMockdevIoctlClient* client, Urb* u) {
    // A control buffer begins with the 8-byte setup packet, and the answer goes in behind it. A
    // shorter buffer has no complete setup to read.
    if (gone_ || u->buf == nullptr || u->Raw()->buffer_length < 8) {
      FreeUrb(u);
      return Complete(client, -1, gone_ ? ENODEV : EINVAL), TRUE;
    }
    const uint8_t* setup = u->buf->data;
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned length = setup[6] | (setup[7] << 8);
    Bytes answer;
    // Bits 5 and 6 of the first setup byte give the request type, 0x20 being class; bit 7, tested
    // below, is set when data goes to the host.
    if ((setup[0] & 0x60) == 0x20) {  // still-image class requests
      Complete(client, 0, 0);
      if (setup[1] == 0x66 && (setup[0] & 0x80) == 0) {  // Device Reset
        ResetLinkLocked();
        u->filled = 0;
        Finish(u, 0);
        return TRUE;
      }
      if (setup[1] == 0x67 && (setup[0] & 0x80) != 0) {  // Get Device Status: 4 bytes, OK
        // Low byte first: the length 0x0004, then the response code 0x2001.
        const uint8_t status[4] = {4, 0, 0x01, 0x20};
        const size_t n = std::min<size_t>({sizeof status, length, static_cast<size_t>(u->Raw()->buffer_length - 8)});
        std::memcpy(u->buf->data + 8, status, n);
        u->filled = static_cast<uint32_t>(n);
        Finish(u, 0);
        return TRUE;
      }
      Finish(u, -EPIPE);
      return TRUE;
    }
    // The high byte of value is the descriptor type (3 for string) and the low byte the index:
    // 0x0302 asks for the product name.
    if (setup[1] == 6 && (value >> 8) == 3) {
      const unsigned index = value & 0xFF;
      if (index == 0) {
        // Index 0 lists the languages on offer, here only 0x0409, US English.
        answer = {4, 3, 0x09, 0x04};
      } else {
        const std::string& s = index == 1 ? layout_.manufacturer : index == 2 ? layout_.productName : layout_.serial;
        // The first byte is the length in bytes, the text two bytes per character: "KV" gives 6,
        // 3, 'K', 0, 'V', 0. One byte for the length leaves room for 126 characters.
        answer = {static_cast<uint8_t>(2 + 2 * s.size()), 3};
        for (char c : s) answer.insert(answer.end(), {static_cast<uint8_t>(c), 0});
      }
    }
    Complete(client, 0, 0);
    if (answer.empty()) {
      Finish(u, -EPIPE);  // a request the device does not know stalls
      return TRUE;
    }
    const size_t n = std::min<size_t>({answer.size(), length, static_cast<size_t>(u->Raw()->buffer_length - 8)});
    std::memcpy(u->buf->data + 8, answer.data(), n);
    // The setup packet's 8 bytes are not part of actual_length.
    u->filled = static_cast<uint32_t>(n);
    Finish(u, 0);
    return TRUE;
  }

  const DeviceLayout layout_;
  std::string node_;
  // Addresses of the bulk endpoints with their direction bit; 0 when the layout has none.
  uint8_t in_ = 0, out_ = 0;
  std::mutex m_;
  std::condition_variable wake_;
  std::thread timer_;
  bool stopping_ = false;
  kamvio::camera::Engine* engine_ = nullptr;
  // nullptr without an engine or after an unplug; Submit then drops a finished transfer.
  std::unique_ptr<kamvio::camera::CameraConnection> conn_;
  std::deque<Packet> packets_;
  Bytes heldOut_;  // OUT data of a transfer not yet ended by a short packet
  Clock::time_point lastDue_ = Clock::now();
  // IN URBs only, oldest first: OUT and control URBs finish while they are being submitted.
  std::deque<Urb*> pending_;
  std::map<UMockdevIoctlClient*, std::deque<Urb*>> done_;
  // One owner for the whole device, whichever interface was named in the claim.
  UMockdevIoctlClient* claimOwner_ = nullptr;
  bool knowsDisconnectClaim_ = true;
  bool gone_ = false, closeWhenDrained_ = false, halted_ = false, stallNext_ = false, noZeroLength_ = false;
  bool unplugArmed_ = false;
  // Signed, because the last packet can take it below zero.
  int64_t unplugBudget_ = 0;
  bool killArmed_ = false;
  uint64_t killAt_ = 0;
  int killPid_ = -1;
  DeviceLog log_;
  int gateMaster_ = -1, gateWriter_ = -1;
  // Starts as true to match a fresh pty, which is writable until SetGate first fills it.
  bool gateOpen_ = true;
};

class UmockdevTestbed : public Testbed {
 public:
  explicit UmockdevTestbed(const std::vector<DeviceLayout>& layouts) {
    // The dynamic loader reads LD_PRELOAD when a program starts, so setting it from here would
    // come too late.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
      throw std::runtime_error("run under LD_PRELOAD=libumockdev-preload.so.0 (ctest sets it)");
    }
    testbed_ = umockdev_testbed_new();
    std::string records = kRootHub;
    for (const DeviceLayout& layout : layouts) records += Record(layout);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &error)) {
      throw std::runtime_error(std::string("umockdev: ") + error->message);
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    for (const DeviceLayout& layout : layouts) {
      auto device = std::make_unique<EmuDevice>(layout);
      // The testbed has created the plain node by now, and MakeGate needs it there to replace it.
      device->MakeGate(root);
      UMockdevIoctlBase* handler = UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
      // The handler keeps a bare pointer to the device, so the device must outlive it; devices_
      // takes over the ownership below.
      g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&EmuDevice::OnIoctl), device.get());
      g_signal_connect(handler, "client-connected", G_CALLBACK(&EmuDevice::OnClientConnected), device.get());
      if (!umockdev_testbed_attach_ioctl(testbed_, device->Node().c_str(), handler, &error)) {
        throw std::runtime_error(std::string("umockdev ioctl: ") + error->message);
      }
      g_object_unref(handler);
      // The key is the address alone, so layouts need different addresses even on different buses.
      devices_[layout.address] = std::move(device);
    }
    g_free(root);
  }

  EmulatedDevice& Device(unsigned address) override {
    auto it = devices_.find(address);
    if (it == devices_.end()) throw std::out_of_range("no emulated device at that address");
    return *it->second;
  }

 private:
  UMockdevTestbed* testbed_ = nullptr;  // kept for the life of the process
  std::map<unsigned, std::unique_ptr<EmuDevice>> devices_;
};

}  // namespace

// Only the first successful call builds the testbed; later calls get the same one, and their
// devices argument has no effect. A program therefore has to name all its devices in that first
// call.
Testbed& SharedTestbed(const std::vector<DeviceLayout>& devices) {
  // Never destroyed: libusb and umockdev threads may still run at exit.
  static Testbed* testbed = new UmockdevTestbed(devices);
  return *testbed;
}

}  // namespace usbtest
