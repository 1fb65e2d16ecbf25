// SPDX-License-Identifier: MIT
// The USB channel through a real kernel: the virtual camera as a USB device
// (kamvio-camera --functionfs, gadget.h) on this machine's own USB bus, as in
// the guest that scripts/usb-guest.sh boots. These are the cases that do not
// depend on an emulation: the path forms, a busy interface, a silent camera,
// a late reply (and one after two read bounds), a stall, an unplug
// mid-download, byte-exact transfers at both block limits, a thread
// cancelled in a read and a writer killed mid-request. Skipped where
// $KAMVIO_GADGET is not set.
//
// libusb learns of devices plugged in after it started only from a udev
// daemon, and every case plugs its camera in anew, so this process opens
// the camera by its node; the other path forms are each opened by a fresh
// process (usb_probe, found on PATH).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QxKamvio.h"
#include "host/host.h"
#include "tests/usb/gadget.h"
#include "tests/usb/sequences.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kFolder[] = "DCIM\\100KAMVI";

const kamvio::host::HostOps& Host() { return kamvio::host::NativeHost(); }
uint32_t HostError() { return Host().lastError(); }

Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(size);
  for (auto& v : b) v = static_cast<uint8_t>(random());
  return b;
}

// Runs a program with extra environment words; its exit status.
int RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> words = env;
  for (char** e = environ; *e != nullptr; ++e) words.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (std::string& w : words) envp.push_back(w.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child with pipes to its stdin and from its stdout; `uid` >= 0 runs it
// as that user (and group), with KAMVIO_RUNTIME_DIR set to `runtime`.
struct Piped {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Closes its stdin (the probes end then) and waits: its exit status.
  int Finish() {
    ::close(in);
    ::close(out);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Piped SpawnPiped(std::vector<std::string> args, int uid = -1, const std::string& runtime = "") {
  std::vector<std::string> words;
  if (uid >= 0) words.push_back("KAMVIO_RUNTIME_DIR=" + runtime);
  for (char** e = environ; *e != nullptr; ++e) {
    if (uid < 0 || std::strncmp(*e, "KAMVIO_RUNTIME_DIR=", 19) != 0) words.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& w : words) envp.push_back(w.data());
  envp.push_back(nullptr);
  int toChild[2], fromChild[2];
  Piped child;
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (::dup2(toChild[0], 0) < 0 || ::dup2(fromChild[1], 1) < 0) ::_exit(102);
    if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) ::_exit(100);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(101);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  child.in = toChild[1];
  child.out = fromChild[0];
  return child;
}

class RealUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gadget::Available()) GTEST_SKIP() << "no USB gadget here (set KAMVIO_GADGET)";
    setenv("KAMVIO_READ_TIMEOUT_MS", "3000", 1);
    std::string pattern = (fs::temp_directory_path() / "kamvio-gadget-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    card_ = pattern;
    fs::create_directories(fs::path(card_) / "DCIM" / "100KAMVI");
  }
  void TearDown() override {
    KamvioExit();
    if (!card_.empty()) {
      gadget::Stop();
      std::error_code ec;
      fs::remove_all(card_, ec);
    }
  }
  void Plug(const std::vector<std::string>& options = {}) {
    node_ = gadget::Start(card_, options);
    ASSERT_FALSE(node_.empty()) << "the camera did not come up";
  }
  void PutOnCard(const std::string& name, const Bytes& data) {
    std::ofstream(fs::path(card_) / "DCIM" / "100KAMVI" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static bool Download(const std::string& name, Bytes* out) {
    std::string path = kFolder;
    int size = 0;
    if (KamvioGetImage(0, path.data(), name.c_str(), nullptr, &size, nullptr, nullptr, nullptr) != 1) return false;
    out->assign(static_cast<size_t>(size), 0);
    path = kFolder;
    return KamvioGetImage(0, path.data(), name.c_str(), out->data(), &size, nullptr, nullptr, nullptr) == 1 &&
           static_cast<size_t>(size) == out->size();
  }
  std::string card_, node_;
};

// "usb:B,A" from "/dev/bus/usb/BBB/AAA".
std::string BusAddress(const std::string& node) {
  const std::string bus = node.substr(node.size() - 7, 3), address = node.substr(node.size() - 3);
  return "usb:" + std::to_string(std::stoi(bus)) + "," + std::to_string(std::stoi(address));
}

TEST_F(RealUsb, EveryPathFormOpensTheCamera) {
  Plug();
  for (const std::string& path :
       {std::string("usb:"), std::string("usb:1d6b:0104"), std::string("usb:1d6b:0104:KV0001"), BusAddress(node_),
        node_}) {
    EXPECT_EQ(RunChild({USB_PROBE, "turns", path, "2", "0"}), 0) << path;
  }
}

TEST_F(RealUsb, NoSuchCameraIsENOENT) {
  Plug();
  for (const char* path : {"usb:dead:beef", "usb:1d6b:0104:NOPE"}) {
    errno = 0;
    EXPECT_EQ(KamvioInitialize(path), 0);
    EXPECT_EQ(errno, ENOENT) << path;
    EXPECT_EQ(HostError(), static_cast<uint32_t>(ENOENT)) << path;
  }
  gadget::Stop();
  // A fresh process, whose libusb lists the bus as it is now: no camera.
  EXPECT_EQ(RunChild({USB_PROBE, "errno", "usb:"}), ENOENT);
}

TEST_F(RealUsb, AnInterfaceAnotherProcessClaimedIsBusy) {
  Plug();
  Piped holder = SpawnPiped({USB_PROBE, "hold", node_});
  ASSERT_GT(holder.pid, 0);
  char said[8] = {};
  ASSERT_EQ(::read(holder.out, said, 5), 5);
  EXPECT_EQ(KamvioInitialize(node_.c_str()), 0);
  EXPECT_EQ(HostError(), static_cast<uint32_t>(EBUSY));
  holder.Finish();
  EXPECT_EQ(KamvioInitialize(node_.c_str()), 1);
}

TEST_F(RealUsb, AForkedChildDoesNotKeepItsParentsClaim) {
  Plug();
  // The probe opens the camera (its claim kept after its call), forks a
  // child that keeps copies of all its descriptors, and says "forked PID".
  Piped parent = SpawnPiped({USB_PROBE, "forked", node_});
  ASSERT_GT(parent.pid, 0);
  char said[32] = {};
  ASSERT_GT(::read(parent.out, said, sizeof said - 1), 7) << "the probe did not open the camera";
  const pid_t child = static_cast<pid_t>(std::atoi(said + 7));
  // The parent dies holding the claim; a program outside the library can
  // claim the interface at once, while the child lives on.
  ::kill(parent.pid, SIGKILL);
  int status = 0;
  ::waitpid(parent.pid, &status, 0);
  ASSERT_EQ(::kill(child, 0), 0);
  EXPECT_EQ(RunChild({"/bin/sh", "-c", std::string(USB_PROBE) + " hold " + node_ + " </dev/null >/dev/null"}), 0)
      << "the child kept its parent's claim";
  ::close(parent.in);  // the child's stdin too: it ends
  ::close(parent.out);
}

TEST_F(RealUsb, ProcessesOfTwoUsersTakeTheKeptClaimFromEachOther) {
  Plug();
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);  // the claim is kept after it
  // Another user, with a runtime folder (and so a lock record) of its own:
  // only the node tells each that the other keeps the claim, and our record
  // counts none of its turns.
  ASSERT_EQ(::chmod(node_.c_str(), 0666), 0);
  const std::string dir = card_ + "-nobody";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // It opens the camera, asks once (keeping the claim), says "forked" and
  // waits for its stdin to close.
  Piped other = SpawnPiped({USB_PROBE, "forked", node_}, 65534, dir);
  ASSERT_GT(other.pid, 0);
  char said[32] = {};
  EXPECT_GT(::read(other.out, said, sizeof said - 1), 7) << "the other user's process could not take the claim over";
  // It keeps the claim now (for a second): this process takes it back.
  EXPECT_NE(KamvioIsKamvioConnected(), 0) << "the claim was not taken back from the other user's process";
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(other.Finish(), 0);
}

TEST_F(RealUsb, ASilentCameraTimesOutAtTheReadBoundAndTheNextExchangeWorks) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  Plug({"--fault", "silence:cmd=0x03"});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  const auto start = Clock::now();
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(HostError(), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 2000);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
}

