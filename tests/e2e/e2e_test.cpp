// SPDX-License-Identifier: MIT
// End-to-end: the public exports against the virtual camera over a real
// device channel. Every scenario here runs on each host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utime.h>

#include "QxKamvio.h"
#include "session/trace_lines.h"
#include "tests/e2e/fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;

const char kFolder[] = "DCIM\\100KAMVI";

void WriteHostFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SetLocalModificationTime(const fs::path& path, int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  struct utimbuf times;
  times.actime = times.modtime = std::mktime(&tm);
  ASSERT_EQ(utime(path.string().c_str(), &times), 0);
}

// Strings of a listing buffer, as many as the count says and the buffer holds.
std::vector<std::string> Strings(const std::vector<char>& buffer, int count) {
  std::vector<std::string> out;
  size_t offset = 0;
  for (int i = 0; i < count && offset < buffer.size(); ++i) {
    const std::string s(buffer.data() + offset);
    out.push_back(s);
    offset += s.size() + 1;
  }
  return out;
}

std::vector<std::string> ImageList() {
  std::vector<char> buffer(64 * 1024, 0);
  int count = -1;
  KamvioGetImageList(&count, buffer.data(), static_cast<int>(buffer.size()));
  return Strings(buffer, count);
}

std::vector<std::string> FileList(std::string folder) {
  std::vector<char> buffer(16 * 1024, 0);
  int count = -1;
  KamvioGetFileList(folder.data(), &count, buffer.data(), static_cast<int>(buffer.size()));
  return Strings(buffer, count);
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Downloads a whole file: the first call learns the size, the second reads it.
bool Download(const std::string& folder, const std::string& name, Bytes* out) {
  std::string path = folder;
  int size = 0;
  if (KamvioGetImage(0, path.data(), name.c_str(), nullptr, &size, nullptr, nullptr, nullptr) != 1) return false;
  out->assign(static_cast<size_t>(size), 0);
  path = folder;
  int capacity = size;
  return KamvioGetImage(0, path.data(), name.c_str(), out->data(), &capacity, nullptr, nullptr, nullptr) == 1 &&
         capacity == size;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = e2e::MakeTempDir();
    const fs::path folder = fs::path(card_) / "DCIM" / "100KAMVI";
    WriteHostFile(folder / "IMG_0001.JPG", e2e::MakeJpeg(320, 240, [](int x, int y, uint8_t rgb[3]) {
                    rgb[0] = static_cast<uint8_t>(x);
                    rgb[1] = static_cast<uint8_t>(y);
                    rgb[2] = 128;
                  }));
    WriteHostFile(folder / "IMG_0002.JPG", e2e::MakeJpeg(64, 48, [](int, int, uint8_t rgb[3]) {
                    rgb[0] = rgb[1] = rgb[2] = 200;
                  }));
    SetLocalModificationTime(folder / "IMG_0001.JPG", 2021, 6, 15, 10, 20, 30);
  }
  void TearDown() override {
    KamvioExit();
    if (camera_) camera_->Stop();
  }
  void Start(const e2e::CameraSetup& setup = {}) {
    camera_ = e2e::StartCamera(card_, setup);
    e2e::BeginTraceCapture();
    ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);
  }
  std::string card_;
  std::unique_ptr<e2e::VirtualCamera> camera_;
};

TEST_F(EndToEnd, SessionTraceLines) {
  Start();
  std::vector<std::string> lines = e2e::TakeTraces();
  auto opened = std::find(lines.begin(), lines.end(), kamvio::trace_line::kInitializing);
  ASSERT_NE(opened, lines.end());
  EXPECT_EQ(std::vector<std::string>(opened, lines.end()),
            (std::vector<std::string>{kamvio::trace_line::kInitializing, camera_->DevicePath(),
                                      kamvio::trace_line::kOpened}));
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);
  KamvioExit();
  KamvioExit();
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(e2e::TakeTraces(),
            (std::vector<std::string>{kamvio::trace_line::kConnected, kamvio::trace_line::kAlreadyInitialized,
                                      kamvio::trace_line::kOpened, kamvio::trace_line::kClosing,
                                      kamvio::trace_line::kExitWithoutHandle,
                                      kamvio::trace_line::kConnectedWithoutHandle}));
  // The stored path opens the camera again.
  EXPECT_EQ(KamvioInitialize(nullptr), 1);
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
}

