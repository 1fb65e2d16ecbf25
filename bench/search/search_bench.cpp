// SPDX-License-Identifier: MIT
// What the search by name costs: `kamvio ls` of a card past the listings,
// served by kamvio-camera (a Unix socket), against the same card cut back to
// what the listings hold. Three cards of one folder: 4,437 files (the
// listings hold all, no search), 4,600 (163 found by name, one query each)
// and 4,437 + 163 named against the rule (the search misses 100 numbers in
// a row, then stops). Prints the median time of each and the difference.
//
//   kamvio_search_bench [--rounds R] [--dir WORKDIR]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

pid_t Spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Seconds `kamvio ls` took against the camera on `socket`.
double TimedLs(const std::string& socket, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn({KAMVIO_PROGRAM, "--device", socket, "ls"}, out);
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string dir = (fs::temp_directory_path() / "kamvio-search-bench").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  fs::remove_all(dir);
  fs::create_directories(fs::path(dir) / "runtime");
  setenv("KAMVIO_RUNTIME_DIR", (fs::path(dir) / "runtime").c_str(), 1);
  const fs::path photo = fs::path(dir) / "photo.jpg";
  {
    const fs::path first = fs::path(dir) / "first";
    fs::create_directories(first);
    const pid_t pid = Spawn({KAMVIO_PROGRAM, "--virtual", first.string(), "capture"}, dir + "/capture.out");
    waitpid(pid, nullptr, 0);
    fs::copy_file(first / "DCIM/100KAMVI/IMG_0001.JPG", photo);
  }
  struct Card {
    const char* what;
    int files;
    const char* pastPrefix;  // the names of the files past 4,437
  };
  const Card cards[] = {{"4437 files, all listed", 4437, "IMG_"},
                        {"4600 files, 163 found by name", 4600, "IMG_"},
                        {"4600 files, 163 out of the rule (100 misses)", 4600, "MVI_"}};
  std::vector<double> medians;
  for (const Card& c : cards) {
    const fs::path card = fs::path(dir) / "card";
    fs::remove_all(card);
    fs::create_directories(card / "DCIM/100KAMVI");
    for (int i = 1; i <= c.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d.JPG", i <= 4437 ? "IMG_" : c.pastPrefix, i);
      fs::create_hard_link(photo, card / "DCIM/100KAMVI" / name);
    }
    const std::string socket = dir + "/cam.sock";
    fs::remove(socket);
    const pid_t camera = Spawn({KAMVIO_CAMERA_PROGRAM, "--dir", card.string(), "--socket", socket}, dir + "/camera.out");
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) times.push_back(TimedLs(socket, dir + "/ls.out"));
    kill(camera, SIGTERM);
    waitpid(camera, nullptr, 0);
    medians.push_back(Median(times));
    std::printf("%-46s kamvio ls: median %.3f s of %d rounds\n", c.what, medians.back(), rounds);
  }
  std::printf("past the listings: %+.3f s for 163 found, %+.3f s for 100 misses (per query: %.2f ms, %.2f ms)\n",
              medians[1] - medians[0], medians[2] - medians[0], (medians[1] - medians[0]) * 1000 / 163,
              (medians[2] - medians[0]) * 1000 / 100);
  fs::remove_all(dir);
  return 0;
}
