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
// the purge's 1 ms wait. Then the library beside itself: two processes
// looping single exchanges at once (both always waiting, so the lock makes
// them take turns) against one process alone, ratio = the time per exchange
// alone / the time per exchange of the two together (aggregate); and three
// processes downloading the file at once against one alone, ratio = the
// aggregate rate / the rate alone. The other processes are this program
// again (--peer), started before the camera is opened and told when to go
// through a pipe, so that all begin at the same moment. The guest's CPU is
// emulated: only the ratios mean anything.
//
//   usb_guest_bench [ROUNDS]   (default 9)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool LibraryExchanges(int n) {
  bool ok = true;
  for (int i = 0; i < n; ++i) ok = ok && KamvioIsKamvioConnected() != 0;
  return ok;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One side of a case, in steady-clock nanoseconds (the same clock in every
// process of the machine).
struct Span {
  bool ok;
  int64_t start, end;
};

// The other library processes. Each waits for a line "x NODE N" (N single
// exchanges) or "d NODE" (one download, checked against the card), opens
// NODE, answers "r" when open, begins at "g", answers "ok|bad START END"
// and closes the camera again, so that between cases no process but the
// measured ones has it open.
int PeerMain(const std::string& card) {
  std::vector<uint8_t> want(kFileSize), got;
  std::ifstream(card + "/DCIM/100KAMVI/BIG.BIN", std::ios::binary)
      .read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size()));
  char line[512];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char kind = 0, node[400] = {};
    int n = 0;
    if (std::sscanf(line, "%c %399s %d", &kind, node, &n) < 2) return 2;
    const bool open = KamvioInitialize(node) == 1;
    std::printf("r\n");
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
    const int64_t start = Now();
    bool ok = open && (kind == 'x' ? LibraryExchanges(n) : LibraryDownload(kFileSize, &got) && got == want);
    const int64_t end = Now();
    KamvioExit();
    std::printf("%s %lld %lld\n", ok ? "ok" : "bad", static_cast<long long>(start), static_cast<long long>(end));
    std::fflush(stdout);
  }
  return 0;
}