TEST_F(EndToEnd, ListingsShowTheCard) {
  Start();
  EXPECT_EQ(ImageList(), (std::vector<std::string>{"DCIM\\100KAMVI\\IMG_0001.JPG", "DCIM\\100KAMVI\\IMG_0002.JPG"}));
  EXPECT_EQ(FileList("DCIM"), std::vector<std::string>{"DCIM\\100KAMVI"});
  EXPECT_EQ(FileList(kFolder),
            (std::vector<std::string>{"DCIM\\100KAMVI\\IMG_0001.JPG", "DCIM\\100KAMVI\\IMG_0002.JPG"}));
  EXPECT_EQ(FileList("NOPE"), std::vector<std::string>{});
}

TEST_F(EndToEnd, TagsComeFromTheImages) {
  Start();
  std::string path = kFolder;
  int h = 0, w = 0, row = 0, bpp = 0, pn = 0;
  EXPECT_EQ(KamvioGetImageInfo(path.data(), "IMG_0001.JPG", &h, &w, &row, &bpp, &pn), 1);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(row, 960);
  EXPECT_EQ(bpp, 3);
  EXPECT_EQ(pn, 1);
  EXPECT_EQ(path, "DCIM/100KAMVI");
  path = kFolder;
  short t[7] = {};
  EXPECT_EQ(KamvioGetFileTimestamp(path.data(), "IMG_0001.JPG", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]), 1);
  EXPECT_EQ(std::vector<short>(t, t + 7), (std::vector<short>{2021, 6, 15, 10, 20, 30, 2}));
  path = kFolder;
  EXPECT_EQ(KamvioGetImageInfo(path.data(), "MISSING.JPG", &h, &w, &row, &bpp, &pn), 0);
  EXPECT_NE(KamvioGetLastError(), 0);
}

TEST_F(EndToEnd, CaptureAddsAPictureThatTheNextListingShows) {
  Start();
  unsigned first = 0, second = 0;
  const int returned = KamvioPicturesTaken(&first, &second);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(returned, static_cast<int>(second));
  EXPECT_EQ(KamvioTakePictureSeq(), 1);
  EXPECT_EQ(ImageList().back(), "DCIM\\100KAMVI\\IMG_0003.JPG");
  KamvioPicturesTaken(&first, &second);
  EXPECT_EQ(first, 3u);
  std::string path = kFolder;
  int h = 0, w = 0, row = 0, bpp = 0, pn = 0;
  EXPECT_EQ(KamvioGetImageInfo(path.data(), "IMG_0003.JPG", &h, &w, &row, &bpp, &pn), 1);
  EXPECT_EQ(pn, 3);
}

TEST_F(EndToEnd, PropertiesReadAndWrite) {
  Start();
  uint32_t mhbs = 0;
  EXPECT_NE(KamvioGetProperty("mhbs", 0, &mhbs), 0);
  EXPECT_EQ(mhbs, 4096u);
  const uint32_t bigger = 8192;
  EXPECT_EQ(KamvioSetProperty("mhbs", 0, &bigger, 0), 1);
  EXPECT_NE(KamvioGetProperty("mhbs", 0, &mhbs), 0);
  EXPECT_EQ(mhbs, 8192u);
  char text[4096] = {};
  EXPECT_NE(KamvioGetProperty("scpn", 1, text), 0);
  EXPECT_GT(std::strlen(text), 0u);
  uint32_t untouched = 77;
  EXPECT_EQ(KamvioGetProperty("zzzz", 0, &untouched), 0);
  EXPECT_EQ(untouched, 77u);
  EXPECT_NE(KamvioGetLastError(), 0);
  EXPECT_EQ(KamvioSetProperty("zzzz", 0, &bigger, 0), 0);
  EXPECT_NE(KamvioPassThrough(), 0);
}