// A reply that comes after the read bound gave up on it: the next three
// exchanges each get their own reply, whoever gave up on it.
class LateReply : public RealUsb, public ::testing::WithParamInterface<bool> {};

TEST_P(LateReply, TheNextThreeExchangesGetTheirOwnReplies) {
  const bool anotherProcess = GetParam();
  Plug();
  if (!anotherProcess) setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  const char* names[3] = {"btlv", "mhbs", "iqlt"};
  uint32_t want[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_NE(KamvioGetProperty(names[i], 0, &want[i]), 0);
  // The fault is armed by restarting the camera with it; the library finds
  // the same node's successor by its new node.
  KamvioExit();
  Plug({"--fault", "delay:cmd=0x03,ms=450"});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  if (anotherProcess) {
    EXPECT_NE(RunChild({USB_PROBE, "turns", node_, "1", "0"}, {"KAMVIO_READ_TIMEOUT_MS=300"}), 0);
  } else {
    EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  }
  for (int i = 0; i < 3; ++i) {
    uint32_t got = 0;
    EXPECT_NE(KamvioGetProperty(names[i], 0, &got), 0) << names[i];
    EXPECT_EQ(got, want[i]) << names[i] << " got another exchange's reply";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LateReply, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AnotherProcess" : "ThisProcess"; });

TEST_F(RealUsb, AStallIsClearedAndTheNextExchangeWorks) {
  Plug();
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  ASSERT_NE(KamvioIsKamvioConnected(), 0);
  // Another program halts the camera's bulk IN endpoint (SET_FEATURE), as
  // soon as the library gives the interface back after its idle time.
  int halted = 1;
  for (int i = 0; i < 50 && halted != 0; ++i) {
    halted = RunChild({USB_PROBE, "halt", node_});
    if (halted != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(halted, 0);
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(HostError(), static_cast<uint32_t>(EPIPE));
  for (int i = 0; i < 3; ++i) EXPECT_NE(KamvioIsKamvioConnected(), 0) << i;
}

TEST_F(RealUsb, AnUnplugMidDownloadIsENODEVAtOnce) {
  PutOnCard("BIG.BIN", Pattern(1 << 20, 3));
  // The third block waits, so the unplug comes while a read is pending.
  Plug({"--fault", "delay:cmd=0x42,nth=3,ms=4000"});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  auto download = std::async(std::launch::async, [] {
    Bytes data;
    const bool ok = Download("BIG.BIN", &data);
    return std::make_pair(ok, HostError());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto unplugged = Clock::now();
  ASSERT_TRUE(gadget::Unbind());
  ASSERT_EQ(download.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(Clock::now() - unplugged, std::chrono::milliseconds(2000)) << "failed only at the fault's end";
  const auto [ok, error] = download.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<uint32_t>(ENODEV));
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(HostError(), static_cast<uint32_t>(ENODEV));
}

class BlockLimits : public RealUsb, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BlockLimits, UploadAndDownloadAreByteExact) {
  Plug({"--mhbs", std::to_string(GetParam())});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  for (size_t size : {size_t{1}, size_t{512}, size_t{GetParam()} - 80, size_t{GetParam()}, size_t{300000}}) {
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
}

INSTANTIATE_TEST_SUITE_P(Table, BlockLimits, ::testing::Values(4096u, 65536u));


class Sequences : public RealUsb {
 protected:
  void PutSizedFiles() {
    for (const auto& f : {std::make_pair("A.BIN", 1000), std::make_pair("B.BIN", 2345), std::make_pair("C.BIN", 7777)}) {
      PutOnCard(f.first, Pattern(static_cast<size_t>(f.second), static_cast<uint32_t>(f.second)));
    }
  }
};

// A reply after two read bounds, the next one's own 2 ms later: from then on
// every exchange gets its own answer; only the next one may fail.
TEST_F(Sequences, AReplyAfterTwoReadBoundsIsNeverTakenForALaterOne) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "300", 1);
  PutSizedFiles();
  Plug({"--fault", "delay:cmd=any,every,ms=2", "--fault", "delay:cmd=0x11,nth=1,ms=750"});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  uint32_t late = 0;
  EXPECT_EQ(KamvioGetProperty("iqlt", 0, &late), 0);
  int wrong = 0, failed = 0;
  usbtest::AskAround(kFolder, 4096, 40, 1, &wrong, &failed);
  EXPECT_EQ(wrong, 0) << "exchanges that got another request's answer, of 40";
  EXPECT_EQ(failed, 0) << "exchanges that failed after the first, of 40";
}

// A writer killed while the first transfer of a 1 MiB + 80-byte upload
// request is under way (the camera stops reading once it has the request's
// first piece, so the transfer waits in the kernel): the camera holds part
// of the request. The next holder's requests get their own answers, none
// taken as the request's rest, and no corrupt file is stored.
TEST_F(Sequences, AWriterKilledMidRequestTearsNothing) {
  constexpr uint32_t kLimit = 1024 * 1024 + 80;
  constexpr size_t kSize = 1024 * 1024;  // one block, the last
  PutSizedFiles();
  Plug({"--mhbs", std::to_string(kLimit), "--fault", "stall:cmd=0x47,nth=1,ms=6000"});
  std::vector<std::string> args = {USB_PROBE, "store", node_, std::to_string(kSize)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t writer = -1;
  ASSERT_EQ(posix_spawnp(&writer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // inside its request, the camera not reading
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // the camera reads again

  setenv("KAMVIO_READ_TIMEOUT_MS", "1000", 1);  // the writer's was longer than its time to be killed
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  int wrong = 0, failed = 0;
  usbtest::AskAround(kFolder, kLimit, 6, 0, &wrong, &failed);
  EXPECT_EQ(wrong, 0) << "exchanges that got another request's answer, of 6";
  EXPECT_EQ(failed, 0) << "exchanges that failed, of 6";
  const fs::path stored = fs::path(card_) / "DCIM" / "100KAMVI" / "TORN.BIN";
  if (fs::exists(stored)) {
    Bytes sent(kSize);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    std::ifstream in(stored, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == sent) << "a corrupt file is stored (" << got.size() << " bytes)";
  }
}

// A thread cancelled while it waits in a libusb read: the next export, from
// another thread, completes. A hang cannot be undone in the process: it ends
// the program with the failure said, so this case runs last (a table of its
// own, instantiated last).
class Cancelled : public RealUsb, public ::testing::WithParamInterface<const char*> {};

TEST_P(Cancelled, TheNextExportFromAnotherThreadCompletes) {
  setenv("KAMVIO_READ_TIMEOUT_MS", "8000", 1);
  Plug({"--fault", "silence:cmd=0x03,nth=1"});
  ASSERT_EQ(KamvioInitialize(node_.c_str()), 1);
  EXPECT_NE(usbtest::CancelASilentReadThenAskFromAnotherThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(Last, Cancelled, ::testing::Values("InALibusbRead"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
