// SPDX-License-Identifier: MIT
// The library's share of the channel: the same work done once through the
// exports and once by a raw client, in one run, against one virtual camera
// process on one socket path.
//
// The raw client is written from the wire format alone: it sends the same
// requests (GetProperty "mhbs", then ReadFileData blocks; GetStatus for the
// ping-pong), reads the same 12-byte header and 12-byte descriptor, and reads
// the data in pieces of at most 2048 bytes on a blocking socket, storing them
// into a buffer of the file's size at the block's offset, as the library
// stores them into the caller's buffer. It takes no lock and purges nothing;
// that difference is part of what is measured.
//
// Discipline: the camera runs pinned to one core and this program to
// another (when two are allowed), every measurement is repeated in rounds
// that alternate which side goes first, and the figures are medians. A
// ratio is the library's throughput over the raw client's (raw time over
// library time), so 1.0 means the library adds nothing.
//
// Exchanges are timed in samples of 250, in eight times as many rounds.
//
//   kamvio_channel_bench [--camera PATH] [--rounds N] [--mib N] [--limit N] [--only library|raw]
//
// --limit measures one block limit instead of 4096 and 65536; --only runs
// one side alone (no ratios), for strace -c, perf or callgrind.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"

#ifndef KAMVIO_CAMERA_PROGRAM
#define KAMVIO_CAMERA_PROGRAM "kamvio-camera"
#endif

namespace {

constexpr uint16_t kGetStatus = 0x03;
constexpr uint16_t kGetProperty = 0x11;
constexpr uint16_t kReadFileData = 0x42;
constexpr uint32_t kPiece = 2048;
constexpr char kFolder[] = "DCIM/100KAMVI";
constexpr char kName[] = "BENCH001.BIN";

// The camera process and the card folder, so that a failure ends both too.
pid_t g_cameraPid = -1;
std::string g_dir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kamvio_channel_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
  if (g_cameraPid > 0) {
    ::kill(g_cameraPid, SIGTERM);
    ::waitpid(g_cameraPid, nullptr, 0);
  }
  if (!g_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  }
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- The raw client ----------------------------------------------------------

void Put32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The 12-byte header: length (bytes after the field), version 1, three
// reserved zeros, command, result 0.
void PutHeader(uint8_t* at, uint32_t length, uint16_t command) {
  std::memset(at, 0, 12);
  Put32(at, length);
  at[4] = 1;
  at[8] = static_cast<uint8_t>(command >> 8);
  at[9] = static_cast<uint8_t>(command);
}

class RawClient {
 public:
  explicit RawClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One GetStatus request and its whole reply.
  void Status() {
    uint8_t request[12];
    PutHeader(request, 8, kGetStatus);
    Send(request, sizeof request);
    uint8_t payload[256];
    ReadPayload(ReadHeader(), payload, sizeof payload);
  }

  // GetProperty "mhbs", then the file block by block into `into`; the
  // file's size.
  uint32_t Download(std::vector<uint8_t>* into) {
    uint8_t property[16];
    PutHeader(property, 12, kGetProperty);
    std::memcpy(property + 12, "mhbs", 4);
    Send(property, sizeof property);
    uint8_t value[4096];
    const uint32_t got = ReadPayload(ReadHeader(), value, sizeof value);
    if (got < 16) Die("short mhbs reply");
    const uint32_t limit = Get32(value + 12);

    uint32_t total = 0x00FFFFFF;
    uint32_t received = 0;
    while (received < total) {
      uint8_t request[80] = {};
      PutHeader(request, 76, kReadFileData);
      Put32(request + 12, 2);  // drive
      std::memcpy(request + 16, kFolder, sizeof kFolder);
      std::memcpy(request + 48, kName, sizeof kName);
      Put32(request + 64, 0);  // data type: the file
      Put32(request + 68, received);
      Put32(request + 72, std::min(total - received, limit));
      Put32(request + 76, total);
      Send(request, sizeof request);
      const uint32_t payload = ReadHeader();
      uint8_t descriptor[12];
      ReadExactly(descriptor, sizeof descriptor);
      total = Get32(descriptor + 8);
      if (into->size() < total) into->resize(total);
      if (payload < 12) Die("reply without its descriptor");
      const uint32_t data = payload - 12;
      if (received + data > total) Die("block past the total");
      ReadExactly(into->data() + received, data);
      received += data;
    }
    return total;
  }