TEST_F(EndToEnd, UploadDownloadEraseRoundTrip) {
  Start();
  // Around the one-packet boundary of "mhbs" 4096 (4016 data bytes), and a
  // file of several megabytes.
  const size_t sizes[] = {1, 4096 - 81, 4096 - 80, 4096 - 79, 3 * 1024 * 1024 + 17};
  int i = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = RandomBytes(size, static_cast<uint32_t>(size));
    std::string path = kFolder;
    std::string name = "up_" + std::to_string(i++) + ".bin";
    EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(size), nullptr), 1);
    EXPECT_EQ(name, "UP_" + std::to_string(i - 1) + ".BIN");
    Bytes back;
    ASSERT_TRUE(Download(kFolder, name, &back));
    EXPECT_TRUE(back == data);
    path = kFolder;
    int reported = 0;
    EXPECT_EQ(KamvioGetFileSize(path.data(), name.data(), &reported), 1);
    EXPECT_EQ(reported, static_cast<int>(size));
    path = kFolder;
    EXPECT_EQ(KamvioEraseFile(path.data(), name.c_str()), 0);
    for (const auto& listed : ImageList()) EXPECT_EQ(listed.find(name), std::string::npos);
  }
  // An empty file sends no block at all: the store succeeds, and the camera,
  // which never heard of it, lists nothing.
  std::string path = kFolder, name = "EMPTY.BIN";
  EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), "", 0, nullptr), 1);
  EXPECT_EQ(ImageList().size(), 2u);
  path = kFolder;
  EXPECT_NE(KamvioEraseFile(path.data(), "NOT_THERE.JPG"), 0);
}

TEST_F(EndToEnd, ThumbnailsConvertToPixelsThatLookRight) {
  const fs::path jpeg = fs::path(card_) / "DCIM" / "100KAMVI" / "HALVES.JPG";
  WriteHostFile(jpeg, e2e::MakeJpeg(320, 240, [](int x, int, uint8_t rgb[3]) {
                  rgb[0] = x < 160 ? 230 : 20;   // left half red,
                  rgb[1] = 30;
                  rgb[2] = x < 160 ? 20 : 230;   // right half blue
                }));
  Start();
  std::string path = kFolder, name = "halves.jpg";
  int h = 0, w = 0;
  EXPECT_EQ(KamvioGetThumbnailInfo(path.data(), name.data(), &h, &w), 1);
  EXPECT_EQ(w, 54);
  EXPECT_EQ(h, 40);
  std::vector<uint8_t> pixels(56 * 40 * 3 + 64, 0xEE);
  int size = 56 * 40 * 3;
  path = kFolder;
  EXPECT_EQ(KamvioGetImage(1, path.data(), "HALVES.JPG", pixels.data(), &size, &h, &w, nullptr), 1);
  EXPECT_EQ(size, 56 * 40 * 3);
  EXPECT_EQ(w, 56);
  auto at = [&](int x, int y) { return &pixels[static_cast<size_t>(3 * (56 * y + x))]; };
  EXPECT_GT(at(5, 20)[2], 180);  // red, stored blue-green-red
  EXPECT_LT(at(5, 20)[0], 80);
  EXPECT_GT(at(48, 20)[0], 180);  // blue
  EXPECT_LT(at(48, 20)[2], 80);
  EXPECT_EQ(at(54, 7)[0] & at(55, 7)[2], 0xFF);  // the widening is white
  for (size_t i = 56 * 40 * 3; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], 0xEE);
  e2e::SaveArtefact("halves-thumbnail.png", pixels.data(), 56, 40);
}

struct FaultCase {
  const char* name;
  std::vector<std::string> faults;
  int expectDownload;
  int expectLastError;  // kUnchanged: no camera code was read
};

constexpr int kUnchanged = 0x7FFFFFFF;

