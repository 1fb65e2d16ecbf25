// SPDX-License-Identifier: MIT
// Cases only a USB camera has, against the emulated camera (usb_camera.h):
// packet shapes, the sizes of IN transfers, the path forms and the interface
// choice, byte-exact transfers at both block limits, a stall, an unplug
// mid-download, a busy interface, two processes taking turns, and what a
// purge drops or need not wait for. The shared end-to-end suite runs
// over USB as well (e2e_usb_test).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "QxKamvio.h"
#include "camera/engine.h"
#include "host/host.h"
#include "session/session.h"
#include "tests/usb/sequences.h"
#include "tests/usb/usb_camera.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using usbtest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr char kFolder[] = "DCIM\\100KAMVI";

std::string TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kamvio-usb-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// Named objects in a directory of this process's own, so ctest -j is safe.
struct ProcessSetup {
  ProcessSetup() {
    runtime = TempDir();
    setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~ProcessSetup() {
    std::error_code ec;
    fs::remove_all(runtime, ec);
  }
  std::string runtime;
};
ProcessSetup g_setup;

Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(size);
  for (auto& v : b) v = static_cast<uint8_t>(random());
  return b;
}

// A reply as the camera frames it: its first four bytes count the rest.
Bytes Reply(size_t size, uint32_t seed) {
  Bytes b = Pattern(size, seed);
  const uint32_t rest = static_cast<uint32_t>(size - 4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(rest >> (24 - 8 * i));
  return b;
}

// Devices: two still cameras 1234:5678 (serials KV0001 at address 2 and
// KV0002 at 4, with an interrupt endpoint beside the bulk pair) and a
// vendor-class device 1234:5679 at 3 whose bulk pair is on interface 1.
usbtest::Testbed& Bed() {
  usbtest::DeviceLayout vendor;
  vendor.address = 3;
  vendor.product = 0x5679;
  vendor.serial = "VN0001";
  vendor.interfaces = {{0xFF, {{0x83, 3}}}, {0xFF, {{0x04, 2}, {0x85, 2}}}};
  return usbtest::SharedTestbed(
      {usbtest::StillCamera(2), vendor, usbtest::StillCamera(4, 0x5678, "KV0002")});
}

const kamvio::host::HostOps& Host() { return kamvio::host::NativeHost(); }

class UsbCases : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KAMVIO_READ_TIMEOUT_MS", "3000", 1);
    card_ = TempDir();
    fs::create_directories(fs::path(card_) / "DCIM" / "100KAMVI");
    for (unsigned address : {2u, 3u, 4u}) {
      Bed().Device(address).Plug(nullptr);
      Bed().Device(address).ClearLog();
    }
  }
  void TearDown() override {
    KamvioExit();
    for (unsigned address : {2u, 3u, 4u}) Bed().Device(address).Unplug();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(card_, ec);
  }
  // Plugs a virtual camera on the card into the device at address.
  usbtest::EmulatedDevice& PlugCamera(unsigned address, uint32_t mhbs = 4096) {
    kamvio::camera::CameraOptions options;
    options.dir = card_;
    options.mhbs = mhbs;
    engine_ = std::make_unique<kamvio::camera::Engine>(options);
    Bed().Device(address).Plug(engine_.get());
    return Bed().Device(address);
  }
  void PutOnCard(const std::string& name, const Bytes& data) {
    std::ofstream(fs::path(card_) / "DCIM" / "100KAMVI" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string card_;
  std::unique_ptr<kamvio::camera::Engine> engine_;
};

bool Download(const std::string& name, Bytes* out) {
  std::string path = kFolder;
  int size = 0;
  if (KamvioGetImage(0, path.data(), name.c_str(), nullptr, &size, nullptr, nullptr, nullptr) != 1) return false;
  out->assign(static_cast<size_t>(size), 0);
  path = kFolder;
  return KamvioGetImage(0, path.data(), name.c_str(), out->data(), &size, nullptr, nullptr, nullptr) == 1 &&
         static_cast<size_t>(size) == out->size();
}

// --- packet shapes, through the host's device operations -------------------------

struct PacketCase {
  const char* name;
  std::vector<size_t> deviceWrites;  // each ends with a short or zero-length packet
  std::vector<uint32_t> reads;       // what the caller asks for, in turn
};

class PacketShapes : public UsbCases, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketShapes, ReadsGetEveryByteWithoutOverflow) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  usbtest::EmulatedDevice& device = Bed().Device(2);
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  Bytes sent;
  for (size_t size : GetParam().deviceWrites) {
    const Bytes piece = Pattern(size, static_cast<uint32_t>(size));
    device.Send(piece);
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  Bytes got;
  for (uint32_t want : GetParam().reads) {
    const size_t target = got.size() + want;
    while (got.size() < target) {
      uint8_t area[70000];
      uint32_t n = 0;
      const uint32_t ask = static_cast<uint32_t>(std::min(target - got.size(), sizeof area));
      ASSERT_TRUE(Host().read(channel, area, ask, &n)) << got.size();
      ASSERT_GT(n, 0u);
      ASSERT_LE(n, ask) << "a read returned more than asked";
      got.insert(got.end(), area, area + n);
    }
  }
  EXPECT_TRUE(got == sent);
  // A zero-length packet is not data: with nothing left the read runs out its bound.
  uint8_t one;
  uint32_t n = 7;
  EXPECT_FALSE(Host().read(channel, &one, 1, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(ETIMEDOUT));
  Host().closeDevice(channel);
  const usbtest::DeviceLog log = device.Log();
  EXPECT_EQ(log.overflows, 0u);
  for (uint32_t length : log.inRequests) EXPECT_EQ(length % 512, 0u) << length;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacketShapes,
    ::testing::Values(PacketCase{"HeaderFromAPacketThatAlsoCarriesPayload", {600}, {12, 588}},
                      PacketCase{"WholePacketsThenAZeroLengthPacket", {1024, 100}, {12, 1012, 100}},
                      PacketCase{"OneByteAsked", {512}, {1, 511}},
                      PacketCase{"MoreThanOneTransfer", {200000}, {12, 199988}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
  uint32_t size;
  std::vector<uint32_t> outTransfers;
};

class Writes : public UsbCases, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, AWholeNumberOfPacketsIsEndedByAZeroLengthPacket) {
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  const Bytes data = Pattern(GetParam().size, 1);
  EXPECT_TRUE(Host().write(channel, data.data(), GetParam().size));
  Host().closeDevice(channel);
  EXPECT_EQ(Bed().Device(2).Log().outTransfers, GetParam().outTransfers);
}

INSTANTIATE_TEST_SUITE_P(Table, Writes,
                         ::testing::Values(WriteCase{1024, {1024, 0}}, WriteCase{1000, {1000}},
                                           WriteCase{12, {12}}, WriteCase{512, {512, 0}}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

// --- path forms and the interface choice ---------------------------------------

struct PathCase {
  const char* name;
  const char* path;
  unsigned address;  // the device that must answer; 0 = the open fails
  int error;         // the host error code when it fails
};

class Paths : public UsbCases, public ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, OpenTheNamedDeviceOrSayWhyNot) {
  const PathCase& c = GetParam();
  if (c.address != 0) PlugCamera(c.address);
  errno = 0;
  const int opened = KamvioInitialize(c.path);
  const int openErrno = errno;
  if (c.address == 0) {
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(c.error));
    EXPECT_EQ(openErrno, c.error) << "errno is where a caller looks for it";
    return;
  }
  ASSERT_EQ(opened, 1);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  for (unsigned address : {2u, 3u, 4u}) {
    EXPECT_EQ(Bed().Device(address).Log().outTransfers.empty(), address != c.address) << address;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    ::testing::Values(PathCase{"VendorProductTakesTheLowestAddress", "usb:1234:5678", 2, 0},
                      PathCase{"Serial", "usb:1234:5678:KV0002", 4, 0},
                      PathCase{"BusAndAddress", "usb:001,004", 4, 0},
                      PathCase{"Node", "/dev/bus/usb/001/004", 4, 0},
                      PathCase{"VendorClassBulkPairOnInterface1", "usb:1234:5679", 3, 0},
                      PathCase{"AnyWithTwoStillCameras", "usb:", 0, ENOTUNIQ},
                      PathCase{"UnknownSerial", "usb:1234:5678:NOPE", 0, ENOENT},
                      PathCase{"NoDeviceAtThatAddress", "usb:001,009", 0, ENOENT},
                      PathCase{"UnknownIds", "usb:4321:8765", 0, ENOENT},
                      PathCase{"VendorTooLong", "usb:12345:1", 0, EINVAL},
                      PathCase{"TwoCommas", "usb:1,2,3", 0, EINVAL},
                      PathCase{"NotHex", "usb:zz", 0, EINVAL}),
    [](const auto& info) { return std::string(info.param.name); });

// --- transfers, faults, other programs ------------------------------------------------

class BlockLimits : public UsbCases, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BlockLimits, UploadAndDownloadAreByteExact) {
  PlugCamera(2, GetParam());
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  for (size_t size : {size_t{1}, size_t{GetParam()} - 80, size_t{300000}}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size, static_cast<uint32_t>(size));
    std::string path = kFolder, name = "BIG.BIN";
    ASSERT_EQ(KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(size), nullptr), 1);
    Bytes back;
    ASSERT_TRUE(Download("BIG.BIN", &back));
    EXPECT_TRUE(back == data);
    path = kFolder;
    EXPECT_EQ(KamvioEraseFile(path.data(), "BIG.BIN"), 0);
  }
  EXPECT_EQ(Bed().Device(2).Log().overflows, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockLimits, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return "BlockLimit" + std::to_string(info.param); });

