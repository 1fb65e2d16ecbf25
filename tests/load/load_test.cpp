// SPDX-License-Identifier: MIT
// Load, kill and silent-camera tests: several processes share one virtual
// camera (kamvio-camera in check mode, which counts every request that
// breaks into another link's exchange or transfer) through the library, each
// in a runtime directory and on a socket of the test's own, so ctest -j is
// safe. Each test prints its figures on a line starting "figures:".
//
// Sizes, small for CI by default; KAMVIO_LOAD_FULL=1 runs them at full size
// (8 processes x 200 operations, 100 kills), and each may be set alone:
//   KAMVIO_LOAD_PROCESSES (4)  KAMVIO_LOAD_OPS (25)  KAMVIO_KILL_ROUNDS (4)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/sha256.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kBoundMs = 60000;  // no wait of the test lasts longer

int64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int Size(const char* name, int small, int full) {
  if (const char* v = std::getenv(name)) return std::max(1, std::atoi(v));
  const char* all = std::getenv("KAMVIO_LOAD_FULL");
  return all != nullptr && std::string(all) == "1" ? full : small;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A program started with one of its outputs (stdout or stderr) on a pipe,
// read line by line with a deadline. Killed and reaped if still running at
// the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, bool readStderr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], readStderr ? 2 : 1);
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e != nullptr; ++e) envStrings.push_back(*e);  // earlier ones win
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next line, or "" at end of output or after the deadline.
  std::string Line(int timeoutMs = kBoundMs) {
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const int64_t left = (deadline - MonotonicNs()) / 1000000;
      if (left <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        if (buffer_.empty()) return "";
        buffer_ += '\n';
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // The first line that starts with prefix (others are skipped), or "".
  std::string LineStarting(const std::string& prefix, int timeoutMs = kBoundMs) {
    for (;;) {
      std::string line = Line(timeoutMs);
      if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
  }
  bool Exited() {
    int status;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    pid_ = -1;
    return true;
  }
  // Exit status, or -1 when it did not exit normally in time.
  int Wait(int timeoutMs = kBoundMs) {
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    while (pid_ > 0 && !Exited()) {
      if (MonotonicNs() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string buffer_;
};

// A card in a fresh folder, kamvio-camera in check mode serving it, and the
// environment that puts a worker in the test's own runtime directory.
class SharedCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kamvio-load-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    work_ = templ;
    card_ = work_ / "card";
    fs::create_directories(card_ / "DCIM/100KAMVI");
    fs::create_directories(work_ / "run");
    socket_ = (work_ / "cam.sock").string();
  }
  void TearDown() override {
    camera_.reset();
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  void StartCamera(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args = {KAMVIO_CAMERA, "--dir", card_.string(), "--socket", socket_, "--check"};
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    camera_ = std::make_unique<Child>(args, std::vector<std::string>{}, true);
    ASSERT_TRUE(camera_->Started());
    ASSERT_EQ(camera_->LineStarting("listening on"), "listening on " + socket_);
  }
  // Stops the camera; its lock violations, or -1 when it did not report.
  long StopCamera(uint64_t* requests = nullptr) {
    ::kill(camera_->Pid(), SIGTERM);
    std::string report;
    int shown = 0;
    for (std::string line; report.empty() && !(line = camera_->Line()).empty();) {
      if (line.rfind("check: ", 0) == 0) {
        report = line;
      } else if (++shown <= 10) {
        std::printf("camera: %s\n", line.c_str());  // what the check saw, for the log
      }
    }
    const int status = camera_->Wait();
    unsigned long long n = 0, v = 0;
    if (std::sscanf(report.c_str(), "check: %llu requests, %llu lock violations", &n, &v) != 2) return -1;
    EXPECT_EQ(status, v > 0 ? 3 : 0);
    if (requests != nullptr) *requests = n;
    return static_cast<long>(v);
  }
  std::unique_ptr<Child> Worker(const std::vector<std::string>& args, const std::string& runtime = "run",
                                const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {LOAD_WORKER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> e = {"KAMVIO_RUNTIME_DIR=" + (work_ / runtime).string()};
    e.insert(e.end(), env.begin(), env.end());
    return std::make_unique<Child>(all, e, false);
  }

  fs::path work_, card_;
  std::string socket_;
  std::unique_ptr<Child> camera_;
};

TEST_F(SharedCamera, MixedLoadHasNoFailureViolationOrCorruption) {
  const int processes = Size("KAMVIO_LOAD_PROCESSES", 4, 8);
  const int ops = Size("KAMVIO_LOAD_OPS", 25, 200);
  const size_t sizes[] = {300 * 1000, 20000, 4016, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    WriteFile(card_ / "DCIM/100KAMVI" / ("DATA_" + std::to_string(i + 1) + ".BIN"),
              RandomBytes(sizes[i], static_cast<unsigned>(i + 1)));
  }
  StartCamera();
  const int64_t start = MonotonicNs();
  std::vector<std::unique_ptr<Child>> workers;
  for (int i = 0; i < processes; ++i) {
    workers.push_back(Worker({"mix", socket_, card_.string(), std::to_string(ops), std::to_string(1000 + i),
                              std::to_string(i)}));
  }
  int failures = 0, corrupt = 0;
  for (auto& w : workers) {
    for (std::string line; !(line = w->Line()).empty();) {
      int n = 0, f = 0, c = 0;
      if (std::sscanf(line.c_str(), "mix %d %d %d", &n, &f, &c) == 3) {
        failures += f;
        corrupt += c;
      } else {
        ADD_FAILURE() << "worker: " << line;
      }
    }
    EXPECT_EQ(w->Wait(), 0);
  }
  const double seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  uint64_t requests = 0;
  const long violations = StopCamera(&requests);
  std::printf("figures: load %d processes x %d operations: %d failures, %ld lock violations, %d corrupted files, "
              "%llu requests in %.1f s\n",
              processes, ops, failures, violations, corrupt, static_cast<unsigned long long>(requests), seconds);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(violations, 0);
  // Nothing half-uploaded is left on the card.
  for (const auto& entry : fs::recursive_directory_iterator(card_)) {
    EXPECT_EQ(entry.path().filename().string().rfind("DATA_", 0) == 0 || entry.is_directory(), true)
        << entry.path();
  }
}

TEST_F(SharedCamera, KilledHolderFreesTheCameraForTheNext) {
  const int rounds = Size("KAMVIO_KILL_ROUNDS", 4, 100);
  const std::vector<uint8_t> big = RandomBytes(2 * 1024 * 1024 + 3, 7);
  WriteFile(card_ / "DCIM/100KAMVI/BIG.BIN", big);
  const std::string digest = load::Sha256(big);
  StartCamera();
  std::mt19937 rng(11);
  std::vector<double> ms;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path go = work_ / ("go" + std::to_string(round));
    auto next = Worker({"takeover", socket_, "BIG.BIN", digest, go.string()});
    ASSERT_EQ(next->Line(), "ready");
    auto holder = Worker({"hold", socket_, "BIG.BIN"});
    ASSERT_EQ(holder->Line(), "downloading");
    std::ofstream{go};  // the next process now waits for the camera lock
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_FALSE(holder->Exited()) << "the download ended before the kill; it needs to last longer";
    const int64_t killed = MonotonicNs();
    ::kill(holder->Pid(), SIGKILL);
    holder->Wait();
    long long first = 0;
    const std::string line = next->Line();
    ASSERT_EQ(std::sscanf(line.c_str(), "first %lld", &first), 1) << line;
    ASSERT_GT(first, killed) << "the next process got through while the holder held the camera";
    ms.push_back(static_cast<double>(first - killed) / 1e6);
    EXPECT_EQ(next->Line(), "download ok");
    EXPECT_EQ(next->Wait(), 0);
  }
  EXPECT_EQ(StopCamera(), 0);
  ASSERT_FALSE(ms.empty());
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double worst = sorted.back();
  std::printf("figures: kill %zu rounds: kill to the next process's first exchange median %.2f ms, max %.2f ms\n",
              ms.size(), median, worst);
  EXPECT_LT(worst, 1000.0);
}

TEST_F(SharedCamera, SilentCameraFreesItsHolderWithinTheReadBound) {
  const int boundMs = 1500;
  const std::vector<uint8_t> small = RandomBytes(5000, 3);
  WriteFile(card_ / "DCIM/100KAMVI/SMALL.BIN", small);
  // The camera never answers a picture-count request.
  StartCamera({"silence:cmd=0x44,every"});
  const fs::path go = work_ / "go";
  auto next = Worker({"takeover", socket_, "SMALL.BIN", load::Sha256(small), go.string()});
  ASSERT_EQ(next->Line(), "ready");
  auto holder = Worker({"counts", socket_}, "run", {"KAMVIO_READ_TIMEOUT_MS=" + std::to_string(boundMs)});
  ASSERT_EQ(holder->Line(), "calling");
  const int64_t calling = MonotonicNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the holder's request is out
  std::ofstream{go};
  int rc = -1, heldMs = -1;
  const std::string counts = holder->Line();
  ASSERT_EQ(std::sscanf(counts.c_str(), "counts %d %d", &rc, &heldMs), 2) << counts;
  EXPECT_EQ(rc, 0);
  long long first = 0;
  const std::string line = next->Line();
  ASSERT_EQ(std::sscanf(line.c_str(), "first %lld", &first), 1) << line;
  const double waitedMs = static_cast<double>(first - calling) / 1e6;
  EXPECT_EQ(next->Line(), "download ok");
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(next->Wait(), 0);
  EXPECT_EQ(StopCamera(), 0);
  std::printf("figures: silent camera, read bound %d ms: the holder failed after %d ms; the next process got "
              "through %.0f ms after the holder's call began\n",
              boundMs, heldMs, waitedMs);
  // The holder kept the camera until its read gave up, and not much longer.
  EXPECT_GE(heldMs, boundMs - 50);
  EXPECT_LT(heldMs, boundMs + 2000);
  EXPECT_GT(waitedMs, boundMs - 400.0);
  EXPECT_LT(waitedMs, boundMs + 2000.0);
}

// The check itself: two processes that do not share a lock (each has its own
// runtime directory) start the same long download at once, and the camera
// must see it.
TEST_F(SharedCamera, CheckModeSeesTwoProcessesWithoutACommonLock) {
  WriteFile(card_ / "DCIM/100KAMVI/BIG.BIN", RandomBytes(1024 * 1024, 5));
  fs::create_directories(work_ / "run2");
  StartCamera();
  const fs::path go = work_ / "go";
  auto first = Worker({"hold", socket_, "BIG.BIN", go.string()});
  auto second = Worker({"hold", socket_, "BIG.BIN", go.string()}, "run2");
  ASSERT_EQ(first->Line(), "ready");
  ASSERT_EQ(second->Line(), "ready");
  std::ofstream{go};
  EXPECT_EQ(first->Line(), "downloading");
  EXPECT_EQ(second->Line(), "downloading");
  first->Wait();
  second->Wait();
  EXPECT_GT(StopCamera(), 0);
}

}  // namespace