class Peer {
 public:
  bool Start(const char* self) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(self, self, "--peer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    return to_ != nullptr && from_ != nullptr;
  }
  ~Peer() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Opens the camera; true once the peer says it is ready.
  bool Ready(const std::string& command) {
    char line[64];
    return std::fprintf(to_, "%s\n", command.c_str()) > 0 && std::fflush(to_) == 0 &&
           std::fgets(line, sizeof line, from_) != nullptr && line[0] == 'r';
  }
  void Go() {
    std::fputs("g\n", to_);
    std::fflush(to_);
  }
  Span Result() {
    char line[128], verdict[8] = {};
    long long start = 0, end = 0;
    if (std::fgets(line, sizeof line, from_) == nullptr ||
        std::sscanf(line, "%7s %lld %lld", verdict, &start, &end) != 3) {
      return {false, 0, 0};
    }
    return {std::strcmp(verdict, "ok") == 0, start, end};
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// This process and peers[0..others) at once: each runs `command` (this
// process through `own`); the seconds from the first start to the last end.
template <typename Own>
double Together(std::vector<Peer>& peers, size_t others, const std::string& node, const std::string& command,
                Own own, bool* ok) {
  *ok = KamvioInitialize(node.c_str()) == 1;
  for (size_t i = 0; i < others; ++i) *ok = peers[i].Ready(command) && *ok;
  std::vector<Span> spans;
  const int64_t start = Now();
  for (size_t i = 0; i < others; ++i) peers[i].Go();
  *ok = own() && *ok;
  spans.push_back({*ok, start, Now()});
  KamvioExit();
  for (size_t i = 0; i < others; ++i) spans.push_back(peers[i].Result());
  int64_t first = spans[0].start, last = spans[0].end;
  for (const Span& s : spans) {
    *ok = *ok && s.ok;
    first = std::min(first, s.start);
    last = std::max(last, s.end);
  }
  return static_cast<double>(last - first) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string card = "/tmp/bench-card";
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return PeerMain(card);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int exchanges = 200;
  constexpr size_t kDownloaders = 3;
  if (!gadget::Available()) {
    std::fprintf(stderr, "usb_guest_bench: set KAMVIO_GADGET (run it through scripts/usb-guest.sh --bench)\n");
    return 2;
  }
  fs::create_directories(card + "/DCIM/100KAMVI");
  const std::vector<uint8_t> file = WriteCard(card, kFileSize);
  // Before any camera is open here, so that no copy of its descriptors
  // lives on in them.
  std::vector<Peer> peers(kDownloaders - 1);
  for (Peer& p : peers) {
    if (!p.Start("/proc/self/exe")) {
      std::fprintf(stderr, "usb_guest_bench: could not start a second process\n");
      return 1;
    }
  }

  int failures = 0;
  std::printf("%d rounds; a %u MiB download, %d exchanges per round\n", rounds, kFileSize >> 20, exchanges);
  std::printf("%-20s %20s %9s %9s %9s %9s %16s %16s\n", "case", "ratio min/med/max", "lib s", "raw s", "lib MB/s",
              "raw MB/s", "lib in/out/purge", "raw in/out/purge");
  for (uint32_t mhbs : {4096u, 65536u}) {
    const std::string node = gadget::Start(card, {"--mhbs", std::to_string(mhbs)});
    if (node.empty()) {
      std::printf("block limit %u: the camera did not come up\n", mhbs);
      ++failures;
      continue;
    }
    Raw raw;
    std::vector<double> lib, rawTimes, libX, rawX, twoX, manyD;
    Counts libDownload, rawDownload, libExchange, rawExchange;
    std::vector<uint8_t> got;
    const unsigned long blocks = (kFileSize + mhbs - 1) / mhbs;
    // One warm-up of each side, not counted.
    bool ok = KamvioInitialize(node.c_str()) == 1 && LibraryDownload(kFileSize, &got);
    KamvioExit();
    ok = ok && raw.Open(0x1d6b, 0x0104) && raw.Download("BIG.BIN", mhbs, &got);
    raw.Close();
    for (int r = 0; r < rounds && ok; ++r) {
      // Each side has the camera open only for its own turn.
      auto library = [&] {
        if (KamvioInitialize(node.c_str()) != 1) return false;
        auto start = Clock::now();
        g_counts = {};
        const bool good = LibraryDownload(kFileSize, &got) && got == file;
        lib.push_back(Seconds(start));
        libDownload = g_counts;
        start = Clock::now();
        g_counts = {};
        const bool status = LibraryExchanges(exchanges);
        libX.push_back(Seconds(start));
        libExchange = g_counts;
        KamvioExit();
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
      // Beside the library alone of this round: two processes exchanging,
      // then kDownloaders downloading.
      auto together = [&] {
        bool good = false, all = false;
        twoX.push_back(Together(peers, 1, node, "x " + node + " " + std::to_string(exchanges),
                                [&] { return LibraryExchanges(exchanges); }, &good));
        manyD.push_back(Together(peers, kDownloaders - 1, node, "d " + node,
                                 [&] { return LibraryDownload(kFileSize, &got) && got == file; }, &all));
        return good && all;
      };
      const bool both = r % 2 == 0 ? library() && rawSide() && together() : together() && rawSide() && library();
      if (!both) {
        std::printf("block limit %u: round %d failed\n", mhbs, r);
        ok = false;
      }
    }
    if (!ok || lib.size() != static_cast<size_t>(rounds)) {
      ++failures;
      continue;
    }
    const double mb = kFileSize / 1e6;
    char name[32];
    const Spread libD = Of(lib), rawD = Of(rawTimes), libE = Of(libX), rawE = Of(rawX);
    std::snprintf(name, sizeof name, "download, limit %u", mhbs);
    std::printf("%-20s %20s %9.3f %9.3f %9.2f %9.2f %16s %16s\n", name, Text(Of(Ratios(rawTimes, lib))).c_str(),
                libD.median, rawD.median, mb / libD.median, mb / rawD.median,
                PerExchange(libDownload, blocks).c_str(), PerExchange(rawDownload, blocks).c_str());
    std::snprintf(name, sizeof name, "exchange, limit %u", mhbs);
    std::printf("%-20s %20s %9.5f %9.5f %9s %9s %16s %16s\n", name, Text(Of(Ratios(rawX, libX))).c_str(),
                libE.median / exchanges, rawE.median / exchanges, "-", "-",
                PerExchange(libExchange, exchanges).c_str(), PerExchange(rawExchange, exchanges).c_str());
    // Alone / together: per exchange, libX / n against twoX / 2n.
    std::vector<double> twoRatio, manyRatio;
    for (size_t i = 0; i < libX.size(); ++i) {
      twoRatio.push_back(2 * libX[i] / twoX[i]);
      manyRatio.push_back(kDownloaders * lib[i] / manyD[i]);
    }
    const Spread two = Of(twoX), many = Of(manyD);
    std::printf("  two processes exchanging: alone/together per exchange %s; %.5f s alone, %.5f s together\n",
                Text(Of(twoRatio)).c_str(), libE.median / exchanges, two.median / (2.0 * exchanges));
    std::printf("  %zu processes downloading: aggregate/alone %s; %.2f MB/s alone, %.2f MB/s together\n",
                kDownloaders, Text(Of(manyRatio)).c_str(), mb / libD.median, kDownloaders * mb / many.median);
    // What the camera lock alone costs a hold here: taking and giving back
    // the kernel's lock on the node, with nobody else asking.
    const int lockFd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd >= 0) {
      constexpr int kPairs = 2000;
      struct flock fl {};
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      const auto start = Clock::now();
      for (int i = 0; i < kPairs; ++i) {
        fl.l_type = F_WRLCK;
        ::fcntl(lockFd, F_OFD_SETLK, &fl);
        fl.l_type = F_UNLCK;
        ::fcntl(lockFd, F_OFD_SETLK, &fl);
      }
      std::printf("  the lock alone: %.1f us per take and give back\n", Seconds(start) * 1e6 / kPairs);
      ::close(lockFd);
    }
  }
  gadget::Stop();
  return failures == 0 ? 0 : 1;
}
