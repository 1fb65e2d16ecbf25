// SPDX-License-Identifier: MIT
// The native POSIX device channel on each kind of descriptor it opens: a
// Unix-domain socket (which waits in the kernel with the read bound as its
// time-out) and a FIFO (non-blocking, polled only when nothing is waiting).
// The test holds the far end: what it sends is read in pieces, a read with
// nothing waiting waits for what comes later, a silent channel fails after
// the bound, purge drops what waits without blocking, and a packet larger
// than the channel holds goes out whole as the far end drains it. Scripts of
// sends, reads and purges check what a socket's read-ahead could get wrong;
// a FIFO, which reads nothing ahead, must give the same bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/host.h"

namespace {

using kamvio::host::Device;
using kamvio::host::NativeHost;
using Clock = std::chrono::steady_clock;

enum class Kind { kSocket, kFifo };

// The device under test and the far end the test holds.
class ChannelEnds : public ::testing::Test {
 protected:
  void Open(Kind kind) {
    char dirTemplate[] = "/tmp/kamvio-channel-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    path_ = dir_ + "/channel";
    ::setenv("KAMVIO_READ_TIMEOUT_MS", "1000", 1);
    if (kind == Kind::kSocket) {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path_.c_str());
      ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener_, 1), 0);
      device_ = NativeHost().openDevice(path_.c_str());
      peer_ = ::accept(listener_, nullptr, nullptr);
    } else {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
      device_ = NativeHost().openDevice(path_.c_str());
      peer_ = ::open(path_.c_str(), O_RDWR);
    }
    ::unsetenv("KAMVIO_READ_TIMEOUT_MS");
    ASSERT_NE(device_, nullptr);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (device_ != nullptr) NativeHost().closeDevice(device_);
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string dir_, path_;
  int listener_ = -1;
  int peer_ = -1;
  Device* device_ = nullptr;
};

class PosixChannel : public ChannelEnds, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { Open(GetParam()); }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST_P(PosixChannel, ReadsWhatWaitsInPiecesAndWaitsForWhatComesLater) {
  const std::vector<uint8_t> sent = Pattern(5000);
  Send(sent);
  std::vector<uint8_t> received(sent.size());
  size_t at = 0;
  while (at < sent.size()) {
    uint32_t got = 0;
    ASSERT_TRUE(NativeHost().read(device_, &received[at], 2048, &got));
    ASSERT_GT(got, 0u);
    ASSERT_LE(got, 2048u);
    at += got;
  }
  EXPECT_EQ(received, sent);

  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send({1, 2, 3});
  });
  uint8_t area[16];
  uint32_t got = 0;
  const bool ok = NativeHost().read(device_, area, sizeof area, &got);
  later.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(area[2], 3);
}

TEST_P(PosixChannel, ASilentChannelFailsAfterTheBound) {
  uint8_t area[12];
  uint32_t got = 99;
  const auto start = Clock::now();
  EXPECT_FALSE(NativeHost().read(device_, area, sizeof area, &got));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(NativeHost().lastError(), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_P(PosixChannel, PurgeDropsWhatWaitsWithoutBlocking) {
  const auto start = Clock::now();
  EXPECT_EQ(NativeHost().purge(device_), 1);  // nothing waiting: no wait for the bound
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  Send(Pattern(10000));
  EXPECT_EQ(NativeHost().purge(device_), 1);
  Send({42});
  uint8_t area[16];
  uint32_t got = 0;
  ASSERT_TRUE(NativeHost().read(device_, area, sizeof area, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(area[0], 42);
}

TEST_P(PosixChannel, APacketLargerThanTheChannelGoesOutWhole) {
  const std::vector<uint8_t> packet = Pattern(1 << 20);
  std::vector<uint8_t> drained;
  std::thread reader([&] {
    std::vector<uint8_t> piece(4096);
    while (drained.size() < packet.size()) {
      const ssize_t n = ::read(peer_, piece.data(), piece.size());
      if (n <= 0) break;
      drained.insert(drained.end(), piece.begin(), piece.begin() + n);
    }
  });
  EXPECT_TRUE(NativeHost().write(device_, packet.data(), static_cast<uint32_t>(packet.size())));
  reader.join();
  EXPECT_EQ(drained, packet);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PosixChannel, ::testing::Values(Kind::kSocket, Kind::kFifo),
                         [](const auto& info) { return info.param == Kind::kSocket ? "Socket" : "Fifo"; });

// What reading ahead could get wrong, as scripts against the far end. Every
// read must hand back the next bytes of what was sent (less what a purge
// dropped), never more than it asked for, and nothing past its area; `want`
// is the exact count where both kinds of channel must give it. The far end
// writes without blocking into a channel enlarged to hold every script.
struct Step {
  enum Op { kSend, kRead, kReadAll, kPurge, kHangUp, kEnd } op;
  uint32_t size = 0;  // bytes sent, asked for, or (kReadAll) gathered
  uint32_t want = 0;  // kRead: exact count (0: any); kReadAll: each read's ask
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

const Script kScripts[] = {
    {"OneReplyReadAsHeaderDescriptorAndPieces",
     {{Step::kSend, 12 + 12 + 5000}, {Step::kRead, 12, 12}, {Step::kRead, 12, 12}, {Step::kReadAll, 5000, 2048}}},
    {"PurgeDropsBufferedAndWaitingBytes",
     {{Step::kSend, 5000}, {Step::kRead, 12, 12}, {Step::kSend, 3000}, {Step::kPurge}, {Step::kSend, 7},
      {Step::kRead, 16, 7}}},
    {"ReadsOfTheBufferSizeAndMoreAreByteExact",
     {{Step::kSend, 150000}, {Step::kRead, 100000, 100000}, {Step::kRead, 65536, 50000}}},
    {"ALargeReadAfterASmallOneGetsTheRestInOrder",
     {{Step::kSend, 100}, {Step::kRead, 12, 12}, {Step::kSend, 150000}, {Step::kReadAll, 150088, 100000}}},
    {"SmallReadsAcrossTheBufferEdge", {{Step::kSend, 70000}, {Step::kReadAll, 70000, 12}}},
};

// Only a socket's far end can end the stream: we hold a FIFO open for
// writing too.
const Script kSocketScripts[] = {
    {"EndOfStreamComesAfterBufferedBytes",
     {{Step::kSend, 100}, {Step::kRead, 12, 12}, {Step::kHangUp}, {Step::kRead, 50, 50}, {Step::kRead, 100, 38},
      {Step::kEnd}}},
};

void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }
void PrintTo(Kind kind, std::ostream* out) { *out << (kind == Kind::kSocket ? "socket" : "FIFO"); }

class ReadAhead : public ChannelEnds, public ::testing::WithParamInterface<std::tuple<Kind, Script>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Open(std::get<0>(GetParam())));
    if (std::get<0>(GetParam()) == Kind::kSocket) {
      const int size = 1 << 20;
      ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    } else {
      ASSERT_GE(::fcntl(peer_, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    ASSERT_EQ(::fcntl(peer_, F_SETFL, ::fcntl(peer_, F_GETFL) | O_NONBLOCK), 0);
  }

  static uint8_t StreamByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11); }

  // One read of `ask` bytes, checked against what is due; returns the count.
  uint32_t ReadChecked(uint32_t ask) {
    constexpr size_t kGuard = 16;
    std::vector<uint8_t> area(ask + kGuard, 0xA5);
    uint32_t got = 0;
    EXPECT_TRUE(NativeHost().read(device_, area.data(), ask, &got));
    EXPECT_LE(got, ask);
    EXPECT_EQ(std::count(area.begin() + ask, area.end(), 0xA5), static_cast<long>(kGuard)) << "wrote past the area";
    if (got > due_.size()) {
      ADD_FAILURE() << "read " << got << " bytes, " << due_.size() << " due";
      return 0;
    }
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + got, due_.begin())) << "bytes out of order";
    due_.erase(due_.begin(), due_.begin() + got);
    return got;
  }

  std::vector<uint8_t> due_;  // sent, not yet read nor purged
  uint64_t sent_ = 0;
};