class Faults : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, DownloadOutcome) {
  const FaultCase& c = GetParam();
  e2e::CameraSetup setup;
  setup.faults = c.faults;
  Start(setup);
  const int before = KamvioGetLastError();  // kept from earlier tests of this process
  std::string path = kFolder;
  Bytes buffer(1 << 20);
  int size = static_cast<int>(buffer.size());
  EXPECT_EQ(KamvioGetImage(0, path.data(), "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, nullptr),
            c.expectDownload);
  EXPECT_EQ(KamvioGetLastError(), c.expectLastError == kUnchanged ? before : c.expectLastError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(FaultCase{"RepliesInSmallPieces", {"pieces:size=700,ms=1,every"}, 1, kUnchanged},
                      FaultCase{"AShortBlock", {"short:nth=1,less=1000"}, 1, kUnchanged},
                      // A block that brings no data at all ends the transfer.
                      FaultCase{"ShortBlocksDownToNothing", {"short:less=3000,every"}, 0, kUnchanged},
                      FaultCase{"ResultCodeOnTheSecondBlock", {"result:cmd=0x42,nth=2,code=5"}, 0, 5},
                      FaultCase{"DroppedMidFile", {"drop:cmd=0x42,nth=2,after=100"}, 0, kUnchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ASilentCameraReleasesTheLockAfterTheReadBound) {
  e2e::SetReadTimeoutMs(300);
  e2e::CameraSetup setup;
  setup.faults = {"silence:cmd=0x03,nth=1"};
  Start(setup);
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  // The lock is free and the channel usable again.
  EXPECT_NE(KamvioIsKamvioConnected(), 0);
  e2e::SetReadTimeoutMs(10000);
}

#ifndef _WIN32
// A reply that comes after the read bound gave up on it is not read as the
// answer to the next request: the next three exchanges, started at once,
// each get their own.
TEST_F(EndToEnd, ALateReplyIsNotTakenForTheNextExchanges) {
  e2e::SetReadTimeoutMs(300);
  e2e::CameraSetup setup;
  setup.faults = {"delay:cmd=0x11,nth=4,ms=450"};  // the fourth GetProperty
  Start(setup);
  const char* names[3] = {"btlv", "mhbs", "iqlt"};
  uint32_t want[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_NE(KamvioGetProperty(names[i], 0, &want[i]), 0);
  ASSERT_TRUE(want[0] != want[1] && want[1] != want[2] && want[0] != want[2]);
  // Asked last of the three, so that its reply read by the next exchange
  // (the first of them) would show.
  uint32_t late = 0;
  EXPECT_EQ(KamvioGetProperty(names[2], 0, &late), 0);
  for (int i = 0; i < 3; ++i) {
    uint32_t got = 0;
    EXPECT_NE(KamvioGetProperty(names[i], 0, &got), 0) << names[i];
    EXPECT_EQ(got, want[i]) << names[i] << " got another exchange's reply";
  }
  e2e::SetReadTimeoutMs(10000);
}
#endif

TEST_F(EndToEnd, ARefusedUploadBlockIsReportedAndNothingIsListed) {
  e2e::CameraSetup setup;
  setup.faults = {"refuse:nth=2,code=0x2013"};
  Start(setup);
  const Bytes data = RandomBytes(20000, 1);
  std::string path = kFolder, name = "REFUSED.BIN";
  EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(data.size()), nullptr), 0x2013);
  for (const auto& listed : ImageList()) EXPECT_EQ(listed.find("REFUSED"), std::string::npos);
}

std::atomic<int> g_nestedOk{0};
void NestedProgress(int) {
  uint32_t mhbs = 0;
  if (KamvioGetProperty("mhbs", 0, &mhbs) != 0 && mhbs == 4096) ++g_nestedOk;
}

TEST_F(EndToEnd, AProgressCallbackMayCallTheLibrary) {
  Start();
  g_nestedOk = 0;
  std::string path = kFolder;
  Bytes buffer(1 << 20);
  int size = static_cast<int>(buffer.size());
  EXPECT_EQ(KamvioGetImage(0, path.data(), "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, NestedProgress), 1);
  EXPECT_GT(g_nestedOk.load(), 0);
}

TEST_F(EndToEnd, ThreadsShareTheCameraWithoutMixingExchanges) {
  Start();
  Bytes expected;
  ASSERT_TRUE(Download(kFolder, "IMG_0001.JPG", &expected));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Bytes got;
        if (Download(kFolder, "IMG_0001.JPG", &got) && got == expected && ImageList().size() == 2) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

// KamvioFlushBuffers takes no camera lock, so it can run while another
// thread closes the device and opens it again: it must never use a device
// that is being closed (a sanitizer build sees the use after free).
TEST_F(EndToEnd, FlushWhileAnotherThreadClosesAndReopens) {
  Start();
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop) KamvioFlushBuffers();
  });
  int reopened = 0;
  for (int i = 0; i < 50; ++i) {
    KamvioExit();
    reopened += KamvioInitialize(camera_->DevicePath().c_str());
  }
  stop = true;
  flusher.join();
  EXPECT_EQ(reopened, 50);
  EXPECT_EQ(ImageList().size(), 2u);
}

}  // namespace

namespace {

// Fault sweep: the n-th request of a transfer meets a fault, for n = 1, 2, ...
// past the last request. Whatever happens, the call returns, a failure never
// leaves a file, the lock is free afterwards, and the card never holds a
// partial upload. An accepted upload block gets no answer of its own, so a
// camera that swallows a block, or hangs up after the last block went out,
// cannot be told from one that stored the file: only where the fault shows
// on the channel must a reported success mean the file is there.
struct SweepCase {
  const char* name;
  const char* fault;  // "%u" takes n
  bool visible;       // the library can see that the fault happened
};

class FaultSweep : public EndToEnd, public ::testing::WithParamInterface<SweepCase> {
 protected:
  void StartWithFault(unsigned n) {
    char fault[96];
    std::snprintf(fault, sizeof fault, GetParam().fault, n);
    e2e::CameraSetup setup;
    setup.faults = {fault};
    camera_ = e2e::StartCamera(card_, setup);
    ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1) << fault;
  }
  // A new link to a camera without faults answers: nothing was left locked.
  void ExpectUsableAfterwards() {
    KamvioExit();
    camera_->Stop();
    camera_ = e2e::StartCamera(card_, {});
    ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);
    EXPECT_NE(KamvioIsKamvioConnected(), 0);
    KamvioExit();
    camera_->Stop();
  }
  static constexpr unsigned kRequests = 10;  // more than any transfer below makes
};

TEST_P(FaultSweep, UploadIsWholeOrAbsent) {
  e2e::SetReadTimeoutMs(200);
  const Bytes data = RandomBytes(10000, 7);
  const fs::path folder = fs::path(card_) / "DCIM" / "100KAMVI";
  for (unsigned n = 1; n <= kRequests; ++n) {
    SCOPED_TRACE(n);
    StartWithFault(n);
    std::string path = kFolder, name = "SWEEP.BIN";
    const int result = KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(data.size()), nullptr);
    KamvioExit();
    camera_->Stop();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    const bool stored = std::find(names.begin(), names.end(), "SWEEP.BIN") != names.end();
    if (result == 1 && GetParam().visible) {
      EXPECT_TRUE(stored) << "an upload reported as done is on the card";
    }
    if (result != 1) {
      EXPECT_FALSE(stored) << "a failed upload left a file";
    }
    if (stored) {
      std::ifstream in(folder / "SWEEP.BIN", std::ios::binary);
      EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == data);
    }
    for (const auto& listed : names) EXPECT_NE(listed[0], '.') << "temporary file left: " << listed;
    fs::remove(folder / "SWEEP.BIN");
    ExpectUsableAfterwards();
  }
  e2e::SetReadTimeoutMs(10000);
}

