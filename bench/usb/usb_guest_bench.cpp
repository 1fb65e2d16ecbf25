// SPDX-License-Identifier: MIT
// The USB path measured through a real kernel (scripts/usb-guest.sh --bench):
// the virtual camera as a USB device (kamvio-camera --functionfs on
// dummy_udc), the library beside a raw libusb client written from the wire
// format (the same requests on the same camera; no lock, no purge). For each
// block limit, a download through KamvioGetImage and through the raw
// client, then single exchanges (GetStatus), in interleaved rounds (the side
// that goes first alternates); per round the ratio raw time / library time
// (1 = the library adds nothing), and over the rounds its min, median and
// max, the median MB/s of both, and the bulk transfers per exchange that
// each made, counted by standing in for libusb_bulk_transfer in this program
// (the library's calls come here too). A purge read is an IN transfer with
// the purge's 1 ms wait. The guest's CPU is emulated: only the ratios mean
// anything.
//
//   usb_guest_bench [ROUNDS]   (default 9)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "bench/usb/usb_bench.h"
#include "tests/usb/gadget.h"

namespace {

namespace fs = std::filesystem;
using namespace usbbench;

constexpr uint32_t kFileSize = 16u << 20;

bool LibraryDownload(std::vector<uint8_t>* data) {
  std::string folder = "DCIM\\100KAMVI";
  int size = static_cast<int>(kFileSize);
  data->assign(kFileSize, 0);
  return KamvioGetImage(0, folder.data(), "BIG.BIN", data->data(), &size, nullptr, nullptr, nullptr) == 1 &&
         static_cast<uint32_t>(size) == kFileSize;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int exchanges = 200;
  if (!gadget::Available()) {
    std::fprintf(stderr, "usb_guest_bench: set KAMVIO_GADGET (run it through scripts/usb-guest.sh --bench)\n");
    return 2;
  }
  const std::string card = "/tmp/bench-card";
  fs::create_directories(card + "/DCIM/100KAMVI");
  std::vector<uint8_t> file(kFileSize);
  std::mt19937 random(1);
  for (auto& b : file) b = static_cast<uint8_t>(random());
  std::ofstream(card + "/DCIM/100KAMVI/BIG.BIN", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  int failures = 0;
  std::printf("%d rounds; a %u MiB download, %d exchanges per round\n", rounds, kFileSize >> 20, exchanges);
  std::printf("%-20s %20s %9s %9s %9s %9s %16s %16s\n", "case", "ratio min/med/max", "lib s", "raw s", "lib MB/s",
              "raw MB/s", "lib in/out/purge", "raw in/out/purge");
  for (uint32_t mhbs : {4096u, 65536u}) {
    const std::string node = gadget::Start(card, {"--mhbs", std::to_string(mhbs)});
    if (node.empty() || KamvioInitialize(node.c_str()) != 1) {
      std::printf("block limit %u: the camera did not come up\n", mhbs);
      ++failures;
      continue;
    }
    Raw raw;
    std::vector<double> lib, rawTimes, libX, rawX;
    Counts libDownload, rawDownload, libExchange, rawExchange;
    std::vector<uint8_t> got;
    const unsigned long blocks = (kFileSize + mhbs - 1) / mhbs;
    // One warm-up of each side, not counted.
    bool ok = LibraryDownload(&got) && raw.Open(0x1d6b, 0x0104) && raw.Download("BIG.BIN", mhbs, &got);
    raw.Close();
    for (int r = 0; r < rounds && ok; ++r) {
      // The library holds the interface only during its calls, so the raw
      // client claims it only for its own turn.
      auto library = [&] {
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
        return good && status;
      };
      auto rawSide = [&] {
        if (!raw.Open(0x1d6b, 0x0104)) return false;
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
    KamvioExit();
    if (!ok || lib.size() != static_cast<size_t>(rounds)) {
      ++failures;
      continue;
    }
    const double mb = kFileSize / 1e6;
    char name[32];
    const Spread d = Of(Ratios(lib, rawTimes)), x = Of(Ratios(libX, rawX));
    const Spread libD = Of(lib), rawD = Of(rawTimes), libE = Of(libX), rawE = Of(rawX);
    char spread[40];
    std::snprintf(name, sizeof name, "download, limit %u", mhbs);
    std::snprintf(spread, sizeof spread, "%.2f/%.2f/%.2f", d.min, d.median, d.max);
    std::printf("%-20s %20s %9.3f %9.3f %9.2f %9.2f %16s %16s\n", name, spread, libD.median, rawD.median,
                mb / libD.median, mb / rawD.median, PerExchange(libDownload, blocks).c_str(),
                PerExchange(rawDownload, blocks).c_str());
    std::snprintf(name, sizeof name, "exchange, limit %u", mhbs);
    std::snprintf(spread, sizeof spread, "%.2f/%.2f/%.2f", x.min, x.median, x.max);
    std::printf("%-20s %20s %9.5f %9.5f %9s %9s %16s %16s\n", name, spread, libE.median / exchanges,
                rawE.median / exchanges, "-", "-", PerExchange(libExchange, exchanges).c_str(),
                PerExchange(rawExchange, exchanges).c_str());
  }
  gadget::Stop();
  return failures == 0 ? 0 : 1;
}
