// SPDX-License-Identifier: MIT
// A named pipe cannot be purged by PurgeComm, so the host drains what is
// waiting when an exchange takes the lock; otherwise a reply that an exchange
// left behind would be read by the next one as its own. Each row runs one
// export (successful, refused by the camera, or under a camera fault)
// against the virtual camera on a pipe, then checks that later exchanges
// still get their own replies. The last rows leave bytes behind on purpose:
// a reply header cut below 12 bytes, and a reply after the read bound; the
// row then waits until the rest has arrived.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "tests/e2e/fixture.h"

namespace {

namespace fs = std::filesystem;

const char kFolder[] = "DCIM\\100KAMVI";

struct StepCase {
  const char* name;
  std::vector<std::string> faults;
  std::function<void()> action;
  int readBoundMs = 0;  // KAMVIO_READ_TIMEOUT_MS for the row, 0 = default
  int settleMs = 0;     // wait after the action, for what it left to arrive
};

void ReadMhbs() {
  uint32_t mhbs = 0;
  KamvioGetProperty("mhbs", 0, &mhbs);
}

void GetInfo(const char* name) {
  std::string path = kFolder;
  int h = 0, w = 0, row = 0, bpp = 0, pn = 0;
  KamvioGetImageInfo(path.data(), name, &h, &w, &row, &bpp, &pn);
}

void Download(int dataType, int capacity) {
  std::string path = kFolder;
  std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 1);
  int size = capacity;
  int h = 0, w = 0;
  KamvioGetImage(dataType, path.data(), "IMG_0001.JPG", buffer.data(), &size, &h, &w, nullptr);
}

void Store(size_t size) {
  std::string path = kFolder, name = "STEP.BIN";
  std::vector<uint8_t> data(size, 0x3C);
  KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(size), nullptr);
}

class InStep : public ::testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    card_ = e2e::MakeTempDir();
    const fs::path folder = fs::path(card_) / "DCIM" / "100KAMVI";
    fs::create_directories(folder);
    const e2e::Bytes jpeg = e2e::MakeJpeg(320, 240, [](int x, int y, uint8_t rgb[3]) {
      rgb[0] = static_cast<uint8_t>(x * 7);
      rgb[1] = static_cast<uint8_t>(y * 5);
      rgb[2] = static_cast<uint8_t>(x ^ y);
    });
    std::ofstream(folder / "IMG_0001.JPG", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  void TearDown() override {
    KamvioExit();
    if (camera_) camera_->Stop();
    SetEnvironmentVariableA("KAMVIO_READ_TIMEOUT_MS", nullptr);
  }
  std::string card_;
  std::unique_ptr<e2e::VirtualCamera> camera_;
};

TEST_P(InStep, LaterExchangesGetTheirOwnReplies) {
  const StepCase& c = GetParam();
  e2e::CameraSetup setup;
  setup.faults = c.faults;
  camera_ = e2e::StartCamera(card_, setup);
  if (c.readBoundMs > 0) SetEnvironmentVariableA("KAMVIO_READ_TIMEOUT_MS", std::to_string(c.readBoundMs).c_str());
  ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);
  EXPECT_EQ(KamvioFlushBuffers(), ERROR_NOT_SUPPORTED);  // PurgeComm's failure is still reported

  c.action();
  if (c.settleMs > 0) Sleep(static_cast<DWORD>(c.settleMs));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    uint32_t mhbs = 0;
    EXPECT_NE(KamvioGetProperty("mhbs", 0, &mhbs), 0);
    EXPECT_EQ(mhbs, 4096u);
    std::string path = kFolder;
    int h = 0, w = 0, row = 0, bpp = 0, pn = 0;
    EXPECT_EQ(KamvioGetImageInfo(path.data(), "IMG_0001.JPG", &h, &w, &row, &bpp, &pn), 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(pn, 1);
  }
}

const uint32_t kSame = 4096;

INSTANTIATE_TEST_SUITE_P(
    Table, InStep,
    ::testing::Values(
        StepCase{"Status", {}, [] { KamvioIsKamvioConnected(); }},
        StepCase{"ListingIntoATinyBuffer", {}, [] { int n = 0; char b[8]; KamvioGetImageList(&n, b, sizeof b); }},
        StepCase{"ListingOfAMissingFolder", {}, [] { int n = 0; char b[64]; std::string f = "NOPE"; KamvioGetFileList(f.data(), &n, b, sizeof b); }},
        StepCase{"TagOfAMissingFile", {}, [] { GetInfo("MISSING.JPG"); }},
        StepCase{"Timestamp", {}, [] { std::string p = kFolder; short t[7]; KamvioGetFileTimestamp(p.data(), "IMG_0001.JPG", &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6]); }},
        StepCase{"DownloadIntoASmallBuffer", {}, [] { Download(0, 100); }},
        StepCase{"Thumbnail", {}, [] { Download(1, 56 * 40 * 3); }},
        StepCase{"ThumbnailInfoAndFileSize", {}, [] { std::string p = kFolder, n = "img_0001.jpg"; int h, w, s; KamvioGetThumbnailInfo(p.data(), n.data(), &h, &w); p = kFolder; KamvioGetFileSize(p.data(), n.data(), &s); }},
        StepCase{"StoreAndErase", {}, [] { Store(9000); std::string p = kFolder; KamvioEraseFile(p.data(), "STEP.BIN"); }},
        StepCase{"EraseOfAMissingFile", {}, [] { std::string p = kFolder; KamvioEraseFile(p.data(), "NOT_THERE.JPG"); }},
        StepCase{"RefusedUploadBlock", {"refuse:nth=2,code=0x2013"}, [] { Store(20000); }},
        StepCase{"SetProperty", {}, [] { KamvioSetProperty("mhbs", 0, &kSame, 0); }},
        StepCase{"UnknownProperties", {}, [] { uint32_t v = 1; KamvioSetProperty("zzzz", 0, &v, 0); KamvioGetProperty("zzzz", 0, &v); }},
        StepCase{"CountsAndCapture", {}, [] { unsigned a, b; KamvioPicturesTaken(&a, &b); KamvioTakePictureSeq(); }},
        StepCase{"PassThroughAndTest", {}, [] { KamvioPassThrough(); KamvioTest(); }},
        StepCase{"ResultCodeMidDownload", {"result:cmd=0x42,nth=2,code=5"}, [] { Download(0, 1 << 20); }},
        StepCase{"RepliesInPieces", {"pieces:size=700,ms=1,nth=1"}, [] { Download(0, 1 << 20); }},
        StepCase{"HeaderCutBelowTwelveBytes", {"pieces:cmd=0x11,size=5,ms=40,nth=1"}, ReadMhbs, 0, 400},
        StepCase{"ReplyAfterTheReadBound", {"delay:cmd=0x11,ms=900,nth=1"}, ReadMhbs, 300, 1200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
