// SPDX-License-Identifier: MIT
// The contact sheet's thumbnails beside bare KamvioGetImage(1, ...) calls:
// a card of 2,000 real pictures (hard links of one the virtual camera took),
// served by one kamvio-camera process, fetched in this process by
//   bare     KamvioGetImage(1, ...) per file into one buffer of the right size;
//   sheet    the sheet's own thumbnail step (FetchThumbnails, through
//            QxKamvio.hpp: a cell per file, its thumbnail as RGB);
//   + times  that and the capture time of each file, and the PNG drawn: what
//            `kamvio sheet` does once the card is listed.
// Rounds alternate the order of the sides; each figure is the median of
// the rounds after one warm-up (which also fills the camera's thumbnail
// cache). The camera runs pinned to one core and this program to another
// when two are allowed, as in channel_bench.
//
//   kamvio_sheet_bench [--files N] [--rounds R]
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.hpp"
#include "cli/sheet/contact_sheet.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t g_camera = -1;  // stopped on the way out, whatever the way
std::string g_dir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kamvio_sheet_bench: %s\n", what.c_str());
  if (g_camera > 0) ::kill(g_camera, SIGTERM);
  if (!g_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
  }
  std::exit(1);
}

bool Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

pid_t StartCamera(const std::string& card, const std::string& socket, int cpu) {
  ::unlink(socket.c_str());
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (cpu >= 0) Pin(0, cpu);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(KAMVIO_CAMERA_PROGRAM, KAMVIO_CAMERA_PROGRAM, "--dir", card.c_str(), "--socket", socket.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  g_camera = pid;
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the camera did not start");
}

void StopCamera(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  g_camera = -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  char dirTemplate[] = "/tmp/kamvio-sheet-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) Die("mkdtemp");
  const fs::path dir = dirTemplate;
  g_dir = dir.string();
  const fs::path card = dir / "card";
  const std::string socket = (dir / "camera.sock").string();
  fs::create_directories(card);
  ::setenv("KAMVIO_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("KAMVIO_TRACE");

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const bool pinned = cpus.size() >= 2;

  // One picture taken by the camera, then the card of hard links.
  std::string first;
  {
    const pid_t camera = StartCamera(card.string(), socket, -1);
    {
      qxkamvio::Session session(socket);
      first = session.Capture();
    }
    StopCamera(camera);
  }
  const fs::path photo = dir / "photo.jpg";
  fs::rename(card / first, photo);
  fs::remove_all(card / "DCIM");
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    char folder[32], name[32];
    std::snprintf(folder, sizeof folder, "DCIM/%03dKAMVI", 100 + i / 100);
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i + 1);
    fs::create_directories(card / folder);
    fs::create_hard_link(photo, card / folder / name);
    paths.push_back(std::string(folder) + "/" + name);
  }

  const pid_t camera = StartCamera(card.string(), socket, pinned ? cpus[1] : -1);
  if (pinned && !Pin(0, cpus[0])) Die("pinning");
  double bare = 0, sheet = 0, whole = 0;
  {
    qxkamvio::Session session(socket);
    const qxkamvio::Thumbnail sample = session.GetThumbnail(paths[0]);
    std::vector<uint8_t> buffer(static_cast<size_t>(3) * sample.width * sample.height);

    auto bareRound = [&] {
      for (const std::string& path : paths) {
        const size_t slash = path.rfind('/');
        char folder[32];
        std::snprintf(folder, sizeof folder, "%s", path.substr(0, slash).c_str());
        int size = static_cast<int>(buffer.size());
        int h = 0, w = 0;
        if (KamvioGetImage(1, folder, path.c_str() + slash + 1, buffer.data(), &size, &h, &w, nullptr) != 1) {
          Die("KamvioGetImage " + path);
        }
      }
    };
    auto sheetRound = [&] {
      int failed = 0;
      const auto cells = kamvio::cli::FetchThumbnails(session, paths, {}, {}, &failed);
      if (failed != 0 || cells.size() != paths.size()) Die("the sheet's thumbnails");
    };
    auto wholeRound = [&] {
      int failed = 0;
      auto cells = kamvio::cli::FetchThumbnails(session, paths, {}, {}, &failed);
      for (size_t i = 0; i < cells.size(); ++i) {
        const qxkamvio::Timestamp t = session.Captured(paths[i]);
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        cells[i].captured = text;
      }
      std::FILE* sink = std::fopen("/dev/null", "wb");
      std::string error;
      if (sink == nullptr || !kamvio::cli::WriteSheetPng(sink, "bench", cells, &error)) Die("drawing: " + error);
      std::fclose(sink);
    };

    bareRound();  // warm-up: the camera's thumbnail cache, page faults
    sheetRound();
    wholeRound();
    std::vector<double> b, s, w;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        b.push_back(Seconds(bareRound));
        s.push_back(Seconds(sheetRound));
      } else {
        s.push_back(Seconds(sheetRound));
        b.push_back(Seconds(bareRound));
      }
      w.push_back(Seconds(wholeRound));
    }
    bare = Median(b);
    sheet = Median(s);
    whole = Median(w);
    std::printf("%d files, %dx%d thumbnails, %d rounds, medians; camera and client %s\n", files, sample.width,
                sample.height, rounds, pinned ? "pinned to different cores" : "unpinned (one core allowed)");
  }
  StopCamera(camera);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("%-34s %10s %14s %8s\n", "", "seconds", "thumbnails/s", "ratio");
  std::printf("%-34s %10.3f %14.0f %8s\n", "bare KamvioGetImage(1, ...)", bare, files / bare, "1");
  std::printf("%-34s %10.3f %14.0f %8.3f\n", "sheet: thumbnails", sheet, files / sheet, bare / sheet);
  std::printf("%-34s %10.3f %14.0f %8.3f\n", "sheet: + capture times, PNG drawn", whole, files / whole,
              bare / whole);
  return 0;
}
