// SPDX-License-Identifier: MIT
// What the USB sequence tests share, the emulated suite and the guest suite
// alike: exchanges that show whose answer they got, and a read cancelled in
// one thread followed by an export from another.
#ifndef QXKAMVIO_TESTS_USB_SEQUENCES_H
#define QXKAMVIO_TESTS_USB_SEQUENCES_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "QxKamvio.h"

namespace usbtest {

// Files of different sizes, and with the block limit and two other
// properties, answers that differ from each other.
inline constexpr std::pair<const char*, uint32_t> kSizedFiles[3] = {{"A.BIN", 1000}, {"B.BIN", 2345}, {"C.BIN", 7777}};

// `count` exchanges, properties and file sizes in turn. Counts the answers
// that belong to another request, and the failures from exchange `mayFail`
// on.
inline void AskAround(const char* folder, uint32_t mhbs, int count, int mayFail, int* wrong, int* failed) {
  const std::pair<const char*, uint32_t> properties[3] = {{"mhbs", mhbs}, {"btlv", 100}, {"iqlt", 85}};
  *wrong = *failed = 0;
  for (int i = 0; i < count; ++i) {
    const auto& k = i % 2 == 0 ? properties[(i / 2) % 3] : kSizedFiles[(i / 2) % 3];
    uint32_t got = 0;
    int ok = 0;
    if (i % 2 == 0) {
      ok = KamvioGetProperty(k.first, 0, &got);
    } else {
      std::string path = folder, name = k.first;
      int size = 0;
      ok = KamvioGetFileSize(path.data(), name.data(), &size);
      got = static_cast<uint32_t>(size);
    }
    if (ok != 0 && got != k.second) ++*wrong;
    if (ok == 0 && i >= mayFail) ++*failed;
  }
}

inline std::atomic<bool> g_inRead{false};

// A thread's body: a status exchange whose reply never comes.
inline void* SilentStatus(void*) {
  g_inRead = true;
  KamvioIsKamvioConnected();
  return nullptr;
}

// Starts SilentStatus, cancels it once it waits in its read, and hands back
// what KamvioIsKamvioConnected from another thread then returns. A hang
// cannot be undone inside the process: it ends the program with the
// failure said.
inline int CancelASilentReadThenAskFromAnotherThread() {
  g_inRead = false;
  pthread_t t;
  if (pthread_create(&t, nullptr, SilentStatus, nullptr) != 0) return -1;
  while (!g_inRead) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the read
  pthread_cancel(t);
  auto joined = std::make_shared<std::atomic<bool>>(false);
  std::thread([t, joined] {
    pthread_join(t, nullptr);
    *joined = true;
  }).detach();
  auto answered = std::make_shared<std::atomic<int>>(-1);
  std::thread([answered] { *answered = KamvioIsKamvioConnected(); }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!*joined || *answered < 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!*joined || *answered < 0) {
    std::fprintf(stderr, "FAILED: hang: %s within 20 s; ending the program\n",
                 !*joined ? "the cancelled thread did not end" : "the next export from another thread did not return");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return *answered;
}

}  // namespace usbtest

#endif  // QXKAMVIO_TESTS_USB_SEQUENCES_H
