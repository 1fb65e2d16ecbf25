// SPDX-License-Identifier: MIT
// What the USB benchmarks share: a raw libusb client written from the wire
// format (the camera's bulk pair, one transfer per request and per reply;
// no lock, no purge), the count of bulk transfers, and the spread of
// interleaved rounds. Included by one file of each benchmark program, which
// then stands in for libusb_bulk_transfer.
#ifndef QXKAMVIO_BENCH_USB_USB_BENCH_H
#define QXKAMVIO_BENCH_USB_USB_BENCH_H

#include <dlfcn.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"

namespace usbbench {

using Clock = std::chrono::steady_clock;

struct Counts {
  unsigned long in = 0, out = 0, purge = 0;
};
inline Counts g_counts;

}  // namespace usbbench

// Counts every bulk transfer of this process, the library's included (this
// program's definition comes before libusb's). A purge read is an IN
// transfer with the purge's 1 ms wait.
extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                    int length, int* transferred, unsigned int timeout) {
  using Real = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    ++usbbench::g_counts.in;
    if (timeout == 1) ++usbbench::g_counts.purge;
  } else {
    ++usbbench::g_counts.out;
  }
  return real(handle, endpoint, data, length, transferred, timeout);
}

namespace usbbench {

constexpr uint16_t kGetStatus = 0x03, kReadFileData = 0x42;

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Header(uint8_t* p, uint32_t payload, uint16_t command) {
  std::memset(p, 0, 12);
  Put32(p, 8 + payload);
  p[4] = 1;
  p[8] = static_cast<uint8_t>(command >> 8);
  p[9] = static_cast<uint8_t>(command);
}

// The raw client: the camera's bulk pair, one transfer per request and per reply.
class Raw {
 public:
  // Claims interface 0 of the device vendor:product. A library process
  // may still have it claimed for a moment (it lets go when it closes the
  // camera, or after a while idle), so a busy interface is asked again for
  // up to 5 s.
  bool Open(uint16_t vendor, uint16_t product) {
    if (libusb_init(&context_) != 0) return false;
    handle_ = libusb_open_device_with_vid_pid(context_, vendor, product);
    if (handle_ == nullptr) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int r;
    while ((r = libusb_claim_interface(handle_, 0)) == LIBUSB_ERROR_BUSY && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    claimed_ = r == 0;
    return claimed_;
  }
  ~Raw() { Close(); }
  void Close() {
    if (claimed_) libusb_release_interface(handle_, 0);
    if (handle_ != nullptr) libusb_close(handle_);
    if (context_ != nullptr) libusb_exit(context_);
    claimed_ = false;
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
  // DCIM/100KAMVI/name, whole, in blocks of at most blockLimit bytes.
  bool Download(const char* name, uint32_t blockLimit, std::vector<uint8_t>* data) {
    data->clear();
    uint32_t total = 0xFFFFFFFFu;
    const int room = static_cast<int>((blockLimit + 24 + 511) / 512 * 512 + 512);
    while (data->size() < total) {
      uint8_t request[80] = {};
      Header(request, 68, kReadFileData);
      Put32(request + 12, 2);
      std::strcpy(reinterpret_cast<char*>(request + 16), "/DCIM/100KAMVI/");
      std::snprintf(reinterpret_cast<char*>(request + 48), 20, "%s", name);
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
  bool claimed_ = false;
  std::vector<uint8_t> reply_;
};

inline double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double min, median, max;
};
inline Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
inline std::string Text(const Spread& s) {
  char text[40];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", s.min, s.median, s.max);
  return text;
}

// Per round a / b: a figure beside the one measured next to it, so both
// share the moment's load.
inline std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

inline std::string PerExchange(const Counts& c, unsigned long n) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", double(c.in) / n, double(c.out) / n, double(c.purge) / n);
  return text;
}

// Writes CARD/DCIM/100KAMVI/BIG.BIN, `size` pseudo-random bytes (the same
// every run), and returns them.
inline std::vector<uint8_t> WriteCard(const std::string& card, uint32_t size) {
  std::vector<uint8_t> file(size);
  std::mt19937 random(1);
  for (auto& b : file) b = static_cast<uint8_t>(random());
  std::ofstream(card + "/DCIM/100KAMVI/BIG.BIN", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return file;
}

// Downloads that file through the library.
inline bool LibraryDownload(uint32_t size, std::vector<uint8_t>* data) {
  std::string folder = "DCIM\\100KAMVI";
  int got = static_cast<int>(size);
  data->assign(size, 0);
  return KamvioGetImage(0, folder.data(), "BIG.BIN", data->data(), &got, nullptr, nullptr, nullptr) == 1 &&
         static_cast<uint32_t>(got) == size;
}

}  // namespace usbbench

#endif