TEST_F(UsbCases, AStallIsClearedAndTheNextExchangeWorks) {
  usbtest::EmulatedDevice& device = PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  device.StallNextIn();
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(EPIPE));
  EXPECT_GE(device.Log().clearHalts, 1u);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
}

TEST_F(UsbCases, AnUnpluggedCameraFailsPromptlyAndFreesTheLock) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "10000", 1);
  PutOnCard("BIG.BIN", Pattern(1 << 20, 3));
  usbtest::EmulatedDevice& device = PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  device.UnplugAfterInBytes(100000);
  const auto start = Clock::now();
  Bytes data;
  EXPECT_FALSE(Download("BIG.BIN", &data));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "failed only at the read bound";
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(ENODEV));
  // Another thread gets the lock at once: nothing kept it.
  auto other = std::async(std::launch::async, [] {
    kamvio::CameraLockHold hold(kamvio::Session());
    return hold.held();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  KamvioExit();
  EXPECT_EQ(KamvioInitialize("usb:1234:5678"), 0);
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(ENODEV));
}

// --- other programs ------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin, when piped
  int out = -1;  // its stdout, when piped
};

Child Spawn(const std::vector<std::string>& args, bool piped) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  }
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (piped) {
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = toChild[1];
    child.out = fromChild[0];
  }
  return child;
}