TEST_P(FaultSweep, DownloadIsWholeOrReportedFailed) {
  e2e::SetReadTimeoutMs(200);
  Bytes expected;
  camera_ = e2e::StartCamera(card_, {});
  ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);
  ASSERT_TRUE(Download(kFolder, "IMG_0001.JPG", &expected));
  KamvioExit();
  camera_->Stop();
  for (unsigned n = 1; n <= kRequests; ++n) {
    SCOPED_TRACE(n);
    StartWithFault(n);
    Bytes buffer(expected.size() + 64, 0xEE);
    int size = static_cast<int>(expected.size());
    std::string path = kFolder;
    const int result =
        KamvioGetImage(0, path.data(), "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, nullptr);
    if (result == 1) {
      EXPECT_EQ(size, static_cast<int>(expected.size()));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }
    for (size_t i = expected.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
    KamvioExit();
    camera_->Stop();
    ExpectUsableAfterwards();
  }
  e2e::SetReadTimeoutMs(10000);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultSweep,
                         ::testing::Values(SweepCase{"DropInsteadOfReplying", "drop:nth=%u,after=0", true},
                                           SweepCase{"DropInsideAHeader", "drop:nth=%u,after=5", false},
                                           SweepCase{"ResultCode", "result:nth=%u,code=0x2001", true},
                                           SweepCase{"Silence", "silence:nth=%u", false},
                                           SweepCase{"Delay", "delay:nth=%u,ms=20", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
