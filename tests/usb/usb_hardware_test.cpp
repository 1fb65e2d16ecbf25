// SPDX-License-Identifier: MIT
// An opt-in run against a real camera: KAMVIO_TEST_DEVICE=usb:... runs the
// read-only cases (open, status, block limit, listing, a download read twice
// alike); KAMVIO_TEST_DESTRUCTIVE=1 adds an upload, its download and its
// erase. Without KAMVIO_TEST_DEVICE every case is skipped, so ctest may
// always list it.
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QxKamvio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case opens the camera anew in SetUp and closes it in TearDown. gtest runs TearDown even
// after a skip or a failed assertion in SetUp, so KamvioExit is also called with no camera open.
class RealCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* device = std::getenv("KAMVIO_TEST_DEVICE");
    if (device == nullptr || *device == '\0') GTEST_SKIP() << "set KAMVIO_TEST_DEVICE=usb:... to run on hardware";
    // Named objects of our own, so other tests running at once never meet them.
    static const std::string runtime = [] {
      // mkdtemp fills in the X's in place. The static runs this once per process, so the cases
      // share one folder, and a failure leaves an empty string that stops each case at the
      // assertion below.
      std::string pattern = "/tmp/kamvio-hw-XXXXXX";
      return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    ASSERT_FALSE(runtime.empty());
    setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(KamvioInitialize(device), 1) << device;
    ASSERT_NE(KamvioIsKamvioConnected(), 0);
  }
  void TearDown() override { KamvioExit(); }

  static std::vector<std::string> Files() {
    std::vector<char> buffer(1 << 20, 0);
    int count = 0;
    KamvioGetImageList(&count, buffer.data(), static_cast<int>(buffer.size()));
    std::vector<std::string> files;
    // The names lie back to back, each ended by a NUL, and an empty name ends the list. The step
    // runs after the body, so back() is the name just added: "A\B" at 0 moves on to 4.
    for (size_t at = 0; at < buffer.size() && buffer[at] != '\0'; at += files.back().size() + 1) {
      files.emplace_back(&buffer[at]);
    }
    return files;
  }
  // Splits "FOLDER\NAME" and downloads it whole.
  static bool Download(const std::string& file, Bytes* out) {
    const size_t slash = file.rfind('\\');
    if (slash == std::string::npos) return false;
    const std::string name = file.substr(slash + 1);
    std::string folder = file.substr(0, slash);
    int size = 0;
    // With no buffer this call only gives the size; the second one fills a buffer of that size and
    // must report the same size again.
    if (KamvioGetImage(0, folder.data(), name.c_str(), nullptr, &size, nullptr, nullptr, nullptr) != 1) return false;
    out->assign(static_cast<size_t>(size), 0);
    // The library gets the folder as a writable buffer, so it is built afresh for the second call.
    folder = file.substr(0, slash);
    return KamvioGetImage(0, folder.data(), name.c_str(), out->data(), &size, nullptr, nullptr, nullptr) == 1 &&
           static_cast<size_t>(size) == out->size();
  }
};

TEST_F(RealCamera, AnswersAndGivesItsBlockLimit) {
  uint32_t mhbs = 0;
  EXPECT_NE(KamvioGetProperty("mhbs", 0, &mhbs), 0);
  EXPECT_GT(mhbs, 80u);
}

TEST_F(RealCamera, ADownloadReadsTheSameBytesTwice) {
  const std::vector<std::string> files = Files();
  if (files.empty()) GTEST_SKIP() << "the camera holds no file";
  Bytes first, second;
  ASSERT_TRUE(Download(files.front(), &first)) << files.front();
  ASSERT_TRUE(Download(files.front(), &second));
  // Compared as a bool, so a mismatch does not print file contents.
  EXPECT_TRUE(first == second);
}

TEST_F(RealCamera, AnUploadComesBackByteExactAndIsErased) {
  const char* destructive = std::getenv("KAMVIO_TEST_DESTRUCTIVE");
  if (destructive == nullptr || std::string(destructive) != "1") GTEST_SKIP() << "set KAMVIO_TEST_DESTRUCTIVE=1";
  const std::vector<std::string> files = Files();
  if (files.empty()) GTEST_SKIP() << "no folder to upload into";
  // The upload goes beside the first listed file, into a folder known to exist.
  const std::string folder = files.front().substr(0, files.front().rfind('\\'));
  Bytes data(100000);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(8);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  std::string path = folder, name = "KVTEST.BIN";
  ASSERT_EQ(KamvioStoreFile(path.data(), name.data(), data.data(), static_cast<int>(data.size()), nullptr), 1);
  Bytes back;
  // Not an ASSERT: a failed download must still reach the erase below.
  EXPECT_TRUE(Download(folder + "\\KVTEST.BIN", &back));
  EXPECT_TRUE(back == data);
  path = folder;
  // Success is 0 here, but 1 for KamvioStoreFile.
  EXPECT_EQ(KamvioEraseFile(path.data(), "KVTEST.BIN"), 0);
}

}  // namespace
