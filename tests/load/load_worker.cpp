// SPDX-License-Identifier: MIT
// One process of the load, kill and silent-camera tests. It uses the camera
// only through the library's exports, as an application does, and prints
// one line per event, flushed at once, so that the test can follow it:
//
//   mix DEVICE CARD OPS SEED INDEX   OPS mixed operations (status, downloads
//                                    of the card's files at several block
//                                    limits, uploads of unique random files
//                                    read back and erased, property reads);
//                                    "fail WHAT" per failed call, "corrupt
//                                    WHAT" per file that came back changed,
//                                    then "mix OPS FAILURES CORRUPT"
//   hold DEVICE NAME [GO]            one slow download (block limit 256) of
//                                    a file whose size the listing gives:
//                                    with GO, "ready" and a wait until the
//                                    file GO exists first; "downloading" at
//                                    its first block, "done"
//   takeover DEVICE NAME SHA GO      "ready" once the camera is open; when
//                                    the file GO exists, status until it
//                                    answers: "first NS" (CLOCK_MONOTONIC),
//                                    then one download: "download ok" or
//                                    "download bad"
//   counts DEVICE                    "calling", then the picture counts:
//                                    "counts R MS" (result, milliseconds)
//
// The test sets KAMVIO_RUNTIME_DIR (and KAMVIO_READ_TIMEOUT_MS where it
// matters) for it. Exit status 0 when every call went as it should.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "tests/load/sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kFolder[] = "DCIM/100KAMVI";
// Block limits the downloads use, below and above the default of 4096.
const uint32_t kLimits[] = {256, 1000, 4096, 20000};

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The size first, then the bytes, as an application does.
bool Download(const std::string& name, Bytes* out, ProgressCallback progress = nullptr) {
  std::string path = kFolder;
  int size = 0;
  if (KamvioGetImage(0, path.data(), name.c_str(), nullptr, &size, nullptr, nullptr, nullptr) != 1) return false;
  out->assign(static_cast<size_t>(size), 0);
  path = kFolder;
  int capacity = size;
  return KamvioGetImage(0, path.data(), name.c_str(), out->data(), &capacity, nullptr, nullptr, progress) == 1 &&
         capacity == size;
}

bool SetLimit(uint32_t limit) { return KamvioSetProperty("mhbs", 0, &limit, 0) == 1; }

// Changing the block limit while another process uploads would make the
// camera refuse that upload's blocks (they were sized for the old limit), as
// a real camera would. So uploads hold a shared lock on a file of the test
// and limit changes an exclusive one; downloads need neither, since a camera
// that sends shorter blocks than asked for is answered by asking for the rest.
class LimitGuard {
 public:
  LimitGuard(int fd, int how) : fd_(fd) { while (flock(fd_, how) != 0) {} }
  ~LimitGuard() { flock(fd_, LOCK_UN); }
  LimitGuard(const LimitGuard&) = delete;
  LimitGuard& operator=(const LimitGuard&) = delete;

 private:
  int fd_;
};