int Wait(Child& child) {
  if (child.in >= 0) ::close(child.in);
  if (child.out >= 0) ::close(child.out);
  int status = 0;
  if (child.pid < 0 || ::waitpid(child.pid, &status, 0) != child.pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --- purging: stale bytes dropped, a clean bus not waited on ----------------------

// Reads exactly `size` bytes from the channel, or fails.
bool ReadAll(kamvio::host::Device* channel, size_t size, Bytes* got) {
  got->clear();
  while (got->size() < size) {
    uint8_t area[70000];
    uint32_t n = 0;
    const uint32_t want = static_cast<uint32_t>(std::min(size - got->size(), sizeof area));
    if (!Host().read(channel, area, want, &n) || n == 0) return false;
    got->insert(got->end(), area, area + n);
  }
  return true;
}

// A turn on the camera lock: a channel keeps its interface claimed through it.
struct Turn {
  Turn() : lock(Host().createLock("QxKamvioMutex")) { Host().waitLock(lock); }
  ~Turn() { Host().releaseLock(lock); }
  kamvio::host::Lock* lock;
};

// One request and its reply, the way an exchange runs: in a turn on the
// camera lock, purge, write, read.
void Exchange(usbtest::EmulatedDevice& device, kamvio::host::Device* channel, size_t replySize, uint32_t seed) {
  Turn turn;
  const Bytes request = Pattern(12, seed), reply = Reply(replySize, seed + 1);
  ASSERT_EQ(Host().purge(channel), 1);
  ASSERT_TRUE(Host().write(channel, request.data(), 12));
  device.Send(reply);
  Bytes got;
  ASSERT_TRUE(ReadAll(channel, replySize, &got));
  EXPECT_TRUE(got == reply) << "reply " << replySize << " bytes";
}

struct LeftoverCase {
  const char* name;
  size_t staleSize;        // the reply the previous exchange left behind
  uint32_t readBefore;     // bytes of it read (0: the request got no read)
  bool afterTheReadBound;  // it came only once the read had timed out
  size_t firstPiece = 0;   // nonzero: only this much came then, the rest
                           // while the next exchange's purge runs
};

class Leftovers : public UsbCases, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, ThePurgeDropsThemAndTheNextExchangeIsByteExact) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "200", 1);
  const LeftoverCase& c = GetParam();
  usbtest::EmulatedDevice& device = Bed().Device(2);
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  // A clean exchange first, so the purge could be tempted to skip the bus.
  Exchange(device, channel, 600, 1);
  const Bytes request = Pattern(12, 2), stale = Reply(c.staleSize, 3);
  auto turn = std::make_unique<Turn>();
  ASSERT_TRUE(Host().write(channel, request.data(), 12));
  Bytes got;
  if (c.afterTheReadBound) {
    uint8_t one;
    uint32_t n = 0;
    EXPECT_FALSE(Host().read(channel, &one, 1, &n));
    EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(ETIMEDOUT));
  }
  std::thread rest;
  if (c.firstPiece == 0) {
    device.Send(stale);
  } else {
    device.Send(Bytes(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(c.firstPiece)));
    // Later than the purge's wait for bytes nothing accounts for: only the
    // reply's length tells the purge that more is to come.
    rest = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      device.Send(Bytes(stale.begin() + static_cast<std::ptrdiff_t>(c.firstPiece), stale.end()));
    });
  }
  ASSERT_TRUE(ReadAll(channel, c.readBefore, &got));
  turn.reset();
  Exchange(device, channel, 700, 4);
  if (rest.joinable()) rest.join();
  // Whatever of the stale reply came late is on the bus before this reply.
  Exchange(device, channel, 800, 5);
  Host().closeDevice(channel);
  EXPECT_GE(device.Log().abandonedIns, 1u) << "the purge did not look at the bus";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Leftovers,
    ::testing::Values(LeftoverCase{"RequestWithNoReadAfterIt", 600, 0, false},
                      LeftoverCase{"ReplyReadInPart", 2000, 12, false},
                      LeftoverCase{"ReplyLongerThanOneTransfer", 200000, 70000, false},
                      LeftoverCase{"ReplyAfterTheReadBound", 600, 0, true},
                      // Reads are sized from the 600-byte reply before: this
                      // one takes many, its rest arriving later.
                      LeftoverCase{"LateReplyLargerThanTheReadsInTwoPieces", 200000, 0, true, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// IN transfers are sized from the replies seen, not at the largest reply's
// size nor from the caller's count: after a 600-byte reply each transfer has
// room for two packets; a reply that fills its transfer exactly leaves its
// zero-length packet for the next read; a longer reply takes one more
// transfer, sized from its length; the next four reads make room for it.
struct ReadSizeCase {
  const char* name;
  std::vector<size_t> replies;                // after a 600-byte one
  std::vector<std::vector<uint32_t>> lengths;  // IN transfers of each exchange
};

class ReadSizes : public UsbCases, public ::testing::WithParamInterface<ReadSizeCase> {};

TEST_P(ReadSizes, EachReplyTakesTransfersOfItsOwnSize) {
  usbtest::EmulatedDevice& device = Bed().Device(2);
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  Exchange(device, channel, 600, 1);
  for (size_t i = 0; i < GetParam().replies.size(); ++i) {
    device.ClearLog();
    Exchange(device, channel, GetParam().replies[i], 10 + static_cast<uint32_t>(i));
    const usbtest::DeviceLog log = device.Log();
    EXPECT_EQ(log.inRequests, GetParam().lengths[i]) << "exchange " << i;
    EXPECT_EQ(log.overflows, 0u);
    EXPECT_EQ(log.abandonedIns, 0u) << "a transfer waited on the bus";
  }
  Host().closeDevice(channel);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadSizes,
    ::testing::Values(
        ReadSizeCase{"RepliesLikeTheLast", {600, 28}, {{1024}, {1024}}},
        ReadSizeCase{"WholePacketsEndedByTheirZeroLengthPacket", {1024, 1024, 1024}, {{1024}, {1536, 1536}, {1536}}},
        // Four replies size a read: the long one until four more came.
        ReadSizeCase{"ALongerReplyThenShortOnes",
                     {200000, 600, 600, 600, 600, 600},
                     {{1024, 199168}, {200192}, {200192}, {200192}, {200192}, {1024}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that ends no reply with a zero-length packet: one transfer waits
// out its bound (it had room to spare after a reply that filled its last
// packet); from then on a reply is read as its first packet and then
// exactly its rest, and no transfer waits again.
TEST_F(UsbCases, ADeviceThatSendsNoZeroLengthPacketsIsReadExactly) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  usbtest::EmulatedDevice& device = Bed().Device(2);
  device.OmitZeroLengthPackets();
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  uint32_t seed = 1;
  for (size_t size : {600, 1024, 1024}) Exchange(device, channel, size, seed++);
  EXPECT_EQ(device.Log().abandonedIns, 2u) << "the first purge, then the read that found no zero-length packet";
  const std::vector<std::pair<size_t, std::vector<uint32_t>>> exact = {
      {1024, {512, 512}}, {2048, {512, 1536}}, {100, {512}}, {512, {512}}, {200000, {512, 199680}}};
  for (const auto& [size, lengths] : exact) {
    device.ClearLog();
    Exchange(device, channel, size, seed++);
    EXPECT_EQ(device.Log().inRequests, lengths) << size;
    EXPECT_EQ(device.Log().abandonedIns, 0u) << size;
  }
  Host().closeDevice(channel);
}

class CleanExchanges : public UsbCases, public ::testing::WithParamInterface<size_t> {};

TEST_P(CleanExchanges, DoNotWaitOnTheBus) {
  usbtest::EmulatedDevice& device = Bed().Device(2);
  kamvio::host::Device* channel = Host().openDevice("usb:1234:5678");
  ASSERT_NE(channel, nullptr);
  Exchange(device, channel, GetParam(), 1);  // a fresh channel drains once
  device.ClearLog();
  for (uint32_t i = 0; i < 5; ++i) Exchange(device, channel, GetParam(), 10 + i);
  Host().closeDevice(channel);
  EXPECT_EQ(device.Log().abandonedIns, 0u);
}

// A short last packet, and a reply of several IN transfers.
INSTANTIATE_TEST_SUITE_P(Table, CleanExchanges, ::testing::Values(size_t{600}, size_t{200000}),
                         [](const auto& info) { return "Reply" + std::to_string(info.param) + "Bytes"; });

TEST_F(UsbCases, ADownloadDoesNotWaitOnTheBusBetweenBlocks) {
  const Bytes data = Pattern(64 * 1024, 5);
  PutOnCard("BIG.BIN", data);
  usbtest::EmulatedDevice& device = PlugCamera(2, 4096);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  device.ClearLog();
  Bytes back;
  ASSERT_TRUE(Download("BIG.BIN", &back));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(device.Log().abandonedIns, 0u);
}

// The library's side of an exchange timed out and the rest of the reply came
// later: whichever process has the next turn must not read it as its own.
class LateReplies : public UsbCases {
 protected:
  void ExpectAnExactDownloadNext(usbtest::EmulatedDevice& device, const Bytes& data) {
    // Let the late reply arrive before the next exchange looks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    device.ClearLog();
    Bytes back;
    ASSERT_TRUE(Download("BIG.BIN", &back));
    // The late reply is counted as owed, so the purge takes it off the bus
    // whole (waiting for it, not by a transfer it gives up on): the exact
    // bytes are the proof.
    EXPECT_TRUE(back == data);
  }
};

TEST_F(LateReplies, AReplyCutByTheReadBoundInThisProcess) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  const Bytes data = Pattern(10000, 6);
  PutOnCard("BIG.BIN", data);
  usbtest::EmulatedDevice& device = PlugCamera(2, 4096);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  kamvio::camera::Fault late;
  late.kind = kamvio::camera::FaultKind::kReplyPieces;
  late.command = 0x42;  // ReadFileData
  late.param = 2100;
  late.delayMs = 600;
  engine_->Faults().Add(late);
  Bytes back;
  EXPECT_FALSE(Download("BIG.BIN", &back));
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(ETIMEDOUT));
  ExpectAnExactDownloadNext(device, data);
}

TEST_F(LateReplies, AReplyAnotherProcessGaveUpOn) {
  const Bytes data = Pattern(10000, 7);
  PutOnCard("BIG.BIN", data);
  usbtest::EmulatedDevice& device = PlugCamera(2, 4096);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);  // our channel is clean now
  kamvio::camera::Fault late;
  late.kind = kamvio::camera::FaultKind::kDelay;
  late.param = 600;
  engine_->Faults().Add(late);
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);  // the child's bound; ours is fixed
  Child other = Spawn({USB_PROBE, "turns", "usb:1234:5678", "1", "0"}, false);
  EXPECT_NE(Wait(other), 0);
  ExpectAnExactDownloadNext(device, data);
}

// A reply that comes only after the read bound gave up on it lands while the
// next exchange is already under way (no pause in between): that exchange
// and the two after it each get their own reply, whoever gave up on it.
enum class GaveUp { kThisProcess, kAnotherProcess, kAKilledHolder };

struct LateCase {
  const char* name;
  GaveUp who;
};

class LateReplyLands : public UsbCases, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplyLands, TheNextThreeExchangesGetTheirOwnReplies) {
  const GaveUp who = GetParam().who;
  if (who == GaveUp::kThisProcess) setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  // Three properties with three different values, so that a reply taken by
  // the wrong exchange shows.
  const char* names[3] = {"btlv", "mhbs", "iqlt"};
  uint32_t want[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_NE(KamvioGetProperty(names[i], 0, &want[i]), 0);
  ASSERT_TRUE(want[0] != want[1] && want[1] != want[2] && want[0] != want[2]);

  kamvio::camera::Fault late;
  late.kind = kamvio::camera::FaultKind::kDelay;
  late.command = 0x03;  // GetStatus
  late.param = who == GaveUp::kAKilledHolder ? 900 : 450;
  const int fault = engine_->Faults().Add(late);
  Child other;
  switch (who) {
    case GaveUp::kThisProcess:
      EXPECT_EQ(KamvioIsKamvioConnected(), 0);
      break;
    case GaveUp::kAnotherProcess:
      setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);  // the child's bound; ours is fixed
      other = Spawn({USB_PROBE, "turns", "usb:1234:5678", "1", "0"}, false);
      EXPECT_NE(Wait(other), 0);
      break;
    case GaveUp::kAKilledHolder: {
      other = Spawn({USB_PROBE, "turns", "usb:1234:5678", "1", "0"}, false);
      // Killed while it waits for the reply: the camera has its request.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (engine_->Faults().Fired(fault) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(engine_->Faults().Fired(fault), 1u);
      ::kill(other.pid, SIGKILL);
      EXPECT_EQ(Wait(other), 128 + SIGKILL);
      break;
    }
  }
  for (int i = 0; i < 3; ++i) {
    uint32_t got = 0;
    EXPECT_NE(KamvioGetProperty(names[i], 0, &got), 0) << names[i];
    EXPECT_EQ(got, want[i]) << names[i] << " got another exchange's reply";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LateReplyLands,
                         ::testing::Values(LateCase{"OwnTimeOut", GaveUp::kThisProcess},
                                           LateCase{"AnotherProcessTimedOut", GaveUp::kAnotherProcess},
                                           LateCase{"HolderKilledMidRead", GaveUp::kAKilledHolder}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbCases, TwoProcessesTakeTurnsOnOneCamera) {
  usbtest::EmulatedDevice& device = PlugCamera(2);
  Child a = Spawn({USB_PROBE, "turns", "usb:1234:5678", "100", "0"}, false);
  Child b = Spawn({USB_PROBE, "turns", "usb:1234:5678", "100", "7"}, false);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  const usbtest::DeviceLog log = device.Log();
  // Each keeps its claim between its turns unless the other already waits;
  // a claim kept is taken over, never refused.
  EXPECT_EQ(log.busyClaims, log.takeovers) << "a claim was refused and not taken over";
  EXPECT_GE(log.claims, 100u) << "the two never claimed in turn";
}

// Tries, for up to 5 s, to claim the camera's interface the way a program
// that does not use the library would; true once it could.
bool AnotherProgramCanClaim() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    Child holder = Spawn({USB_PROBE, "hold", "/dev/bus/usb/001/002"}, true);
    char said[8] = {};
    const bool held = ::read(holder.out, said, 5) == 5;
    ::close(holder.in);
    Wait(holder);
    if (held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(UsbCases, TheClaimIsGivenBackOnceTheLibraryIsIdleAndNeverTakenFromAnotherProgram) {
  PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  // The claim kept after that call is given back while the session stays open.
  EXPECT_TRUE(AnotherProgramCanClaim());
  // The record still names this channel as the last claimant: a claim held
  // by a program outside the library is refused all the same, not taken.
  Child holder = Spawn({USB_PROBE, "hold", "/dev/bus/usb/001/002"}, true);
  char said[8] = {};
  ASSERT_EQ(::read(holder.out, said, 5), 5);
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  ::close(holder.in);
  EXPECT_EQ(Wait(holder), 0);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  KamvioExit();
}

TEST_F(UsbCases, WithoutDisconnectClaimEachHoldClaimsAndReleases) {
  usbtest::EmulatedDevice& device = PlugCamera(2);
  device.KnowsDisconnectClaim(false);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  // Released at the hold's end: another program claims it at once.
  Child holder = Spawn({USB_PROBE, "hold", "/dev/bus/usb/001/002"}, true);
  char said[8] = {};
  EXPECT_EQ(::read(holder.out, said, 5), 5) << "the interface stayed claimed after the call";
  ::close(holder.in);
  EXPECT_EQ(Wait(holder), 0);
  // Two processes take turns, claiming for each hold, never refused.
  device.ClearLog();
  Child a = Spawn({USB_PROBE, "turns", "usb:1234:5678", "50", "0"}, false);
  Child b = Spawn({USB_PROBE, "turns", "usb:1234:5678", "50", "7"}, false);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(device.Log().busyClaims, 0u);
  EXPECT_GE(device.Log().claims, 100u);
}

TEST_F(UsbCases, AFlushOutsideTheLockGivesWayToAHolderAsBusy) {
  usbtest::EmulatedDevice& device = PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);  // the claim is kept after it
  // While another process takes its turns, this one flushes outside the
  // lock again and again: each flush reads the bus on the kept claim or on
  // one of its own, which the other's holds take over.
  Child other = Spawn({USB_PROBE, "turns", "usb:1234:5678", "100", "0"}, false);
  std::vector<int> results;
  int status = 0;
  while (::waitpid(other.pid, &status, WNOHANG) == 0) results.push_back(KamvioFlushBuffers());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a hold of the other process failed";
  for (int r : results) EXPECT_TRUE(r == 1 || r == EBUSY) << "a flush cut short said " << r;
  EXPECT_GT(device.Log().takeovers, 0u);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  KamvioExit();
}

TEST_F(UsbCases, AnInterfaceAnotherProgramClaimedIsBusy) {
  PlugCamera(2);
  Child holder = Spawn({USB_PROBE, "hold", "/dev/bus/usb/001/002"}, true);
  char said[8] = {};
  ASSERT_EQ(::read(holder.out, said, 5), 5);
  EXPECT_EQ(KamvioInitialize("usb:1234:5678"), 0);
  EXPECT_EQ(Host().lastError(), static_cast<uint32_t>(EBUSY));
  EXPECT_EQ(Wait(holder), 0);
  // Once the other program has let go, the camera opens.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int opened = 0;
  while (opened == 0 && Clock::now() < deadline) {
    opened = KamvioInitialize("usb:1234:5678");
    if (opened == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opened, 1);
}


// A reply that comes after two read bounds, when the next exchange has
// given up waiting for it and sent its own request; every reply after it
// comes 2 ms after its request. The next exchange may read the late reply
// (and fail); from then on each exchange gets its own answer: properties
// and file sizes of different values, alternating.
TEST_F(UsbCases, AReplyAfterTwoReadBoundsIsNeverTakenForALaterOne) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  for (const auto& f : usbtest::kSizedFiles) PutOnCard(f.first, Pattern(f.second, f.second));
  PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  engine_->Faults().Add({kamvio::camera::FaultKind::kDelay, kamvio::camera::kAnyCommand, 1, true, 2, 0});
  engine_->Faults().Add({kamvio::camera::FaultKind::kDelay, 0x11, 1, false, 750, 0});  // GetProperty
  uint32_t late = 0;
  EXPECT_EQ(KamvioGetProperty("iqlt", 0, &late), 0);
  int wrong = 0, failed = 0;
  usbtest::AskAround(kFolder, 4096, 40, 1, &wrong, &failed);
  EXPECT_EQ(wrong, 0) << "exchanges that got another request's answer, of 40";
  EXPECT_EQ(failed, 0) << "exchanges that failed after the first, of 40";
}

// A thread cancelled while it waits in a read for a reply that never comes:
// afterwards the next export, from another thread, completes. A hang here
// cannot be undone inside the process, so it ends the program with the
// failure said.
TEST_F(UsbCases, AThreadCancelledInAReadLeavesTheNextExportFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports its own stack clearing during a forced unwind";
#endif
  setenv("KAMVIO_READ_TIMEOUT_MS", "8000", 1);
  PlugCamera(2);
  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  engine_->Faults().Add({kamvio::camera::FaultKind::kSilence, 0x03, 1, false, 0, 0});  // GetStatus
  EXPECT_NE(usbtest::CancelASilentReadThenAskFromAnotherThread(), 0);
}


// A holder killed between the two transfers of a 1 MiB + 80-byte upload
// request (the last block of its file): the camera holds the first part.
// The next holder's requests get their own answers, none taken as the
// block's rest, and no corrupt file is stored: a file listed under the
// upload's name holds exactly what was sent.
TEST_F(UsbCases, AHolderKilledBetweenTheTransfersOfARequestTearsNothing) {
  constexpr uint32_t kLimit = 1024 * 1024 + 80;
  constexpr size_t kSize = 1024 * 1024;  // one block, the last
  for (const auto& f : usbtest::kSizedFiles) PutOnCard(f.first, Pattern(f.second, f.second));
  usbtest::EmulatedDevice& device = PlugCamera(2, kLimit);
  Child writer = Spawn({USB_PROBE, "store", "usb:1234:5678", std::to_string(kSize)}, false);
  ASSERT_GT(writer.pid, 0);
  device.KillWhenOutHeld(1024 * 1024, writer.pid);
  EXPECT_EQ(Wait(writer), 128 + SIGKILL) << "the writer was not killed mid-request";

  ASSERT_EQ(KamvioInitialize("usb:1234:5678"), 1);
  int wrong = 0, failed = 0;
  usbtest::AskAround(kFolder, kLimit, 6, 0, &wrong, &failed);
  EXPECT_EQ(wrong, 0) << "exchanges that got another request's answer, of 6";
  EXPECT_EQ(failed, 0) << "exchanges that failed, of 6";
  if (fs::exists(fs::path(card_) / "DCIM" / "100KAMVI" / "TORN.BIN")) {
    Bytes sent(kSize);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    std::ifstream in(fs::path(card_) / "DCIM" / "100KAMVI" / "TORN.BIN", std::ios::binary);
    const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == sent) << "a corrupt file is stored (" << stored.size() << " bytes)";
  }
}

}  // namespace
