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
// per exchange of each side. The emulation's own work (umockdev's ioctl
// handler, the pty gate) is in both sides' figures, so the difference of
// the times is what the library adds per call on this CPU.
//
//   LD_PRELOAD=libumockdev-preload.so.0 usb_native_bench [ROUNDS]   (default 9)
//   (or umockdev-wrapper usb_native_bench)
#include <stdlib.h>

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

namespace fs = std::filesystem;
using namespace usbbench;

constexpr uint32_t kFileSize = 4u << 20;

bool LibraryDownload(std::vector<uint8_t>* data) {
  std::string folder = "DCIM\\100KAMVI";
  int size = static_cast<int>(kFileSize);
  data->assign(kFileSize, 0);
  return KamvioGetImage(0, folder.data(), "BIG.BIN", data->data(), &size, nullptr, nullptr, nullptr) == 1 &&
         static_cast<uint32_t>(size) == kFileSize;
}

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
  std::vector<uint8_t> file(kFileSize);
  std::mt19937 random(1);
  for (auto& b : file) b = static_cast<uint8_t>(random());
  std::ofstream(card + "/DCIM/100KAMVI/BIG.BIN", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  usbtest::EmulatedDevice* device = nullptr;
  try {
    device = &usbtest::SharedTestbed({usbtest::StillCamera(2)}).Device(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "usb_native_bench: %s (run it with LD_PRELOAD=libumockdev-preload.so.0)\n", e.what());
    return 2;
  }
  int failures = 0;
  std::printf("%d rounds; a %u MiB download, %d exchanges per round\n", rounds, kFileSize >> 20, exchanges);
  std::printf("%-20s %20s %9s %9s %9s %16s %16s\n", "case", "ratio min/med/max", "lib s", "raw s", "lib-raw us",
              "lib in/out/purge", "raw in/out/purge");
  for (uint32_t mhbs : {4096u, 65536u}) {
    kamvio::camera::CameraOptions options;
    options.dir = card;
    options.mhbs = mhbs;
    options.warn = [](const std::string&) {};
    auto engine = std::make_unique<kamvio::camera::Engine>(options);
    device->Plug(engine.get());
    const char* path = "usb:1234:5678";
    Raw raw;
    std::vector<double> lib, rawTimes, libX, rawX;
    Counts libDownload, rawDownload, libExchange, rawExchange;
    std::vector<uint8_t> got;
    const unsigned long blocks = (kFileSize + mhbs - 1) / mhbs;
    bool ok = KamvioInitialize(path) == 1 && LibraryDownload(&got);
    KamvioExit();
    ok = ok && raw.Open(0x1234, 0x5678) && raw.Download("BIG.BIN", mhbs, &got);
    raw.Close();
    for (int r = 0; r < rounds && ok; ++r) {
      // Each side has the camera open only for its own turn.
      auto library = [&] {
        if (KamvioInitialize(path) != 1) return false;
        auto start = Clock::now();
        g_counts = {};
        const bool good = LibraryDownload(&got) && got == file;
        lib.push_back(Seconds(start));
        libDownload = g_counts;
        start = Clock::now();
        g_counts = {};
        bool status = true;
        for (int i = 0; i < exchanges; ++i) status = status && KamvioIsKamvioConnected() != 0;
        libX.push_back(Seconds(start));
        libExchange = g_counts;
        KamvioExit();
        return good && status;
      };
      auto rawSide = [&] {
        if (!raw.Open(0x1234, 0x5678)) return false;
        auto start = Clock::now();
        g_counts = {};
        const bool good = raw.Download("BIG.BIN", mhbs, &got) && got == file;
        rawTimes.push_back(Seconds(start));
        rawDownload = g_counts;
        start = Clock::now();
        g_counts = {};
        bool status = true;
        for (int i = 0; i < exchanges; ++i) status = status && raw.Status();
        rawX.push_back(Seconds(start));
        rawExchange = g_counts;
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
    if (!ok || lib.size() != static_cast<size_t>(rounds)) {
      ++failures;
      continue;
    }
    char name[32];
    const Spread libD = Of(lib), rawD = Of(rawTimes), libE = Of(libX), rawE = Of(rawX);
    std::snprintf(name, sizeof name, "download, limit %u", mhbs);
    std::printf("%-20s %20s %9.3f %9.3f %9.1f %16s %16s\n", name, Text(Of(Ratios(rawTimes, lib))).c_str(),
                libD.median, rawD.median, (libD.median - rawD.median) / blocks * 1e6,
                PerExchange(libDownload, blocks).c_str(), PerExchange(rawDownload, blocks).c_str());
    std::snprintf(name, sizeof name, "exchange, limit %u", mhbs);
    std::printf("%-20s %20s %9.5f %9.5f %9.1f %16s %16s\n", name, Text(Of(Ratios(rawX, libX))).c_str(),
                libE.median / exchanges, rawE.median / exchanges, (libE.median - rawE.median) / exchanges * 1e6,
                PerExchange(libExchange, exchanges).c_str(), PerExchange(rawExchange, exchanges).c_str());
  }
  std::error_code ec;
  fs::remove_all(runtime, ec);
  fs::remove_all(card, ec);
  return failures == 0 ? 0 : 1;
}