int Mix(const std::string& card, int ops, unsigned seed, int index) {
  // The card's files, as the test made them: DCIM/100KAMVI/DATA_n.BIN.
  std::vector<std::string> names;
  std::vector<std::string> digests;
  for (int i = 1;; ++i) {
    const std::string name = "DATA_" + std::to_string(i) + ".BIN";
    std::ifstream in(card + "/" + kFolder + "/" + name, std::ios::binary);
    if (!in) break;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    names.push_back(name);
    digests.push_back(load::Sha256(bytes));
  }
  const int guardFd = ::open((card + "/../limit.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (names.empty() || guardFd < 0) {
    Say("fail the card or its lock file is missing");
    return 1;
  }
  std::mt19937 rng(seed);
  int failures = 0, corrupt = 0;
  auto fail = [&](const std::string& what) {
    ++failures;
    Say("fail " + what);
  };
  for (int op = 0; op < ops; ++op) {
    switch (rng() % 4) {
      case 0:
        if (KamvioIsKamvioConnected() != 1) fail("status");
        break;
      case 1: {
        const uint32_t limit = kLimits[rng() % 4];
        const size_t which = rng() % names.size();
        {
          LimitGuard exclusive(guardFd, LOCK_EX);
          if (!SetLimit(limit)) fail("set mhbs " + std::to_string(limit));
        }
        Bytes back;
        if (!Download(names[which], &back)) {
          fail("download " + names[which]);
        } else if (load::Sha256(back) != digests[which]) {
          ++corrupt;
          Say("corrupt download " + names[which] + " at limit " + std::to_string(limit));
        }
        break;
      }
      case 2: {
        char name[16];
        std::snprintf(name, sizeof name, "P%02dN%04d.BIN", index % 100, op % 10000);
        Bytes data(1 + rng() % 60000);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::string path = kFolder;
        int stored;
        {
          LimitGuard shared(guardFd, LOCK_SH);
          stored = KamvioStoreFile(path.data(), name, data.data(), static_cast<int>(data.size()), nullptr);
        }
        if (stored != 1) {
          fail(std::string("upload ") + name + " gave " + std::to_string(stored));
          break;
        }
        Bytes back;
        if (!Download(name, &back)) {
          fail(std::string("read back ") + name);
        } else if (load::Sha256(back) != load::Sha256(data)) {
          ++corrupt;
          Say(std::string("corrupt upload ") + name);
        }
        path = kFolder;
        if (KamvioEraseFile(path.data(), name) != 0) fail(std::string("erase ") + name);
        break;
      }
      default: {
        uint32_t value = 0;
        char text[4096];
        if (KamvioGetProperty("mhbs", 0, &value) == 0 || value < 81) fail("read mhbs");
        if (KamvioGetProperty("scpn", 1, text) == 0) fail("read scpn");
        break;
      }
    }
  }
  Say("mix " + std::to_string(ops) + " " + std::to_string(failures) + " " + std::to_string(corrupt));
  return failures == 0 && corrupt == 0 ? 0 : 1;
}

bool g_announced = false;
void KAMVIO_CALL AnnounceFirstBlock(int) {
  if (!g_announced) Say("downloading");
  g_announced = true;
}

bool WaitForFile(const std::string& go) {
  const int64_t giveUp = MonotonicNs() + 60 * int64_t{1000000000};
  while (::access(go.c_str(), F_OK) != 0) {
    if (MonotonicNs() > giveUp) return false;
    usleep(200);
  }
  return true;
}

int Hold(const std::string& name, const std::string& go) {
  // The size from the listing, so that the one long transfer is the kill's target.
  std::string path = kFolder, file = name;
  int size = 0;
  if (!SetLimit(256) || KamvioGetFileSize(path.data(), file.data(), &size) != 1 || size <= 0) return 1;
  if (!go.empty()) {
    Say("ready");
    if (!WaitForFile(go)) return 1;
  }
  Bytes back(static_cast<size_t>(size));
  path = kFolder;
  int capacity = size;
  const bool ok = KamvioGetImage(0, path.data(), name.c_str(), back.data(), &capacity, nullptr, nullptr,
                                 AnnounceFirstBlock) == 1 && capacity == size;
  Say(ok ? "done" : "download failed");
  return ok ? 0 : 1;
}

int Takeover(const std::string& name, const std::string& digest, const std::string& go) {
  // Opening the camera waits for its lock too, so it is done first.
  Say("ready");
  if (!WaitForFile(go)) return 1;
  const int64_t giveUp = MonotonicNs() + 60 * int64_t{1000000000};
  while (KamvioIsKamvioConnected() != 1) {
    if (MonotonicNs() > giveUp) return 1;
  }
  Say("first " + std::to_string(MonotonicNs()));
  // The holder left a small limit behind; a large one keeps the rounds short.
  Bytes back;
  const bool ok = SetLimit(65536) && Download(name, &back) && load::Sha256(back) == digest;
  Say(ok ? "download ok" : "download bad");
  return ok ? 0 : 1;
}

int Counts() {
  Say("calling");
  const int64_t start = MonotonicNs();
  unsigned first = 0, second = 0;
  const int rc = KamvioPicturesTaken(&first, &second);
  Say("counts " + std::to_string(rc) + " " + std::to_string((MonotonicNs() - start) / 1000000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 2 || KamvioInitialize(a[1].c_str()) != 1) {
    Say("cannot open the camera");
    return 2;
  }
  int rc = 2;
  if (a[0] == "mix" && a.size() == 6) {
    rc = Mix(a[2], std::atoi(a[3].c_str()), static_cast<unsigned>(std::strtoul(a[4].c_str(), nullptr, 10)),
             std::atoi(a[5].c_str()));
  } else if (a[0] == "hold" && (a.size() == 3 || a.size() == 4)) {
    rc = Hold(a[2], a.size() == 4 ? a[3] : "");
  } else if (a[0] == "takeover" && a.size() == 5) {
    rc = Takeover(a[2], a[3], a[4]);
  } else if (a[0] == "counts" && a.size() == 2) {
    rc = Counts();
  } else {
    Say("usage: load_worker mix|hold|takeover|counts DEVICE ...");
  }
  KamvioExit();
  return rc;
}
