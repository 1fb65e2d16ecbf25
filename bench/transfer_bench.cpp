// SPDX-License-Identifier: MIT
// Download and listing through the exports against an in-memory camera: what
// the library itself costs per byte and per entry once the device is fast.
// The camera here answers ReadFileData, GetProperty and QueryFiles from
// memory, so the numbers show framing, locking and copying, not I/O.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "QxKamvio.h"
#include "host/host.h"
#include "protocol/framing.h"
#include "session/session.h"

namespace {

using Bytes = std::vector<uint8_t>;

// State shared between the write and read hooks: a write builds the whole reply in pending, and
// later reads drain it from readAt. A single reply is held, so the next request discards whatever
// was left unread.
struct MemoryCamera {
  Bytes file;
  uint32_t mhbs = 4096;
  uint32_t listEntries = 0;
  Bytes pending;   // reply bytes not read yet
  size_t readAt = 0;
};
MemoryCamera g_camera;
// Only the addresses of g_device and g_lock matter here: they serve as non-null handles, and the
// hooks below never look behind them.
char g_device;
char g_lock;

// Most significant byte first, so 4096 is appended as 00 00 10 00. The shift count is signed so
// that the loop can end below zero.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Runs inside the write hook, so building the reply is part of the measured time. An unknown
// command gets a bare 12-byte header with no payload.
void Answer(const uint8_t* request, uint32_t size) {
  Bytes& out = g_camera.pending;
  out.clear();
  g_camera.readAt = 0;
  const uint16_t command = static_cast<uint16_t>(request[8] << 8 | request[9]);
  Bytes payload;
  if (command == 0x11) {
    payload.assign(12, 0);
    Put32(payload, g_camera.mhbs);
  } else if (command == 0x42 && size == 80) {
    const uint32_t offset = kamvio::SwapLongAt(request + 68);
    const uint32_t length = kamvio::SwapLongAt(request + 72);
    const uint32_t total = static_cast<uint32_t>(g_camera.file.size());
    // Cuts the last block to what remains and keeps total - offset from wrapping around. The
    // folder and name in the request are not looked at: every path yields the same file.
    const uint32_t n = offset < total ? std::min(length, total - offset) : 0;
    payload.assign(8, 0);
    Put32(payload, total);
    payload.insert(payload.end(), g_camera.file.begin() + offset, g_camera.file.begin() + offset + n);
  } else if (command == 0x40) {
    Put32(payload, g_camera.listEntries);
    for (uint32_t i = 0; i < g_camera.listEntries; ++i) {
      // A fixed 60-byte record with the folder at 4 and the name at 36, zero-padded. 100 entries
      // make a payload of 4 + 100 * 60 = 6004 bytes.
      Bytes entry(60, 0);
      entry[3] = 2;
      std::memcpy(&entry[4], "DCIM/100KAMVI/", 14);
      std::snprintf(reinterpret_cast<char*>(&entry[36]), 16, "IMG_%04u.JPG", i % 10000);
      payload.insert(payload.end(), entry.begin(), entry.end());
    }
  }
  // The length leaves out its own four bytes. A full 4096-byte block has a payload of 12 + 4096 =
  // 4108, so the field says 4116 and 4120 bytes are sent.
  Put32(out, static_cast<uint32_t>(8 + payload.size()));
  out.insert(out.end(), {1, 0, 0, 0, request[8], request[9], 0, 0});
  out.insert(out.end(), payload.begin(), payload.end());
}

const kamvio::host::HostOps& MemoryHost() {
  // Static because SetHost is given its address. Operations not replaced below remain the native
  // ones.
  static kamvio::host::HostOps ops = [] {
    kamvio::host::HostOps o = kamvio::host::NativeHost();
    o.write = [](kamvio::host::Device*, const void* data, uint32_t size) {
      Answer(static_cast<const uint8_t*>(data), size);
      return true;
    };
    o.read = [](kamvio::host::Device*, void* area, uint32_t count, uint32_t* got) {
      // A reply may be taken in several reads; once it is drained, a read still succeeds but
      // reports 0 bytes.
      const size_t left = g_camera.pending.size() - g_camera.readAt;
      const size_t n = std::min<size_t>(count, left);
      std::memcpy(area, g_camera.pending.data() + g_camera.readAt, n);
      g_camera.readAt += n;
      *got = static_cast<uint32_t>(n);
      return true;
    };
    o.flush = [](kamvio::host::Device*) { return true; };
    o.purge = [](kamvio::host::Device*) { return 1; };
    o.openLock = [](const char*) { return reinterpret_cast<kamvio::host::Lock*>(&g_lock); };
    o.createLock = o.openLock;
    o.waitLock = [](kamvio::host::Lock*) {};
    o.releaseLock = [](kamvio::host::Lock*) { return true; };
    o.debugOutput = [](const char*) {};
    return o;
  }();
  return ops;
}

void Install() {
  kamvio::host::SetHost(&MemoryHost());
  kamvio::Session().deviceHandle = reinterpret_cast<kamvio::host::Device*>(&g_device);
  kamvio::Session().lockHandle = nullptr;
}

void BM_Download(benchmark::State& state) {
  Install();
  g_camera.file.assign(static_cast<size_t>(state.range(0)), 0x5A);
  g_camera.mhbs = static_cast<uint32_t>(state.range(1));
  Bytes buffer(g_camera.file.size());
  for (auto _ : state) {
    char path[] = "DCIM\\100KAMVI";
    // Set again for each call, since the library receives it by pointer.
    int size = static_cast<int>(buffer.size());
    if (KamvioGetImage(0, path, "IMG_0001.JPG", buffer.data(), &size, nullptr, nullptr, nullptr) != 1) {
      state.SkipWithError("download failed");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// File size, then the block limit reported for command 0x11: 4 MiB is 1024 blocks of 4096 bytes or
// 64 of 65536.
BENCHMARK(BM_Download)->Args({4 << 20, 4096})->Args({4 << 20, 65536});

void BM_ImageList(benchmark::State& state) {
  Install();
  g_camera.listEntries = static_cast<uint32_t>(state.range(0));
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int count = 0;
    KamvioGetImageList(&count, buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(count);
  }
  // Counts entries, not calls, so the rates for 100 and 4437 entries compare directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ImageList)->Arg(100)->Arg(4437);

}  // namespace