TEST_P(ReadAhead, HandsOutTheStreamExactly) {
  const Script& script = std::get<1>(GetParam());
  for (const Step& step : script.steps) {
    switch (step.op) {
      case Step::kSend: {
        std::vector<uint8_t> bytes(step.size);
        for (uint8_t& b : bytes) b = StreamByte(sent_++);
        ASSERT_NO_FATAL_FAILURE(Send(bytes));
        due_.insert(due_.end(), bytes.begin(), bytes.end());
        break;
      }
      case Step::kRead: {
        const uint32_t got = ReadChecked(step.size);
        if (step.want != 0) {
          EXPECT_EQ(got, step.want);
        }
        break;
      }
      case Step::kReadAll:
        for (uint32_t gathered = 0; gathered < step.size && !HasFailure();) {
          const uint32_t got = ReadChecked(std::min(step.want, step.size - gathered));
          ASSERT_GT(got, 0u);
          gathered += got;
        }
        break;
      case Step::kPurge:
        EXPECT_EQ(NativeHost().purge(device_), 1);
        due_.clear();
        break;
      case Step::kHangUp:
        ::close(peer_);
        peer_ = -1;
        break;
      case Step::kEnd: {
        uint8_t area[16];
        uint32_t got = 99;
        EXPECT_TRUE(NativeHost().read(device_, area, sizeof area, &got));
        EXPECT_EQ(got, 0u);
        break;
      }
    }
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_TRUE(due_.empty());
}

std::string ScriptName(const ::testing::TestParamInfo<std::tuple<Kind, Script>>& info) {
  return std::string(std::get<0>(info.param) == Kind::kSocket ? "Socket_" : "Fifo_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ReadAhead,
                         ::testing::Combine(::testing::Values(Kind::kSocket, Kind::kFifo),
                                            ::testing::ValuesIn(kScripts)),
                         ScriptName);
INSTANTIATE_TEST_SUITE_P(SocketScripts, ReadAhead,
                         ::testing::Combine(::testing::Values(Kind::kSocket), ::testing::ValuesIn(kSocketScripts)),
                         ScriptName);

// A socket whose far end has gone: a read delivers the end of stream (0
// bytes, success), a write fails and never raises SIGPIPE.
TEST(PosixChannelEnd, AHungUpSocketReadsZeroAndFailsWrites) {
  char dirTemplate[] = "/tmp/kamvio-channel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string path = std::string(dirTemplate) + "/channel";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  Device* device = NativeHost().openDevice(path.c_str());
  ASSERT_NE(device, nullptr);
  ::close(::accept(listener, nullptr, nullptr));

  uint8_t area[12];
  uint32_t got = 99;
  EXPECT_TRUE(NativeHost().read(device, area, sizeof area, &got));
  EXPECT_EQ(got, 0u);
  const std::vector<uint8_t> packet = Pattern(12);
  EXPECT_FALSE(NativeHost().write(device, packet.data(), 12));

  NativeHost().closeDevice(device);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dirTemplate);
}

}  // namespace