 private:
  void Send(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) Die("send");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  // Reads n bytes in pieces of at most 2048.
  void ReadExactly(uint8_t* p, uint32_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, std::min(n, kPiece));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) Die("read");
      p += r;
      n -= static_cast<uint32_t>(r);
    }
  }

  // The reply's payload length.
  uint32_t ReadHeader() {
    uint8_t header[12];
    ReadExactly(header, sizeof header);
    if (header[10] != 0 || header[11] != 0) {
      Die("camera refused command " + std::to_string(header[8] << 8 | header[9]) + " with " +
          std::to_string(header[10] << 8 | header[11]));
    }
    return Get32(header) - 8;
  }

  // Keeps the first `capacity` bytes and drains the rest; what was kept.
  uint32_t ReadPayload(uint32_t size, uint8_t* area, uint32_t capacity) {
    const uint32_t keep = std::min(size, capacity);
    ReadExactly(area, keep);
    uint8_t scratch[kPiece];
    for (uint32_t left = size - keep; left > 0;) {
      const uint32_t n = std::min(left, kPiece);
      ReadExactly(scratch, n);
      left -= n;
    }
    return keep;
  }

  int fd_ = -1;
};

// --- The camera process ---------------------------------------------------------

bool Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

struct Camera {
  pid_t pid = -1;
  std::string socketPath;
};

Camera StartCamera(const std::string& program, const std::string& dir, int cpu) {
  Camera camera;
  camera.socketPath = dir + "/camera.sock";
  camera.pid = ::fork();
  if (camera.pid < 0) Die("fork");
  if (camera.pid > 0) g_cameraPid = camera.pid;
  if (camera.pid == 0) {
    if (cpu >= 0) Pin(0, cpu);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) {  // its greeting would break up the table
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    const std::string card = dir + "/card";
    ::execl(program.c_str(), program.c_str(), "--dir", card.c_str(), "--socket", camera.socketPath.c_str(),
            static_cast<char*>(nullptr));
    std::perror("exec kamvio-camera");
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(camera.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return camera;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the camera did not start");
}

void StopCamera(const Camera& camera) {
  ::kill(camera.pid, SIGTERM);
  int status = 0;
  ::waitpid(camera.pid, &status, 0);
}

void WriteCard(const std::string& dir, size_t bytes) {
  const std::string folder = dir + "/card/" + kFolder;
  for (const std::string& d : {dir + "/card", dir + "/card/DCIM", folder}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) Die("mkdir " + d);
  }
  std::vector<uint8_t> content(bytes);
  uint32_t seed = 1;
  for (auto& b : content) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  const std::string file = folder + "/" + kName;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
    Die("writing " + file);
  }
}

// --- Measurement ------------------------------------------------------------------

struct Figure {
  const char* name;
  double libraryMedian;  // seconds per unit
  double rawMedian;
  double unitBytes;      // 0 for exchanges
};

// "library" or "raw" runs that side alone, for a profiler; empty runs both.
std::string g_only;

