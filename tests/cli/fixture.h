// SPDX-License-Identifier: MIT
// The end-to-end fixture of the kamvio tests: the real binary, run as a user
// would, against its built-in virtual camera (or kamvio-camera) on a card in
// a private temporary folder. Each test has its own runtime folder, sockets
// and TMPDIR, so the tests may run in parallel.
#ifndef KAMVIO_TESTS_CLI_FIXTURE_H
#define KAMVIO_TESTS_CLI_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kamvio_cli_test {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a file's modification time to `seconds` after 2024-05-01 12:00:00 UTC,
// which the virtual camera reports as the capture time of a picture
// without EXIF data.
inline void SetTime(const fs::path& path, int seconds) {
  struct timespec times[2] = {{1714564800 + seconds, 0}, {1714564800 + seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Files of a folder tree, relative, sorted; ledger and temporaries included.
inline std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class KamvioCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kamvio-cli-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    card_ = root_ / "card";
    out_ = root_ / "out";
    fs::create_directories(card_);
    fs::create_directories(root_ / "runtime");
    fs::create_directories(root_ / "tmp");
    // Own lock and shared section, so tests may run in parallel; own TMPDIR,
    // so what --virtual creates there can be checked.
    setenv("KAMVIO_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    unsetenv("KAMVIO_DEVICE");
    unsetenv("KAMVIO_TRACE");
    unsetenv("KAMVIO_READ_TIMEOUT_MS");
    // Two pictures taken with the tool itself make the card.
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
      Result r = OnCard({"capture"});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(std::string("DCIM/100KAMVI/") + name), std::string::npos) << r.out;
    }
    SetTime(card_ / "DCIM/100KAMVI/IMG_0001.JPG", 1);
    SetTime(card_ / "DCIM/100KAMVI/IMG_0002.JPG", 2);
  }
  void TearDown() override {
    if (camera_ > 0) StopCamera();
    fs::remove_all(root_);
  }

  // Starts a program with stdout and stderr going to files under root_;
  // `prefix` goes before the program (e.g. setpriv, prlimit).
  pid_t Spawn(std::vector<std::string> all, const std::string& tag) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string outPath = (root_ / (tag + ".out")).string();
    const std::string errPath = (root_ / (tag + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Another process takes the camera lock and keeps it until the file
  // root_/go appears; its pid, or -1.
  pid_t HoldTheCameraLock() {
    const pid_t holder = Spawn({SESSION_PROBE, "lock", "touch", (root_ / "held").string(), "wait-file",
                                (root_ / "go").string(), "unlock"},
                               "holder");
    for (int i = 0; i < 1000 && !fs::exists(root_ / "held"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(root_ / "held") ? holder : -1;
  }
  Result Wait(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = ReadFile(root_ / (tag + ".out"));
    r.err = ReadFile(root_ / (tag + ".err"));
    return r;
  }
  // Waits for pid like Wait, and reads what it wrote in all (the "wchar" of
  // /proc/PID/io: every byte passed to write(), files and pipes alike) while
  // it is a zombie, before it is reaped.
  Result WaitCountingWrites(pid_t pid, const std::string& tag, unsigned long long* written) {
    siginfo_t info {};
    *written = 0;
    if (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      std::istringstream io(ReadFile("/proc/" + std::to_string(pid) + "/io"));
      std::string key;
      unsigned long long value = 0;
      while (io >> key >> value) {
        if (key == "wchar:") *written = value;
      }
    }
    return Wait(pid, tag);
  }
  // A card of `files` pictures in folders of `perFolder` (DCIM/100KAMVI,
  // 101KAMVI, ...): hard links of one small real JPEG, so even thousands
  // cost no time or room.
  void MakeCard(const fs::path& card, int files, int perFolder) {
    const fs::path photo = root_ / "photo.jpg";
    if (!fs::exists(photo)) fs::copy_file(card_ / "DCIM/100KAMVI/IMG_0001.JPG", photo);
    for (int i = 0; i < files; ++i) {
      const fs::path folder = card / "DCIM" / (std::to_string(100 + i / perFolder) + "KAMVI");
      fs::create_directories(folder);
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i % 9999 + 1);
      fs::create_hard_link(photo, folder / name);
    }
  }
  // Renames IMG_NNNN.JPG of `folder` to MVI_NNNN.JPG for NNNN in [from, to]:
  // a prefix no listed file has, so a search by the camera's naming rule
  // cannot reach them (MVI_ sorts after IMG_: the listings show IMG_ first).
  void OutOfTheNamingRule(const fs::path& folder, int from, int to) {
    for (int n = from; n <= to; ++n) {
      char name[32], hidden[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", n);
      std::snprintf(hidden, sizeof hidden, "MVI_%04d.JPG", n);
      fs::rename(folder / name, folder / hidden);
    }
  }
  Result RunWith(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> all = prefix;
    all.push_back(KAMVIO_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return Wait(Spawn(all, "run"), "run");
  }
  Result Run(const std::vector<std::string>& args) { return RunWith({}, args); }
  Result OnCard(std::vector<std::string> args) {
    args.insert(args.begin(), {"--virtual", card_.string()});
    return Run(args);
  }

  // kamvio-camera on `card` at socket(), with faults; waits for the socket.
  void StartCamera(const fs::path& card, const std::vector<std::string>& faults) {
    std::vector<std::string> all = {KAMVIO_CAMERA, "--dir", card.string(), "--socket", Socket()};
    for (const std::string& f : faults) {
      all.push_back("--fault");
      all.push_back(f);
    }
    camera_ = Spawn(all, "camera");
    for (int i = 0; i < 500 && !fs::exists(Socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(Socket())) << ReadFile(root_ / "camera.err");
  }
  void StopCamera() {
    kill(camera_, SIGTERM);
    waitpid(camera_, nullptr, 0);
    camera_ = 0;
  }
  std::string Socket() const { return (root_ / "cam.sock").string(); }

  fs::path root_, card_, out_;
  pid_t camera_ = 0;
};

}  // namespace kamvio_cli_test

#endif
