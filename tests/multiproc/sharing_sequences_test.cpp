// SPDX-License-Identifier: MIT
// Sequences that break sharing when the camera lock or the device channel
// keeps a promise only on the paths that usually run: a reply that comes
// after two read bounds, a thread cancelled inside an export, a fork while
// another thread waits in one, processes that find the lock through
// different environments, another user who got to the names first, two
// cameras, and waiters overtaken again and again.
//
// Everything goes through the exports, in this process or in session_probe
// programs, against the virtual camera with its fault plan. A sequence that
// runs the exports in this process runs in a forked child of its own (fresh
// library state) under a bound: a child that does not end in time is killed
// and the test fails with the last step it reported, so a hang is a failure,
// never a CI time-out. Two holders at once are seen as a second process that
// finishes an exchange while a first one is inside a download's progress
// callback (where the export holds the camera); the grace given to it only
// decides how long the test looks, never whether it passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"
#include "camera/test_camera.h"

extern char** environ;

namespace fs = std::filesystem;
using kamvio::camera::Fault;
using kamvio::camera::FaultKind;

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr char kFolder[] = "DCIM/100KAMVI";
constexpr uint16_t kGetProperty = 0x11;

// Properties whose values differ, so that an answer shows whose it is.
struct Known {
  const char* name;
  uint32_t value;
};
constexpr Known kProperties[] = {{"mhbs", 4096}, {"btlv", 100}, {"iqlt", 85}};
// Files of the card and their sizes, for the same reason.
constexpr Known kFiles[] = {{"A.BIN", 1000}, {"B.BIN", 2345}, {"C.BIN", 7777}};
constexpr Known kBig = {"BIG.BIN", 1024 * 1024};  // a download of 256 blocks

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Lines Split(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
void Touch(const std::string& path) { std::ofstream(path).close(); }

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A card with files of known sizes.
std::string MakeCard(const std::string& dir) {
  const fs::path folder = fs::path(dir) / "card" / "DCIM" / "100KAMVI";
  fs::create_directories(folder);
  auto write = [&](const Known& f) {
    std::string bytes(f.value, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + f.value);
    std::ofstream(folder / f.name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  for (const Known& f : kFiles) write(f);
  write(kBig);
  return (fs::path(dir) / "card").string();
}

// --- probes ---------------------------------------------------------------------

// A session_probe process. env replaces every KAMVIO_, XDG_RUNTIME_DIR and
// HOME variable of this process; a probe still running at the end is
// killed and reaped.
class Probe {
 public:
  Probe(const Lines& argv, const Lines& env, const std::string& out) {
    std::vector<std::string> args = argv;
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("KAMVIO_", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
      envs.push_back(v);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> e;
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Probe() { Kill(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }
  // The exit status, or -1 when it had to be killed after the bound.
  int Finish(std::chrono::milliseconds bound) {
    if (!WaitUntil([&] { return Ended(); }, bound)) {
      Kill();
      return -1;
    }
    return status_;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// --- a sequence in a child process of its own --------------------------------------

// What the child tells its parent, one line each: "step WHAT" as it goes,
// "fail WHAT" for every broken promise.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void Step(const std::string& what) { Write("step " + what); }
  void Fail(const std::string& what) { Write("fail " + what); }
  void Expect(bool ok, const std::string& what) {
    if (!ok) Fail(what);
  }

 private:
  void Write(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd_, l.data(), l.size()) < 0) {
    }
  }
  int fd_;
};

// Runs body in a forked child in a process group of its own. The child must
// end within bound; one that does not is killed with its group (children it
// forked) and reported as hung after its last step.
void InChild(std::chrono::seconds bound, const std::function<void(Report&)>& body) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(pipeFds[0]);
    Report report(pipeFds[1]);
    body(report);
    std::_Exit(0);
  }
  ::setpgid(pid, pid);
  ::close(pipeFds[1]);
  std::string text;
  const auto deadline = Clock::now() + bound;
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child (and whatever inherited the pipe) ended
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  if (hung) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string lastStep = "(none)";
  for (const std::string& line : Split(text)) {
    if (line.rfind("step ", 0) == 0) lastStep = line.substr(5);
    if (line.rfind("fail ", 0) == 0) ADD_FAILURE() << line.substr(5);
  }
  if (hung) {
    ADD_FAILURE() << "hang: not done within " << bound.count() << " s; last step: " << lastStep;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child ended abnormally (status " << status << ") after step " << lastStep;
  }
}

// Runs fn on a thread of its own and waits for it at most bound; false when
// it did not return in time (the thread is left behind: the child is ended
// by its parent).
bool Bounded(std::chrono::milliseconds bound, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([fn, done] {
    fn();
    *done = true;
  }).detach();
  return WaitUntil([&] { return done->load(); }, bound);
}

// --- exchanges whose answers show whose they are ---------------------------------------

// Exchange i of a cycle: a property or a file size, alternating, so that a
// reply taken for another request also crosses commands.
struct Asked {
  std::string what;
  int ok = 0;
  uint32_t got = 0;
  uint32_t want = 0;
};

Asked Exchange(int i, uint32_t mhbs) {
  Asked a;
  const Known& k = i % 2 == 0 ? kProperties[(i / 2) % 3] : kFiles[(i / 2) % 3];
  a.want = std::strcmp(k.name, "mhbs") == 0 ? mhbs : k.value;
  if (i % 2 == 0) {
    a.what = std::string("GetProperty ") + k.name;
    a.ok = KamvioGetProperty(k.name, 0, &a.got);
  } else {
    a.what = std::string("GetFileSize ") + k.name;
    std::string path = kFolder, name = k.name;
    int size = 0;
    a.ok = KamvioGetFileSize(path.data(), name.data(), &size);
    a.got = static_cast<uint32_t>(size);
  }
  return a;
}

// The exchanges after a late reply: each gets its own answer; only the first
// (the one that may read the late reply) may fail instead.
void ExpectOwnAnswers(Report& report, int count, int mayFail, uint32_t mhbs = 4096) {
  int wrong = 0, failed = 0;
  std::string first;
  for (int i = 0; i < count; ++i) {
    const Asked a = Exchange(i, mhbs);
    if (a.ok != 0 && a.got != a.want) {
      ++wrong;
      if (first.empty()) first = a.what + " got " + std::to_string(a.got) + " (" + std::to_string(i) + ")";
    }
    if (a.ok == 0 && i >= mayFail) {
      ++failed;
      if (first.empty()) first = a.what + " failed (" + std::to_string(i) + ")";
    }
  }
  report.Expect(wrong == 0 && failed == 0, std::to_string(wrong) + " of " + std::to_string(count) +
                                               " exchanges got another request's answer and " +
                                               std::to_string(failed) + " failed; first: " + first);
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kamvio-share-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // other users' probes reach the camera
    runtime_ = dir_ + "/run";
    card_ = MakeCard(dir_);
  }
  void TearDown() override {
    probes_.clear();
    cameras_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  kamvio::camera::TestCamera& Camera(const std::string& name = "cam", uint32_t mhbs = 4096) {
    auto& c = cameras_[name];
    if (!c) {
      kamvio::camera::CameraOptions options;
      options.dir = card_;
      options.mhbs = mhbs;
      options.warn = [](const std::string&) {};
      c = std::make_unique<kamvio::camera::TestCamera>(options, dir_ + "/" + name + ".sock");
      ::chmod(c->SocketPath().c_str(), 0777);
    }
    return *c;
  }

  // The environment of a probe of this test's private runtime folder.
  Lines PrivateEnv() const { return {"KAMVIO_RUNTIME_DIR=" + runtime_, "HOME=" + dir_}; }

  Probe& Start(const std::string& name, const Lines& steps, const Lines& env, const Lines& wrapper = {},
               const char* program = SESSION_PROBE_SHARED) {
    Lines argv = wrapper;
    argv.push_back(program);
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto probe = std::make_unique<Probe>(argv, env, Path(name + ".out"));
    Probe& ref = *probe;
    probes_[name] = std::move(probe);
    return ref;
  }
  Lines Output(const std::string& name) const { return Split(ReadFile(Path(name + ".out"))); }
  std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }

  // A holder inside a download of the camera, and a second process that
  // asks the camera meanwhile. The second must not finish its exchange
  // before the holder is let go, and then must finish it; nothing may be
  // refused. Grace: how long the second is given to show a fault.
  void ExpectOneHolderAtATime(const Lines& holderWrapper, const Lines& holderEnv, const Lines& holderPre,
                              const Lines& nextWrapper, const Lines& nextEnv,
                              const std::function<void()>& whileHeld = [] {},
                              std::chrono::milliseconds grace = std::chrono::milliseconds(1500)) {
    const std::string sock = Camera().SocketPath();
    const std::string flags = Path("flags");  // where a holder of another user may write
    fs::create_directories(flags);
    ::chmod(flags.c_str(), 0777);
    Lines steps = holderPre;
    for (const std::string& s : {std::string("init"), sock, std::string("hold"), std::string(kBig.name),
                                 flags + "/held", flags + "/go"}) {
      steps.push_back(s);
    }
    Start("holder", steps, holderEnv, holderWrapper);
    ASSERT_TRUE(WaitUntil([&] { return Exists(flags + "/held"); }, std::chrono::seconds(20)))
        << "the holder never got into its download: " << ReadFile(Path("holder.out"));
    whileHeld();
    Probe& next = Start("next", {"init", sock, "get", "mhbs"}, nextEnv, nextWrapper);
    WaitUntil([&] { return Output("next").size() >= 2 || next.Ended(); }, grace);
    const Lines early = Output("next");
    std::string said;
    for (const std::string& l : early) said += " [" + l + "]";
    EXPECT_LT(early.size(), 2u) << "the second process did not wait for the holder:" << said
                                << (said.find("get 1") != std::string::npos ? " (two holders)" : " (refused)");
    Touch(flags + "/go");
    EXPECT_EQ(probes_["holder"]->Finish(std::chrono::seconds(20)), 0);
    EXPECT_EQ(Output("holder").back(), "hold 1");
    EXPECT_EQ(next.Finish(std::chrono::seconds(20)), 0) << "the second process never finished";
    EXPECT_EQ(Output("next"), (Lines{"init 1", "get 1 4096"}));
  }

  std::string dir_, runtime_, card_;
  std::map<std::string, std::unique_ptr<kamvio::camera::TestCamera>> cameras_;
  std::map<std::string, std::unique_ptr<Probe>> probes_;
};

// --- row 1: a reply after two read bounds -------------------------------------------

// The first GetProperty is answered after two and a half read bounds, when
// the next exchange has given up waiting for it and sent its own request;
// every reply after it comes 2 ms after its request, as a real camera's do.
// The next exchange may read the late reply (and fail); from then on each
// exchange gets its own answer.
TEST_F(Sharing, AReplyAfterTwoReadBoundsIsNeverTakenForALaterOne) {
  kamvio::camera::TestCamera& camera = Camera();
  camera.Faults().Add(Fault{FaultKind::kDelay, kamvio::camera::kAnyCommand, 1, true, 2, 0});
  camera.Faults().Add(Fault{FaultKind::kDelay, kGetProperty, 1, false, 500, 0});
  InChild(std::chrono::seconds(60), [&](Report& report) {
    setenv("KAMVIO_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("KAMVIO_READ_TIMEOUT_MS", "200", 1);
    report.Expect(KamvioInitialize(camera.SocketPath().c_str()) == 1, "KamvioInitialize failed");
    uint32_t late = 0;
    report.Step("the late exchange");
    report.Expect(KamvioGetProperty("iqlt", 0, &late) == 0, "the late exchange did not time out");
    report.Step("the exchanges after it");
    ExpectOwnAnswers(report, 40, 1);
    KamvioExit();
  });
}

// --- row 3: a thread cancelled in the purge ------------------------------------------

void* CancelledExchange(void* started) {
  static_cast<std::atomic<bool>*>(started)->store(true);
  uint32_t v = 0;
  KamvioGetProperty("btlv", 0, &v);
  return nullptr;
}

std::atomic<int> g_holdStage{0};  // 1: inside the callback; 2: let go

void KAMVIO_CALL HoldHere(int) {
  if (g_holdStage == 0) {
    g_holdStage = 1;
    WaitUntil([] { return g_holdStage == 2; }, std::chrono::seconds(30));
  }
}

// A thread cancelled while its export waits for a reply that another
// exchange still owes. Afterwards a new thread of the process holds the
// camera alone (another process waits for it), and the process's other
// threads go on.
TEST_F(Sharing, AThreadCancelledInThePurgeLeavesNoHolderBehind) {
  kamvio::camera::TestCamera& camera = Camera();
  camera.Faults().Add(Fault{FaultKind::kDelay, kGetProperty, 1, false, 2500, 0});
  InChild(std::chrono::seconds(90), [&](Report& report) {
    setenv("KAMVIO_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("KAMVIO_READ_TIMEOUT_MS", "1000", 1);
    report.Expect(KamvioInitialize(camera.SocketPath().c_str()) == 1, "KamvioInitialize failed");
    uint32_t v = 0;
    report.Step("an exchange that times out and leaves a reply owed");
    report.Expect(KamvioGetProperty("iqlt", 0, &v) == 0, "the late exchange did not time out");
    std::atomic<bool> started{false};
    pthread_t t;
    pthread_create(&t, nullptr, CancelledExchange, &started);
    WaitUntil([&] { return started.load(); }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the purge's wait
    report.Step("cancel the thread waiting in the purge");
    pthread_cancel(t);
    report.Expect(Bounded(std::chrono::seconds(20), [t] { pthread_join(t, nullptr); }),
                  "the cancelled thread never ended");

    report.Step("a new thread holds the camera");
    g_holdStage = 0;
    std::atomic<int> held{-1};
    std::thread holder([&] {
      std::string path = kFolder;
      std::vector<char> buffer(kBig.value);
      int size = static_cast<int>(buffer.size());
      held = KamvioGetImage(0, path.data(), kBig.name, buffer.data(), &size, nullptr, nullptr, HoldHere);
    });
    if (!WaitUntil([] { return g_holdStage == 1; }, std::chrono::seconds(20))) {
      report.Fail("hang: a new thread never got the camera (a cancelled thread's hold was left behind)");
      std::_Exit(0);
    }
    report.Step("another process asks meanwhile");
    Probe other({SESSION_PROBE_SHARED, "init", camera.SocketPath(), "get", "mhbs"}, PrivateEnv(), Path("other.out"));
    WaitUntil([&] { return Split(ReadFile(Path("other.out"))).size() >= 2 || other.Ended(); },
              std::chrono::milliseconds(1500));
    report.Expect(Split(ReadFile(Path("other.out"))).size() < 2,
                  "two holders: another process finished an exchange while a thread here held the camera");
    g_holdStage = 2;
    report.Step("the holder finishes");
    if (!Bounded(std::chrono::seconds(20), [&] { holder.join(); })) {
      report.Fail("the new thread's download never ended");
      std::_Exit(0);
    }
    report.Expect(held == 1, "the new thread's download failed");
    report.Expect(other.Finish(std::chrono::seconds(20)) == 0, "the other process never finished");
    report.Expect(Split(ReadFile(Path("other.out"))) == Lines{"init 1", "get 1 4096"},
                  "the other process: " + ReadFile(Path("other.out")));
    report.Step("another thread asks");
    auto ok = std::make_shared<std::atomic<uint32_t>>(0);
    if (!Bounded(std::chrono::seconds(10), [ok] {
          uint32_t mhbs = 0;
          *ok = KamvioGetProperty("mhbs", 0, &mhbs) == 1 ? mhbs : 1;
        })) {
      report.Fail("hang: another thread of the process never got the camera");
      std::_Exit(0);
    }
    report.Expect(*ok == 4096, "another thread's exchange failed");
    KamvioExit();
  });
}

// --- row 5: a thread cancelled inside an upload ----------------------------------------

struct UploadArgs {
  std::vector<uint8_t> data;
  std::atomic<bool> started{false};
};

void* CancelledUpload(void* p) {
  auto* a = static_cast<UploadArgs*>(p);
  a->started = true;
  std::string path = kFolder, name = "TORN.BIN";
  KamvioStoreFile(path.data(), name.data(), a->data.data(), static_cast<int>(a->data.size()), nullptr);
  return nullptr;
}

// Blocks of 1 MiB + 80 bytes, more than a socket buffers; the camera stops
// reading once it has answered the upload's question for the block limit,
// so the first block's write backs up and the thread is cancelled inside
// it. Later requests of the process get their own answers (none is
// swallowed as the rest of a block), and a file listed under the upload's
// name holds exactly what was sent.
TEST_F(Sharing, AThreadCancelledInsideAnUploadTearsNoRequest) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer and load the 3 MiB upload after the cancel ran
  // past the bound in one CI run of five (and in a colleague's runs); the
  // sequence runs in the native build.
  GTEST_SKIP() << "too slow to bound under AddressSanitizer";
#endif
  constexpr uint32_t kLimit = 1024 * 1024 + 80;
  kamvio::camera::TestCamera& camera = Camera("cam", kLimit);
  camera.Faults().Add(Fault{FaultKind::kStallRead, kGetProperty, 1, false, 1500, 0});
  InChild(std::chrono::seconds(120), [&](Report& report) {
    setenv("KAMVIO_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("KAMVIO_READ_TIMEOUT_MS", "1000", 1);  // the write waits past the cancel
    report.Expect(KamvioInitialize(camera.SocketPath().c_str()) == 1, "KamvioInitialize failed");
    UploadArgs args;
    args.data.resize(3u << 20);
    for (size_t i = 0; i < args.data.size(); ++i) args.data[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    pthread_t t;
    pthread_create(&t, nullptr, CancelledUpload, &args);
    WaitUntil([&] { return args.started.load(); }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the write has backed up
    report.Step("cancel the uploading thread");
    pthread_cancel(t);
    report.Expect(Bounded(std::chrono::seconds(60), [t] { pthread_join(t, nullptr); }),
                  "the cancelled upload never ended");
    report.Step("the exchanges after it");
    ExpectOwnAnswers(report, 6, 0, kLimit);
    report.Step("what is listed");
    std::vector<char> list(64 * 1024);
    int count = 0;
    KamvioGetImageList(&count, list.data(), static_cast<int>(list.size()));
    bool listed = false;
    for (size_t at = 0; at < list.size() && list[at] != '\0'; at += std::strlen(&list[at]) + 1) {
      listed = listed || std::string(&list[at]).find("TORN.BIN") != std::string::npos;
    }
    if (listed) {
      std::vector<uint8_t> back(args.data.size());
      int capacity = static_cast<int>(back.size());
      std::string path = kFolder;
      const int got = KamvioGetImage(0, path.data(), "TORN.BIN", back.data(), &capacity, nullptr, nullptr, nullptr);
      report.Expect(got == 1 && capacity == static_cast<int>(args.data.size()) && back == args.data,
                    "a corrupt file is listed");
    }
    KamvioExit();
  });
}

// --- rows 7 and 8: fork while another thread is inside an export ---------------------

void* FlushWhileOwed(void* started) {
  static_cast<std::atomic<bool>*>(started)->store(true);
  KamvioFlushBuffers();
  return nullptr;
}

// The child of a fork taken while another thread waits in
// KamvioFlushBuffers for an owed reply closes the camera and opens it anew.
TEST_F(Sharing, AChildForkedDuringAFlushClosesAndReopens) {
#if defined(__SANITIZE_ADDRESS__)
  // A fork while another thread runs, as in the sequence below: this
  // AddressSanitizer's runtime takes no lock around fork (see the next
  // sequence), and one CI run in five hung here under load.
  GTEST_SKIP() << "AddressSanitizer's runtime is not fork-safe here";
#endif
  kamvio::camera::TestCamera& camera = Camera();
  camera.Faults().Add(Fault{FaultKind::kDelay, kGetProperty, 1, false, 2500, 0});
  InChild(std::chrono::seconds(60), [&](Report& report) {
    setenv("KAMVIO_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("KAMVIO_READ_TIMEOUT_MS", "1000", 1);
    report.Expect(KamvioInitialize(camera.SocketPath().c_str()) == 1, "KamvioInitialize failed");
    uint32_t v = 0;
    report.Expect(KamvioGetProperty("iqlt", 0, &v) == 0, "the late exchange did not time out");
    std::atomic<bool> started{false};
    pthread_t t;
    pthread_create(&t, nullptr, FlushWhileOwed, &started);
    WaitUntil([&] { return started.load(); }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the flush's wait
    report.Step("fork while the flush waits");
    const pid_t pid = ::fork();
    if (pid == 0) {
      KamvioExit();
      if (KamvioInitialize(camera.SocketPath().c_str()) != 1) std::_Exit(3);
      uint32_t mhbs = 0;
      std::_Exit(KamvioGetProperty("mhbs", 0, &mhbs) == 1 && mhbs == 4096 ? 0 : 4);
    }
    int status = -1;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(15));
    if (!ended) ::kill(pid, SIGKILL);
    report.Expect(ended, "hang: the child's KamvioExit / KamvioInitialize / exchange never ended");
    report.Expect(!ended || (WIFEXITED(status) && WEXITSTATUS(status) == 0),
                  "the child's exchanges failed (status " + std::to_string(status) + ")");
    pthread_join(t, nullptr);
    KamvioExit();
  });
}

// Forks while another thread runs the process's first KamvioInitialize, at
// moments spread over its run: every child can open the camera and ask it
// at once.
TEST_F(Sharing, AChildForkedDuringTheFirstInitializeCanUseTheCamera) {
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer's allocator takes no lock around fork (later ones
  // do): a child forked while the opening thread allocates can find the
  // allocator's lock held for ever, whatever the library does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe here";
#endif
  kamvio::camera::TestCamera& camera = Camera();
  InChild(std::chrono::seconds(150), [&](Report& report) {
    setenv("KAMVIO_RUNTIME_DIR", runtime_.c_str(), 1);
    constexpr int kRounds = 100;
    int hung = 0, failed = 0;
    for (int round = 0; round < kRounds && hung < 3; ++round) {
      const pid_t parent = ::fork();  // a process that has not used the library yet
      if (parent == 0) {
        std::thread opener([&] { KamvioInitialize(camera.SocketPath().c_str()); });
        const auto until = Clock::now() + std::chrono::microseconds(round * 20);
        while (Clock::now() < until) {
        }
        const pid_t child = ::fork();
        if (child == 0) {
          if (KamvioInitialize(camera.SocketPath().c_str()) != 1) std::_Exit(3);
          uint32_t mhbs = 0;
          std::_Exit(KamvioGetProperty("mhbs", 0, &mhbs) == 1 && mhbs == 4096 ? 0 : 4);
        }
        int status = -1;
        const bool ended =
            WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(5));
        if (!ended) ::kill(child, SIGKILL);
        opener.join();
        std::_Exit(!ended ? 10 : WIFEXITED(status) ? WEXITSTATUS(status) : 11);
      }
      int status = -1;
      while (::waitpid(parent, &status, 0) < 0 && errno == EINTR) {
      }
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 12;
      if (code == 10) ++hung;
      if (code != 0 && code != 10) ++failed;
    }
    report.Expect(hung == 0, "hang: " + std::to_string(hung) + " children deadlocked (stopped after 3)");
    report.Expect(failed == 0, std::to_string(failed) + " children failed to open or ask the camera");
  });
}

constexpr uid_t kVictim = 65000;  // a user id with no other process here
constexpr uid_t kNobody = 65534;

// --- rows 10 and 11: processes that must find one lock ------------------------------------

// The default runtime location: the test removes what it made there.
class DefaultLocation : public Sharing {
 protected:
  void SetUp() override {
    Sharing::SetUp();
    made_ = !Exists(kDefault);
  }
  void TearDown() override {
    Sharing::TearDown();
    std::error_code ignored;
    if (made_) fs::remove_all(kDefault, ignored);
    fs::remove_all("/tmp/qxkamvio-" + std::to_string(kVictim), ignored);
  }
  static constexpr const char* kDefault = "/tmp/qxkamvio-0";
  bool made_ = false;
};

enum class Env { kNoXdg, kXdgA, kXdgB };

struct ApartRow {
  const char* name;
  bool holderInOtherNetNamespace;
  Env holder, next;
  bool holderNonDumpable;
  bool logout;  // what the holder's XDG_RUNTIME_DIR holds is removed while it holds
  bool asUser;  // both run as a user who is not root (whom /proc of another user's
                // non-dumpable process refuses)
};

class OneHolder : public DefaultLocation, public ::testing::WithParamInterface<ApartRow> {};

// Whatever separates two processes of the user (a network namespace, a
// different or missing XDG_RUNTIME_DIR, a logout, a holder that is not
// dumpable), they never hold the camera at once, and none is refused.
TEST_P(OneHolder, NeverTwoHoldersAtOnce) {
  const ApartRow& row = GetParam();
  if (row.holderInOtherNetNamespace && std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this machine does not allow new network namespaces";
  }
  const bool setUser = row.asUser && ::geteuid() == 0;
  auto own = [&](const std::string& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    if (setUser) ::chown(path.c_str(), kVictim, kVictim);
  };
  const std::string home = Path("home");
  own(home);
  auto xdg = [&](Env e) { return Path(e == Env::kXdgA ? "xdg-a" : "xdg-b"); };
  auto env = [&](Env e) {
    Lines l = {"HOME=" + home};
    if (e != Env::kNoXdg) {
      own(xdg(e));
      l.push_back("XDG_RUNTIME_DIR=" + xdg(e));
    }
    return l;
  };
  Lines netns = row.holderInOtherNetNamespace ? Lines{"/usr/bin/unshare", "--net"} : Lines{};
  const Lines user = setUser ? Lines{"/usr/bin/setpriv", "--reuid=" + std::to_string(kVictim),
                                     "--regid=" + std::to_string(kVictim), "--clear-groups"}
                             : Lines{};
  netns.insert(netns.end(), user.begin(), user.end());
  const Lines pre = row.holderNonDumpable ? Lines{"nondumpable"} : Lines{};
  ExpectOneHolderAtATime(netns, env(row.holder), pre, user, env(row.next), [&] {
    if (!row.logout) return;
    for (const auto& entry : fs::directory_iterator(xdg(row.holder))) fs::remove_all(entry.path());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneHolder,
    ::testing::Values(ApartRow{"OtherNetNamespace", true, Env::kNoXdg, Env::kNoXdg, false, false, false},
                      ApartRow{"OtherNetNamespaceWithXdgOnlyThere", true, Env::kXdgA, Env::kNoXdg, false, false, false},
                      ApartRow{"OtherNetNamespaceOtherXdg", true, Env::kXdgA, Env::kXdgB, false, false, false},
                      ApartRow{"OtherNetNamespaceAfterALogout", true, Env::kXdgA, Env::kXdgA, false, true, false},
                      ApartRow{"NonDumpableHolderWithXdgOnlyThere", false, Env::kXdgA, Env::kNoXdg, true, false, true},
                      ApartRow{"NonDumpableHolderAfterALogout", false, Env::kXdgA, Env::kXdgA, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rows 9 and 12: another user got there first -------------------------------------------


// The name the old lock's processes bound to elect a record, for the
// default folders: "qxkamvio/UID/KEY/elect".
std::string OldElectName(uid_t uid) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : std::string("QxKamvioMutex")) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
  return "qxkamvio/" + std::to_string(uid) + "/" + key + "/";
}

struct SquatRow {
  const char* name;
  bool folder;  // /tmp/qxkamvio-UID made by the other user
  bool names;   // the abstract names bound by the other user
};

class Squatted : public Sharing, public ::testing::WithParamInterface<SquatRow> {
 protected:
  void TearDown() override {
    if (squatter_ > 0) {
      ::kill(squatter_, SIGKILL);
      ::waitpid(squatter_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all("/tmp/qxkamvio-" + std::to_string(kVictim), ignored);
    Sharing::TearDown();
  }
  pid_t squatter_ = -1;
};

// Another local user makes the victim's default folder first and binds the
// names a lock of the victim would use; the victim, a user without
// XDG_RUNTIME_DIR (a cron job), still opens the camera and asks it.
TEST_P(Squatted, TheVictimStillUsesTheCamera) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const SquatRow& row = GetParam();
  const std::string folder = "/tmp/qxkamvio-" + std::to_string(kVictim);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  squatter_ = ::fork();
  ASSERT_GE(squatter_, 0);
  if (squatter_ == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(1);
    if (row.folder && ::mkdir(folder.c_str(), 0700) != 0) std::_Exit(2);
    std::vector<int> held;
    if (row.names) {
      for (const std::string& leaf : {std::string("elect"), std::string("1:1/1/3")}) {
        const std::string name = OldElectName(kVictim) + leaf;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) std::_Exit(3);
        held.push_back(fd);
      }
    }
    if (::write(ready[1], "r", 1) != 1) std::_Exit(4);
    ::pause();
    std::_Exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user could not squat";
  ::close(ready[0]);

  const std::string home = Path("victim-home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), kVictim, kVictim), 0);
  const std::string sock = Camera().SocketPath();
  const Lines asVictim = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kVictim),
                          "--regid=" + std::to_string(kVictim), "--clear-groups"};
  Probe& victim = Start("victim", {"init", sock, "get", "mhbs"}, {"HOME=" + home}, asVictim);
  EXPECT_EQ(victim.Finish(std::chrono::seconds(5)), 0) << "the victim did not finish within 5 s";
  EXPECT_EQ(Output("victim"), (Lines{"init 1", "get 1 4096"}));
}

INSTANTIATE_TEST_SUITE_P(Table, Squatted,
                         ::testing::Values(SquatRow{"FolderMadeByAnotherUser", true, false},
                                           SquatRow{"NamesBoundByAnotherUser", false, true},
                                           SquatRow{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- row 13: two cameras ----------------------------------------------------------------

// A process whose camera stops answering (it holds that camera, waiting for
// the reply) does not hold up a process using another camera of the user.
TEST_F(Sharing, AStalledCameraDoesNotHoldUpAnother) {
  kamvio::camera::TestCamera& stalled = Camera("stalled");
  kamvio::camera::TestCamera& other = Camera("other");
  stalled.Faults().Add(Fault{FaultKind::kDelay, kGetProperty, 1, false, 8000, 0});
  Lines env = PrivateEnv();
  env.push_back("KAMVIO_READ_TIMEOUT_MS=20000");
  Start("stuck", {"init", stalled.SocketPath(), "get", "mhbs"}, env);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : stalled.Requests()) {
          if (r.size() >= 10 && (r[8] << 8 | r[9]) == kGetProperty) return true;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << "the first process never asked its camera";
  Probe& free = Start("free", {"init", other.SocketPath(), "get", "mhbs", "size", kFiles[1].name}, env);
  WaitUntil([&] { return free.Ended() || Output("stuck").size() >= 2; }, std::chrono::seconds(20));
  EXPECT_LT(Output("stuck").size(), 2u) << "the other camera's process finished only after the stalled one";
  EXPECT_EQ(free.Finish(std::chrono::seconds(20)), 0);
  EXPECT_EQ(Output("free"), (Lines{"init 1", "get 1 4096", "size 1 2345"}));
}

// --- row 15: overtaking --------------------------------------------------------------------

struct Timed {
  long long begin, end;
};

std::vector<Timed> TimedCalls(const Lines& output) {
  std::vector<Timed> out;
  for (const std::string& line : output) {
    long long b = 0, e = 0;
    int r = 0;
    if (std::sscanf(line.c_str(), "timed %lld %lld %d", &b, &e, &r) == 3) out.push_back({b, e});
  }
  return out;
}

// Three processes download in a loop; a fourth asks once. Calls that began
// after its call and ended before it overtook it: a fair lock lets each
// other process go first at most about once (twice allowed).
TEST_F(Sharing, ASingleExchangeIsOvertakenAtMostTwicePerOtherProcess) {
  kamvio::camera::TestCamera& camera = Camera();
  const std::string sock = camera.SocketPath();
  constexpr int kOthers = 3, kRepeats = 8;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    SCOPED_TRACE("repeat " + std::to_string(repeat));
    for (int i = 0; i < kOthers; ++i) {
      Start("loop" + std::to_string(i),
            {"init", sock, "touch", Path("looping" + std::to_string(i)), "timed-image", kBig.name, "40"},
            PrivateEnv());
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kOthers; ++i) {
            if (TimedCalls(Output("loop" + std::to_string(i))).size() < 2) return false;
          }
          return true;
        },
        std::chrono::seconds(30)));
    Start("single", {"init", sock, "timed-size", kFiles[0].name, "1"}, PrivateEnv());
    ASSERT_EQ(probes_["single"]->Finish(std::chrono::seconds(60)), 0);
    const std::vector<Timed> single = TimedCalls(Output("single"));
    ASSERT_EQ(single.size(), 1u);
    int overtaken = 0;
    for (int i = 0; i < kOthers; ++i) {
      ASSERT_EQ(probes_["loop" + std::to_string(i)]->Finish(std::chrono::seconds(120)), 0);
      for (const Timed& t : TimedCalls(Output("loop" + std::to_string(i)))) {
        if (t.begin > single[0].begin && t.end < single[0].end) ++overtaken;
      }
    }
    EXPECT_LE(overtaken, 2 * kOthers) << "later calls went first " << overtaken << " times";
    for (int i = 0; i < kOthers; ++i) fs::remove(Path("looping" + std::to_string(i)));
  }
}

}  // namespace