// Runs both sides `rounds` times, alternating which goes first.
Figure Compare(const char* name, int rounds, double unitBytes, const std::function<double()>& library,
               const std::function<double()>& raw) {
  if (!g_only.empty()) {
    const auto& side = g_only == "library" ? library : raw;
    std::vector<double> times;
    for (int r = 0; r <= rounds; ++r) times.push_back(side());
    const double m = Median(times);
    return {name, m, m, unitBytes};
  }
  library();  // warm-up: caches, page faults, the camera's file
  raw();
  std::vector<double> lib, rawTimes;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      lib.push_back(library());
      rawTimes.push_back(raw());
    } else {
      rawTimes.push_back(raw());
      lib.push_back(library());
    }
  }
  return {name, Median(lib), Median(rawTimes), unitBytes};
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = KAMVIO_CAMERA_PROGRAM;
  int rounds = 15;
  size_t mib = 16;
  std::vector<uint32_t> limits = {4096, 65536};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--camera" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      g_only = argv[++i];
    } else if (arg == "--limit" && i + 1 < argc) {
      limits = {static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10))};
    } else if (arg == "--mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: %s [--camera PATH] [--rounds N] [--mib N] [--limit N] [--only library|raw]\n", argv[0]);
      return 2;
    }
  }
  const size_t fileBytes = mib << 20;

  char dirTemplate[] = "/tmp/kamvio-channel-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) Die("mkdtemp");
  const std::string dir = dirTemplate;
  g_dir = dir;
  WriteCard(dir, fileBytes);
  ::setenv("KAMVIO_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("KAMVIO_TRACE");

  // Two allowed cores: the camera on one, this program on the other.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const bool pinned = cpus.size() >= 2;
  const Camera camera = StartCamera(program, dir, pinned ? cpus[1] : -1);
  if (pinned && !Pin(0, cpus[0])) Die("pinning");

  if (KamvioInitialize(camera.socketPath.c_str()) != 1) Die("KamvioInitialize");
  RawClient rawClient(camera.socketPath);

  std::vector<uint8_t> libraryBuffer(fileBytes);
  std::vector<uint8_t> rawBuffer(fileBytes);
  std::vector<Figure> figures;
  std::vector<std::string> names;
  names.reserve(4);  // the figures keep pointers to these names

  for (uint32_t limit : limits) {
    if (KamvioSetProperty("mhbs", 0, &limit, 0) != 1) Die("setting mhbs");
    auto library = [&] {
      char path[sizeof kFolder];
      std::memcpy(path, kFolder, sizeof kFolder);
      int size = static_cast<int>(libraryBuffer.size());
      const auto start = Clock::now();
      const int ok = KamvioGetImage(0, path, kName, libraryBuffer.data(), &size, nullptr, nullptr, nullptr);
      const double t = Seconds(start);
      if (ok != 1 || static_cast<size_t>(size) != fileBytes) Die("library download");
      return t;
    };
    auto raw = [&] {
      const auto start = Clock::now();
      const uint32_t size = rawClient.Download(&rawBuffer);
      const double t = Seconds(start);
      if (size != fileBytes) Die("raw download");
      return t;
    };
    names.push_back("download, block limit " + std::to_string(limit));
    figures.push_back(Compare(names.back().c_str(), rounds, static_cast<double>(fileBytes), library, raw));
    if (g_only.empty() && libraryBuffer != rawBuffer) Die("the two sides downloaded different bytes");
  }

  // Short samples, eight times as many: the round trip is what the load on
  // the machine moves most, and finely alternated samples share its drift.
  constexpr int kExchanges = 250;
  auto libraryPing = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
      if (KamvioIsKamvioConnected() == 0) Die("KamvioIsKamvioConnected");
    }
    return Seconds(start) / kExchanges;
  };
  auto rawPing = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) rawClient.Status();
    return Seconds(start) / kExchanges;
  };
  figures.push_back(Compare("single exchange (GetStatus)", 8 * rounds, 0, libraryPing, rawPing));

  KamvioExit();
  StopCamera(camera);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("%zu MiB file, %d rounds per figure, medians; camera and client %s\n", mib, rounds,
              pinned ? "pinned to different cores" : "unpinned (one core allowed)");
  std::printf("%-30s %16s %16s %8s\n", "", "library", "raw client", "ratio");
  for (const Figure& f : figures) {
    char lib[32], raw[32];
    if (f.unitBytes > 0) {
      std::snprintf(lib, sizeof lib, "%.0f MB/s", f.unitBytes / f.libraryMedian / 1e6);
      std::snprintf(raw, sizeof raw, "%.0f MB/s", f.unitBytes / f.rawMedian / 1e6);
    } else {
      std::snprintf(lib, sizeof lib, "%.1f us", f.libraryMedian * 1e6);
      std::snprintf(raw, sizeof raw, "%.1f us", f.rawMedian * 1e6);
    }
    if (!g_only.empty()) {
      std::printf("%-30s %16s (%s alone)\n", f.name, g_only == "library" ? lib : raw, g_only.c_str());
      continue;
    }
    std::printf("%-30s %16s %16s %8.3f\n", f.name, lib, raw, f.rawMedian / f.libraryMedian);
  }
  return 0;
}
