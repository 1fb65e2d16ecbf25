// SPDX-License-Identifier: MIT
// kamvio's import against a plain download of the same files: a card of
// 2,000 small real pictures, served by kamvio-camera, fetched by
// `kamvio get --all` (plan, ledger, output folder lock), by
// `kamvio get --all --verify` (each copy read back from the disk) and by
// `kamvio get FILE...` (no ledger), into fresh folders on the same file
// system, in alternating rounds. Both kinds of get make their files durable
// the same way (per batch: files synced, renamed, folders synced), so the
// ratio is what the import's plan and ledger cost. Prints the time of each
// round, the median of each and their ratios, the bytes each run wrote
// against the bytes of the photos, and the machine's load before and after.
//
//   kamvio_import_bench [--files N] [--rounds R] [--dir WORKDIR]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  unsigned long long written = 0;
  int code = -1;
};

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

// Runs to the end; the bytes it passed to write(), read while it is a zombie.
Run Timed(const std::vector<std::string>& args, const std::string& out) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(args, out);
  siginfo_t info{};
  if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") run.written = value;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  int rounds = 3;
  std::string dir = (fs::temp_directory_path() / "kamvio-import-bench").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  fs::remove_all(dir);
  const fs::path card = fs::path(dir) / "card";
  const fs::path runtime = fs::path(dir) / "runtime";
  fs::create_directories(runtime);
  setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1);
  // One picture the virtual camera takes, hard-linked into a full folder.
  fs::create_directories(card);
  if (Timed({KAMVIO_PROGRAM, "--virtual", card.string(), "capture"}, dir + "/capture.out").code != 0) {
    std::fprintf(stderr, "cannot take the first picture\n");
    return 1;
  }
  const fs::path photo = card / "DCIM/100KAMVI/IMG_0001.JPG";
  for (int i = 2; i <= files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
    fs::create_hard_link(photo, card / "DCIM/100KAMVI" / name);
  }
  const unsigned long long photoBytes = static_cast<unsigned long long>(files) * fs::file_size(photo);
  const std::string socket = dir + "/cam.sock";
  const pid_t camera = Spawn({KAMVIO_CAMERA_PROGRAM, "--dir", card.string(), "--socket", socket}, dir + "/camera.out");
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<std::string> plain = {KAMVIO_PROGRAM, "-q", "--device", socket, "get"};
  for (int i = 1; i <= files; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "DCIM/100KAMVI/IMG_%04d.JPG", i);
    plain.push_back(name);
  }
  std::vector<double> importTimes, plainTimes, verifyTimes;
  std::printf("%d files, %.1f MB of photos; load average %s\n", files, static_cast<double>(photoBytes) / 1e6,
              LoadAverage().c_str());
  for (int round = 0; round < rounds; ++round) {
    const std::string a = dir + "/import" + std::to_string(round);
    const std::string b = dir + "/plain" + std::to_string(round);
    const std::string c = dir + "/verify" + std::to_string(round);
    Run imported = Timed({KAMVIO_PROGRAM, "-q", "--device", socket, "get", "--all", "-o", a}, a + ".out");
    std::vector<std::string> args = plain;
    args.push_back("-o");
    args.push_back(b);
    Run got = Timed(args, b + ".out");
    Run verified =
        Timed({KAMVIO_PROGRAM, "-q", "--device", socket, "get", "--all", "--verify", "-o", c}, c + ".out");
    if (imported.code != 0 || got.code != 0 || verified.code != 0) {
      std::fprintf(stderr, "a run failed (import %d, get %d, verify %d); see %s\n", imported.code, got.code,
                   verified.code, dir.c_str());
      kill(camera, SIGTERM);
      return 1;
    }
    importTimes.push_back(imported.seconds);
    plainTimes.push_back(got.seconds);
    verifyTimes.push_back(verified.seconds);
    std::printf("round %d: get --all %.2f s (%.2fx the photo bytes written), get FILE... %.2f s (%.2fx), "
                "get --all --verify %.2f s\n",
                round + 1, imported.seconds, static_cast<double>(imported.written) / static_cast<double>(photoBytes),
                got.seconds, static_cast<double>(got.written) / static_cast<double>(photoBytes), verified.seconds);
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove_all(c);
  }
  // Throughput ratio: 1.0 means the import costs what a plain get costs.
  std::printf("median: get --all %.2f s, get FILE... %.2f s, get --all --verify %.2f s\n", Median(importTimes),
              Median(plainTimes), Median(verifyTimes));
  std::printf("import / get %.2f (throughput), --verify costs %+.0f%% over get --all; load average %s\n",
              Median(plainTimes) / Median(importTimes),
              100.0 * (Median(verifyTimes) / Median(importTimes) - 1.0), LoadAverage().c_str());
  kill(camera, SIGTERM);
  waitpid(camera, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
