// SPDX-License-Identifier: MIT
// Reading a file through `kamvio mount` beside `kamvio get` of the same
// file: a card with one file of --mib MiB (16 by default) served by
// kamvio-camera; in alternating rounds, `kamvio get FILE -o -` into
// /dev/null, and `cat MOUNT/FILE` into /dev/null from a mount started with
// --cache 0, so every round downloads the file again. Prints each round,
// the median of each side and their ratio (get time over mount time: the
// mount's throughput as a share of get's). `kamvio get` starts a process and
// opens the camera each time, which a read from a mounted folder does not:
// each round also times `kamvio counts` (start, open, one request) and the
// program prints the ratio again with that cost taken off get's time.
//
//   kamvio_mount_bench [--mib N] [--rounds R] [--limit BLOCK] [--dir WORKDIR]
//
// --limit sets the camera's block limit ("mhbs", 4096 by default) first.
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
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

pid_t Spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Seconds a command takes, its output thrown away; negative when it failed.
double Timed(const std::vector<std::string>& args, const std::string& err) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(args, "/dev/null", err);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Mounted(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir.string() + " ") != std::string::npos) return true;
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 16;
  int rounds = 9;
  int limit = 0;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--mib") {
      mib = std::atoi(argv[i + 1]);
    } else if (key == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (key == "--limit") {
      limit = std::atoi(argv[i + 1]);
    } else if (key == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--rounds R] [--limit BLOCK] [--dir WORKDIR]\n", argv[0]);
      return 2;
    }
  }
  if (mib < 1 || mib > 1024 || rounds < 1) {
    std::fprintf(stderr, "--mib 1..1024, --rounds 1 or more\n");
    return 2;
  }
  if (dir.empty()) {
    char templ[] = "/tmp/kamvio-mount-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    dir = templ;
  }
  const fs::path work = fs::absolute(dir);
  const fs::path card = work / "card";
  const fs::path mnt = work / "mnt";
  fs::create_directories(card / "DCIM/100KAMVI");
  fs::create_directories(mnt);
  fs::create_directories(work / "runtime");
  setenv("KAMVIO_RUNTIME_DIR", (work / "runtime").c_str(), 1);
  {
    std::mt19937 random(7);
    std::string bytes(static_cast<size_t>(mib) << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(card / "DCIM/100KAMVI/BIG.MOV", std::ios::binary) << bytes;
  }
  const std::string socket = (work / "cam.sock").string();
  const pid_t camera = Spawn({KAMVIO_CAMERA_PROGRAM, "--dir", card.string(), "--socket", socket},
                             (work / "camera.out").string(), (work / "camera.err").string());
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (limit > 0 && Timed({KAMVIO_PROGRAM, "--device", socket, "prop", "set", "mhbs", std::to_string(limit)},
                         (work / "prop.err").string()) < 0) {
    std::fprintf(stderr, "cannot set the block limit; see %s\n", (work / "prop.err").c_str());
  }
  const pid_t mounter = Spawn({KAMVIO_PROGRAM, "--device", socket, "mount", "--cache", "0", mnt.string()},
                              (work / "mount.out").string(), (work / "mount.err").string());
  for (int i = 0; i < 500 && !Mounted(mnt); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int code = 0;
  if (!Mounted(mnt)) {
    std::fprintf(stderr, "the mount did not come up; see %s\n", (work / "mount.err").c_str());
    code = 1;
  }
  const std::string file = "DCIM/100KAMVI/BIG.MOV";
  const std::vector<std::string> get = {KAMVIO_PROGRAM, "--device", socket, "get", file, "-o", "-"};
  const std::vector<std::string> cat = {"cat", (mnt / file).string()};
  std::vector<double> getTimes;
  std::vector<double> mountTimes;
  std::vector<double> startTimes;
  const std::vector<std::string> counts = {KAMVIO_PROGRAM, "--device", socket, "counts"};
  // One warm-up of each, then rounds that alternate which side goes first.
  for (int round = -1; code == 0 && round < rounds; ++round) {
    double g = 0;
    double m = 0;
    if (round % 2 == 0) {
      g = Timed(get, (work / "get.err").string());
      m = Timed(cat, (work / "cat.err").string());
    } else {
      m = Timed(cat, (work / "cat.err").string());
      g = Timed(get, (work / "get.err").string());
    }
    const double c = Timed(counts, (work / "counts.err").string());
    if (g < 0 || m < 0 || c < 0) {
      std::fprintf(stderr, "a run failed; see %s\n", work.c_str());
      code = 1;
      break;
    }
    if (round < 0) continue;
    std::printf("round %d: get %.3f s, mount %.3f s\n", round + 1, g, m);
    getTimes.push_back(g);
    mountTimes.push_back(m);
    startTimes.push_back(c);
  }
  if (code == 0) {
    const double g = Median(getTimes);
    const double m = Median(mountTimes);
    std::printf("block limit %d, %d MiB: kamvio get %.3f s (%.1f MiB/s), through the mount %.3f s (%.1f MiB/s); "
                "ratio %.2f\n",
                limit > 0 ? limit : 4096, mib, g, mib / g, m, mib / m, g / m);
    const double c = Median(startTimes);
    std::printf("kamvio counts (start, open, one request) %.3f s; get without it %.3f s; ratio %.2f\n", c, g - c,
                (g - c) / m);
  }
  kill(mounter, SIGTERM);
  waitpid(mounter, nullptr, 0);
  kill(camera, SIGTERM);
  waitpid(camera, nullptr, 0);
  if (!Mounted(mnt) && dir.rfind("/tmp/kamvio-mount-bench-", 0) == 0) fs::remove_all(work);
  return code;
}
