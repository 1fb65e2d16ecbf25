// SPDX-License-Identifier: MIT
// A thread that ends inside an export, by pthread_cancel or by pthread_exit
// from a progress callback: glibc unwinds it with an exception the export
// must let through. The process lives on, and the camera lock and the
// channel are free for the next caller. POSIX only.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"
#include "tests/e2e/fixture.h"

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_inside{false};
void* const kReturned = reinterpret_cast<void*>(1);  // the export came back

std::atomic<bool> g_exportEnded{false};

// A cancel is deferred while the export runs: the export ends on its own
// (the silent read's bound), and the cancel acts at the next cancellation
// point after it.
void* ProbeSilentCamera(void*) {
  g_inside = true;
  KamvioIsKamvioConnected();
  g_exportEnded = true;
  pthread_testcancel();
  return kReturned;
}

void KAMVIO_CALL ExitThread(int) { pthread_exit(nullptr); }

void* DownloadThenExitFromTheCallback(void*) {
  g_inside = true;
  std::string path = "DCIM\\100KAMVI";
  std::vector<char> buffer(1 << 20);
  int size = static_cast<int>(buffer.size());
  KamvioGetImage(0, path.data(), "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, ExitThread);
  return kReturned;
}

struct UnwindCase {
  const char* name;
  std::vector<std::string> faults;
  void* (*thread)(void*);
  bool cancel;        // the test cancels the thread once it is inside
  void* threadResult;  // what pthread_join reports
};

class ForcedUnwind : public ::testing::TestWithParam<UnwindCase> {
 protected:
  void TearDown() override {
    KamvioExit();
    if (camera_) camera_->Stop();
    e2e::SetReadTimeoutMs(10000);
  }
  std::unique_ptr<e2e::VirtualCamera> camera_;
};

TEST_P(ForcedUnwind, ThreadEndsTheProcessLivesAndTheCameraIsFree) {
#if defined(__SANITIZE_ADDRESS__)
  // glibc's unwind starts in frames AddressSanitizer does not see, so their
  // poison is still on the stack when the first of ours asks ASan to clear
  // it, and ASan then reports its own sigaltstack call there.
  GTEST_SKIP() << "AddressSanitizer reports its own stack clearing during a forced unwind";
#endif
  const UnwindCase& c = GetParam();
  const std::string card = e2e::MakeTempDir();
  const fs::path folder = fs::path(card) / "DCIM" / "100KAMVI";
  fs::create_directories(folder);
  const e2e::Bytes jpeg = e2e::MakeJpeg(320, 240, [](int x, int y, uint8_t rgb[3]) {
    rgb[0] = static_cast<uint8_t>(x);
    rgb[1] = static_cast<uint8_t>(y);
    rgb[2] = 7;
  });
  std::ofstream(folder / "IMG_0001.JPG", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  // The silent read ends within this bound; the next exchange then waits
  // for that request's reply at most as long, well within the alarm below.
  e2e::SetReadTimeoutMs(1500);
  e2e::CameraSetup setup;
  setup.faults = c.faults;
  camera_ = e2e::StartCamera(card, setup);
  ASSERT_EQ(KamvioInitialize(camera_->DevicePath().c_str()), 1);

  g_inside = false;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, c.thread, nullptr), 0);
  if (c.cancel) {
    while (!g_inside) std::this_thread::yield();
    // Time to write the request and wait for the reply that never comes;
    // a cancel that lands earlier still ends the thread inside the export.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(pthread_cancel(thread), 0);
  }
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, c.threadResult);
  if (c.cancel) {
    EXPECT_TRUE(g_exportEnded) << "the cancel ended the thread inside the export";
  }

  // This thread takes the camera: a lock left held by the ended thread would
  // keep it waiting, so the alarm ends the process instead.
  alarm(30);
  EXPECT_EQ(KamvioIsKamvioConnected(), 1);
  std::string path = "DCIM\\100KAMVI";
  std::vector<char> buffer(1 << 20);
  int size = static_cast<int>(buffer.size());
  EXPECT_EQ(KamvioGetImage(0, path.data(), "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(size, static_cast<int>(jpeg.size()));
  alarm(0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForcedUnwind,
    ::testing::Values(UnwindCase{"CancelledWhileTheCameraIsSilent", {"silence:cmd=0x03,nth=1"},
                                 ProbeSilentCamera, true, PTHREAD_CANCELED},
                      UnwindCase{"ProgressCallbackCallsPthreadExit", {}, DownloadThenExitFromTheCallback, false,
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
