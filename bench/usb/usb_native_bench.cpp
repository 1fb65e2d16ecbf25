// SPDX-License-Identifier: MIT
// The library's own cost on the USB path, measured natively: the emulated
// USB camera of the tests (tests/usb/usb_camera.h: umockdev presents the
// device, the virtual camera's engine answers in this process) reached
// through the library and through the raw libusb client of
// bench/usb/usb_bench.h, the same requests on the same device. Per block
// limit, a download through KamvioGetImage and through the raw client, then
// single exchanges (GetStatus), in interleaved rounds (the side that goes
// first alternates); per round the ratio raw time / library time, over the
// rounds its min, median and max, the median times and the bulk transfers
// per exchange of each side, and its usbfs calls per exchange (counted by
// standing in for ioctl in this program, before umockdev's preload). Each
// usbfs call costs a round trip to umockdev's handler thread here, far more
// than in a kernel, so the times' difference is mostly the library's extra
// usbfs calls; the calling thread's CPU time per exchange (lib-raw cpu)
// shows the library's own code.
//
//   LD_PRELOAD=libumockdev-preload.so.0 usb_native_bench [ROUNDS]   (default 9)
//   (or umockdev-wrapper usb_native_bench)
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "bench/usb/usb_bench.h"
#include "camera/engine.h"
#include "tests/usb/usb_camera.h"

namespace {
unsigned long g_usbfsCalls = 0;
}  // namespace

// Counts the usbfs calls of this process (type 'U'), the library's, the
// raw client's and libusb's own, then hands each to umockdev's preload.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  using Real = int (*)(int, unsigned long, void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (_IOC_TYPE(request) == 'U') ++g_usbfsCalls;
  return real(fd, request, argument);
}

namespace {

namespace fs = std::filesystem;
using namespace usbbench;

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

constexpr uint32_t kFileSize = 4u << 20;

std::string TempDir(const char* what) {
  std::string pattern = (fs::temp_directory_path() / what).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int exchanges = 500;
  const std::string runtime = TempDir("kamvio-native-bench-run"), card = TempDir("kamvio-native-bench-card");
  setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1);
  fs::create_directories(card + "/DCIM/100KAMVI");
  const std::vector<uint8_t> file = WriteCard(card, kFileSize);

  usbtest::EmulatedDevice* device = nullptr;
  try {
    device = &usbtest::SharedTestbed({usbtest::StillCamera(2)}).Device(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "usb_native_bench: %s (run it with LD_PRELOAD=libumockdev-preload.so.0)\n", e.what());
    return 2;
  }
  int failures = 0;
  std::printf("%d rounds; a %u MiB download, %d exchanges per round\n", rounds, kFileSize >> 20, exchanges);
  // Per exchange (a download's: per block): the library's and the raw
  // client's wall time, the difference of the wall and of the thread CPU
  // times, the usbfs calls of each, the bulk transfers of each.
  std::printf("%-21s %16s %8s %8s %7s %7s %11s %16s %16s\n", "case", "ratio min/med/max", "lib us", "raw us",
              "+us", "+cpu us", "usbfs l/r", "lib in/out/purge", "raw in/out/purge");
  // One side's run of a case: its wall and thread CPU seconds, its bulk
  // transfers and usbfs calls.
  struct Run {
    double wall = 0, cpu = 0;
    Counts counts;
    unsigned long usbfs = 0;
  };
  auto measure = [](const auto& work, std::vector<Run>* runs) {
    Run run;
    g_counts = {};
    const unsigned long calls = g_usbfsCalls;
    const double cpu = ThreadCpu();
    const auto start = Clock::now();
    const bool ok = work();
    run.wall = Seconds(start);
    run.cpu = ThreadCpu() - cpu;
    run.usbfs = g_usbfsCalls - calls;
    run.counts = g_counts;
    runs->push_back(run);
    return ok;
  };
  for (uint32_t mhbs : {4096u, 65536u}) {
    kamvio::camera::CameraOptions options;
    options.dir = card;
    options.mhbs = mhbs;
    options.warn = [](const std::string&) {};
    auto engine = std::make_unique<kamvio::camera::Engine>(options);
    device->Plug(engine.get());
    const char* path = "usb:1234:5678";
    Raw raw;
    std::vector<Run> libD, rawD, libX, rawX;
    std::vector<uint8_t> got;
    const unsigned long blocks = (kFileSize + mhbs - 1) / mhbs;
    bool ok = KamvioInitialize(path) == 1 && LibraryDownload(kFileSize, &got);
    KamvioExit();
    ok = ok && raw.Open(0x1234, 0x5678) && raw.Download("BIG.BIN", mhbs, &got);
    raw.Close();
    for (int r = 0; r < rounds && ok; ++r) {
      // Each side has the camera open only for its own turn.
      auto library = [&] {
        if (KamvioInitialize(path) != 1) return false;
        const bool good = measure([&] { return LibraryDownload(kFileSize, &got) && got == file; }, &libD);
        const bool status = measure(
            [&] {
              bool all = true;
              for (int i = 0; i < exchanges; ++i) all = all && KamvioIsKamvioConnected() != 0;
              return all;
            },
            &libX);
        KamvioExit();
        return good && status;
      };
      auto rawSide = [&] {
        if (!raw.Open(0x1234, 0x5678)) return false;
        const bool good = measure([&] { return raw.Download("BIG.BIN", mhbs, &got) && got == file; }, &rawD);
        const bool status = measure(
            [&] {
              bool all = true;
              for (int i = 0; i < exchanges; ++i) all = all && raw.Status();
              return all;
            },
            &rawX);
        raw.Close();
        return good && status;
      };
      const bool both = r % 2 == 0 ? library() && rawSide() : rawSide() && library();
      if (!both) {
        std::printf("block limit %u: round %d failed\n", mhbs, r);
        ok = false;
      }
    }
    device->Unplug();
    if (!ok || libD.size() != static_cast<size_t>(rounds)) {
      ++failures;
      continue;
    }
    // Per exchange: the medians over the rounds, and per round the ratio
    // raw / library of the wall times.
    auto row = [&](const char* what, const std::vector<Run>& l, const std::vector<Run>& r, unsigned long n) {
      std::vector<double> lw, rw, lc, rc;
      for (const Run& x : l) lw.push_back(x.wall), lc.push_back(x.cpu);
      for (const Run& x : r) rw.push_back(x.wall), rc.push_back(x.cpu);
      const double per = 1e6 / static_cast<double>(n);
      char name[32], calls[24];
      std::snprintf(name, sizeof name, "%s, limit %u", what, mhbs);
      std::snprintf(calls, sizeof calls, "%.1f/%.1f", double(l.back().usbfs) / n, double(r.back().usbfs) / n);
      std::printf("%-21s %16s %8.1f %8.1f %7.1f %7.1f %11s %16s %16s\n", name, Text(Of(Ratios(rw, lw))).c_str(),
                  Of(lw).median * per, Of(rw).median * per, (Of(lw).median - Of(rw).median) * per,
                  (Of(lc).median - Of(rc).median) * per, calls, PerExchange(l.back().counts, n).c_str(),
                  PerExchange(r.back().counts, n).c_str());
    };
    row("download", libD, rawD, blocks);
    row("exchange", libX, rawX, exchanges);
  }
  std::error_code ec;
  fs::remove_all(runtime, ec);
  fs::remove_all(card, ec);
  return failures == 0 ? 0 : 1;
}
