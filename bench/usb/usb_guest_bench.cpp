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
#include <dlfcn.h>
#include <libusb.h>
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
#include "tests/usb/gadget.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Counts {
  unsigned long in = 0, out = 0, purge = 0;
};
Counts g_counts;

}  // namespace

// Counts every bulk transfer of this process, the library's included.
extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                    int length, int* transferred, unsigned int timeout) {
  using Real = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    ++g_counts.in;
    if (timeout == 1) ++g_counts.purge;
  } else {
    ++g_counts.out;
  }
  return real(handle, endpoint, data, length, transferred, timeout);
}

namespace {

constexpr uint32_t kFileSize = 16u << 20;
constexpr uint16_t kGetStatus = 0x03, kReadFileData = 0x42;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Header(uint8_t* p, uint32_t payload, uint16_t command) {
  std::memset(p, 0, 12);
  Put32(p, 8 + payload);
  p[4] = 1;
  p[8] = static_cast<uint8_t>(command >> 8);
  p[9] = static_cast<uint8_t>(command);
}

// The raw client: the camera's bulk pair, one transfer per request and per reply.
class Raw {
 public:
  bool Open() {
    if (libusb_init(&context_) != 0) return false;
    handle_ = libusb_open_device_with_vid_pid(context_, 0x1d6b, 0x0104);
    return handle_ != nullptr && libusb_claim_interface(handle_, 0) == 0;
  }
  ~Raw() { Close(); }
  void Close() {
    if (handle_ != nullptr) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (context_ != nullptr) libusb_exit(context_);
    handle_ = nullptr;
    context_ = nullptr;
  }
  // One request, one reply of at most `room` bytes into reply_.
  bool Exchange(const uint8_t* request, int size, int room, int* got) {
    int sent = 0;
    if (libusb_bulk_transfer(handle_, 0x02, const_cast<uint8_t*>(request), size, &sent, 5000) != 0 || sent != size) {
      return false;
    }
    reply_.resize(static_cast<size_t>(room));
    return libusb_bulk_transfer(handle_, 0x81, reply_.data(), room, got, 5000) == 0 && *got >= 12;
  }
  bool Status() {
    uint8_t request[12];
    Header(request, 0, kGetStatus);
    int got = 0;
    return Exchange(request, 12, 512, &got);
  }
  bool Download(uint32_t blockLimit, std::vector<uint8_t>* data) {
    data->clear();
    uint32_t total = 0xFFFFFFFFu;
    const int room = static_cast<int>((blockLimit + 24 + 511) / 512 * 512 + 512);
    while (data->size() < total) {
      uint8_t request[80] = {};
      Header(request, 68, kReadFileData);
      Put32(request + 12, 2);
      std::strcpy(reinterpret_cast<char*>(request + 16), "/DCIM/100KAMVI/");
      std::strcpy(reinterpret_cast<char*>(request + 48), "BIG.BIN");
      const uint32_t remaining = total - static_cast<uint32_t>(data->size());
      Put32(request + 68, static_cast<uint32_t>(data->size()));
      Put32(request + 72, std::min(remaining, blockLimit));
      Put32(request + 76, total);
      int got = 0;
      if (!Exchange(request, 80, room, &got) || got < 24) return false;
      const uint32_t count = Get32(reply_.data() + 16);
      total = Get32(reply_.data() + 20);
      if (count == 0 || static_cast<int>(24 + count) > got) return false;
      data->insert(data->end(), reply_.begin() + 24, reply_.begin() + 24 + count);
    }
    return true;
  }

 private:
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  std::vector<uint8_t> reply_;
};

bool LibraryDownload(std::vector<uint8_t>* data) {
  std::string folder = "DCIM\\100KAMVI";
  int size = static_cast<int>(kFileSize);
  data->assign(kFileSize, 0);
  return KamvioGetImage(0, folder.data(), "BIG.BIN", data->data(), &size, nullptr, nullptr, nullptr) == 1 &&
         static_cast<uint32_t>(size) == kFileSize;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
  double min, median, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Per round raw / library: the library's figure beside the raw one measured
// next to it, so both share the moment's load.
std::vector<double> Ratios(const std::vector<double>& lib, const std::vector<double>& raw) {
  std::vector<double> r;
  for (size_t i = 0; i < lib.size(); ++i) r.push_back(raw[i] / lib[i]);
  return r;
}

std::string PerExchange(const Counts& c, unsigned long n) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", double(c.in) / n, double(c.out) / n, double(c.purge) / n);
  return text;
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
    bool ok = LibraryDownload(&got) && raw.Open() && raw.Download(mhbs, &got);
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
        if (!raw.Open()) return false;
        auto start = Clock::now();
        g_counts = {};
        const bool good = raw.Download(mhbs, &got) && got == file;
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
