// SPDX-License-Identifier: MIT
// Several processes using one camera: the path handed over through the
// shared section, the camera lock's ownership, recursion and take-over after
// a killed holder, and refused runtime directories. Each test spawns
// session_probe programs in a runtime directory of its own; every wait is
// bounded, and a probe that does not finish in time is killed and fails the
// test. Ordering is observed through files, the holder that the lock file
// names and where a probe sleeps (/proc/PID/syscall), never through timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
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

#include "host/posix/shared_facts.h"
#include "session/trace_lines.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Trace lines, as the session words them.
const std::string kAttempting = kamvio::trace_line::kOpeningSection;
const std::string kFound = kamvio::trace_line::kSectionFound;
const std::string kNotFound = "could not find the file to map error: 2 \n making new file";
const std::string kCreated = "Created file handle: *";  // the value varies
const std::string kInitalizing = kamvio::trace_line::kInitializing;
const std::string kAlready = kamvio::trace_line::kAlreadyInitialized;
const std::string kOpened = kamvio::trace_line::kOpened;
const std::string kNoDriver = kamvio::trace_line::kNoDriver;
const std::string kCouldNotOpen = kamvio::trace_line::kCouldNotOpen;
const std::string kClosing = kamvio::trace_line::kClosing;
const std::string kExitNull = kamvio::trace_line::kExitWithoutHandle;
const std::string kConnectedNull = kamvio::trace_line::kConnectedWithoutHandle;

using Lines = std::vector<std::string>;

Lines FirstOpen(const std::string& path) { return {kAttempting, kNotFound, kCreated, kInitalizing, path, kOpened}; }

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Lines Split(const std::string& text, const std::string& end) {
  Lines out;
  size_t at = 0;
  for (size_t next; (next = text.find(end, at)) != std::string::npos; at = next + end.size()) {
    out.push_back(text.substr(at, next - at));
  }
  if (at < text.size()) out.push_back(text.substr(at) + "<unterminated>");
  return out;
}

// Expected lines match exactly, or by prefix and hexadecimal digits where
// the expected line ends in '*'.
void ExpectLines(const Lines& actual, const Lines& expected, const std::string& what) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& e = expected[i];
    if (!e.empty() && e.back() == '*') {
      const std::string prefix = e.substr(0, e.size() - 1);
      same = actual[i].compare(0, prefix.size(), prefix) == 0 && actual[i].size() > prefix.size() &&
             actual[i].find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
    } else {
      same = actual[i] == e;
    }
  }
  if (!same) {
    std::string a, e;
    for (const auto& l : actual) a += "  [" + l + "]\n";
    for (const auto& l : expected) e += "  [" + l + "]\n";
    ADD_FAILURE() << what << " differs.\nactual:\n" << a << "expected:\n" << e;
  }
}

// Polls until ready() holds; false when the bound passes first.
bool WaitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One spawned probe. The destructor kills and reaps a probe still running,
// so a failed assertion never leaves one behind.
class Probe {
 public:
  Probe(const std::string& program, const Lines& args, const Lines& env, const std::string& out) {
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KAMVIO_", 7) != 0) envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
    }
  }
  ~Probe() { Kill(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Waits for the probe to end: its exit status, or -1 when it had to be
  // killed because it did not end within the bound.
  int Finish() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      Kill();
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class MultiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kamvio-mp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    runtime_ = dir_ + "/run";
    device_ = dir_ + "/cam";
    ASSERT_EQ(::mkfifo(device_.c_str(), 0600), 0);
  }
  void TearDown() override {
    probes_.clear();  // kills whatever still runs
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts a probe named name; its output and trace live in the test's dir.
  Probe& Start(const std::string& name, const Lines& args, const std::string& program = SESSION_PROBE,
               const Lines& extraEnv = {}) {
    Lines env = {"KAMVIO_TRACE=" + Path(name + ".trace")};
    if (!runtime_.empty()) env.push_back("KAMVIO_RUNTIME_DIR=" + runtime_);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (!readTimeoutMs_.empty()) env.push_back("KAMVIO_READ_TIMEOUT_MS=" + readTimeoutMs_);
    auto probe = std::make_unique<Probe>(program, args, env, Path(name + ".out"));
    Probe& ref = *probe;
    probes_[name] = std::move(probe);
    return ref;
  }
  // Waits for the probe to end and hands back its result lines.
  Lines Finish(const std::string& name) {
    EXPECT_EQ(probes_.at(name)->Finish(), 0) << name << " did not end cleanly";
    return Output(name);
  }
  Lines Run(const std::string& name, const Lines& args, const std::string& program = SESSION_PROBE) {
    Start(name, args, program);
    return Finish(name);
  }
  Lines Output(const std::string& name) { return Split(ReadFile(Path(name + ".out")), "\n"); }
  Lines Trace(const std::string& name) { return Split(ReadFile(Path(name + ".trace")), "\r\n"); }
  std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string LockFile() const { return runtime_ + "/QxKamvioMutex.lock"; }

  // A probe is single-threaded: asleep where a lock is waited for, with
  // another process named as a holder, it waits for the camera lock.
  bool WaitsForTheLock(pid_t pid) {
    return kamvio::host::posix::LockHolderInFolder(runtime_, pid) != 0 &&
           kamvio::host::posix::SleepsWaitingForLock(pid, pid);
  }
  bool HoldsTheLock(pid_t pid) { return kamvio::host::posix::LockHolderInFolder(runtime_, 0, pid) == pid; }

  std::string dir_, runtime_, device_, readTimeoutMs_;
  std::map<std::string, std::unique_ptr<Probe>> probes_;
};

// --- one process, whole scripts ---------------------------------------------

struct ScriptRow {
  const char* name;
  Lines args;  // $DEV: the FIFO device; $MISSING: a path that does not exist
  Lines output;
  Lines trace;
};

void PrintTo(const ScriptRow& row, std::ostream* os) { *os << row.name; }

class SingleProcess : public MultiProcess, public ::testing::WithParamInterface<ScriptRow> {};

TEST_P(SingleProcess, RunsTheScript) {
  const ScriptRow& row = GetParam();
  const std::string missing = Path("missing");
  auto expand = [&](Lines lines) {
    for (auto& l : lines) {
      if (l == "$DEV") l = device_;
      if (l == "$MISSING") l = missing;
    }
    return lines;
  };
  EXPECT_EQ(Run("p", expand(row.args)), row.output);
  ExpectLines(Trace("p"), expand(row.trace), "trace");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleProcess,
    ::testing::Values(
        ScriptRow{"InitializeTwice", {"init", "$DEV", "init", "$DEV"}, {"init 1", "init 1"},
                  Cat({FirstOpen("$DEV"), {kAlready, kOpened}})},
        ScriptRow{"BadPathThenGoodPath", {"init", "$MISSING", "init", "$DEV"}, {"init 0", "init 1"},
                  {kAttempting, kNotFound, kCreated, kInitalizing, "$MISSING", kNoDriver, kCouldNotOpen,
                   kInitalizing, "$DEV", kOpened}},
        ScriptRow{"ExitThenNullReopensTheStoredPath", {"init", "$DEV", "exit", "init-null"},
                  {"init 1", "exit", "init 1"}, Cat({FirstOpen("$DEV"), {kClosing, kInitalizing, "$DEV", kOpened}})},
        ScriptRow{"ExitTwice", {"init", "$DEV", "exit", "exit"}, {"init 1", "exit", "exit"},
                  Cat({FirstOpen("$DEV"), {kClosing, kExitNull}})},
        ScriptRow{"NothingOpenYet", {"connected", "exit", "last-error"}, {"connected 0", "exit", "last-error 0"},
                  {kConnectedNull, kExitNull}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the shared device path ----------------------------------------------------

TEST_F(MultiProcess, NullFirstFailsAndLeavesTheLockFree) {
  Start("first", {"init-null", "touch", Path("first.done"), "wait-file", Path("go")});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("first.done")); }));
  // "first" is still alive: had it kept the lock, this would never end.
  EXPECT_EQ(Run("second", {"init", device_}), Lines{"init 1"});
  ExpectLines(Trace("second"), FirstOpen(device_), "second trace");
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("first"), (Lines{"init 0", "touch", "wait-file 1"}));
  ExpectLines(Trace("first"), {kAttempting}, "first trace");
}

// Run through the shared library, as an application would.
TEST_F(MultiProcess, NullOpensTheShorterPathStoredLast) {
  const std::string longer = Path("camera-with-a-much-longer-name-" + std::string(120, 'l'));
  ASSERT_EQ(::mkfifo(longer.c_str(), 0600), 0);
  Start("long", {"init", longer, "touch", Path("long.done"), "wait-file", Path("go")}, SESSION_PROBE_SHARED);
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("long.done")); }));
  Start("short", {"init", device_, "touch", Path("short.done"), "wait-file", Path("go")}, SESSION_PROBE_SHARED);
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("short.done")); }));

  EXPECT_EQ(Run("null", {"init-null"}, SESSION_PROBE_SHARED), Lines{"init 1"});
  ExpectLines(Trace("null"), {kAttempting, kFound, kInitalizing, device_, kOpened}, "null trace");
  ExpectLines(Trace("short"), {kAttempting, kFound, kInitalizing, device_, kOpened}, "short trace");

  std::ofstream(Path("go")).close();
  const Lines held = {"init 1", "touch", "wait-file 1"};
  EXPECT_EQ(Finish("long"), held);
  EXPECT_EQ(Finish("short"), held);
}

TEST_F(MultiProcess, StoredPathEndsWithItsLastHolder) {
  EXPECT_EQ(Run("giver", {"init", device_}), Lines{"init 1"});
  // No process holds the section any more: it is as if none had been made.
  EXPECT_EQ(Run("taker", {"init-null"}), Lines{"init 0"});
  ExpectLines(Trace("taker"), {kAttempting}, "taker trace");
  EXPECT_EQ(Run("again", {"init", device_}), Lines{"init 1"});
  ExpectLines(Trace("again"), FirstOpen(device_), "again trace");
}

// --- the camera lock -----------------------------------------------------------

TEST_F(MultiProcess, AHeldLockBlocksAnotherProcess) {
  Probe& holder = Start("holder", {"lock", "touch", Path("locked"), "wait-file", Path("go"), "unlock"});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("locked")); }));
  Probe& waiter = Start("waiter", {"init", device_});
  ASSERT_TRUE(WaitUntil([&] { return WaitsForTheLock(waiter.pid()); })) << "the second process never waited";
  EXPECT_TRUE(HoldsTheLock(holder.pid()));
  EXPECT_TRUE(Trace("waiter").empty()) << "initialize ran without the lock";
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("waiter"), Lines{"init 1"});
  EXPECT_EQ(Finish("holder"), (Lines{"lock 1", "touch", "wait-file 1", "unlock 1"}));
}

TEST_F(MultiProcess, RecursiveLockIsFreeOnlyAfterAsManyReleases) {
  Probe& holder = Start("holder", {"lock", "lock", "touch", Path("locked"), "wait-file", Path("go1"), "unlock",
                                   "touch", Path("once"), "wait-file", Path("go2"), "unlock", "wait-file",
                                   Path("end")});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("locked")); }));
  Probe& waiter = Start("waiter", {"lock", "touch", Path("waiter.locked"), "unlock"});
  ASSERT_TRUE(WaitUntil([&] { return WaitsForTheLock(waiter.pid()); }));

  std::ofstream(Path("go1")).close();
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("once")); }));
  // One release of two: the holder still owns the lock, the waiter waits.
  EXPECT_TRUE(HoldsTheLock(holder.pid()));
  EXPECT_TRUE(WaitsForTheLock(waiter.pid()));
  EXPECT_FALSE(Exists(Path("waiter.locked")));

  std::ofstream(Path("go2")).close();
  EXPECT_EQ(Finish("waiter"), (Lines{"lock 1", "touch", "unlock 1"}));
  std::ofstream(Path("end")).close();
  EXPECT_EQ(Finish("holder"),
            (Lines{"lock 1", "lock 1", "touch", "wait-file 1", "unlock 1", "touch", "wait-file 1", "unlock 1",
                   "wait-file 1"}));
}

TEST_F(MultiProcess, LockOfAKilledHolderIsTakenOver) {
  Probe& holder = Start("holder", {"lock", "touch", Path("locked"), "wait-file", Path("never")});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("locked")); }));
  Probe& waiter = Start("waiter", {"lock", "unlock", "init", device_});
  ASSERT_TRUE(WaitUntil([&] { return WaitsForTheLock(waiter.pid()); }));
  holder.Kill();  // SIGKILL while holding the lock
  EXPECT_EQ(Finish("waiter"), (Lines{"lock 1", "unlock 1", "init 1"}));
}

// The lock file outlives its users. Whatever it holds (an older build's
// record, debris of a crash, a record of another C library or word size),
// it is made afresh and the lock works, whoever else keeps it open: the
// record has fixed-width fields only, and the lock is the kernel's.
TEST_F(MultiProcess, ALockFileOfAnyContentIsMadeAfresh) {
  struct Row {
    const char* name;
    bool keptOpen;
    std::string content;
  };
  const std::string junk(300, 'x');
  const std::string olderRecord = std::string("QxKLock2") + std::string(72, '\0');
  ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  for (const Row& row : {Row{"unused", false, junk}, Row{"kept-open", true, junk},
                         Row{"older-record-kept-open", true, olderRecord}}) {
    SCOPED_TRACE(row.name);
    fs::remove(LockFile());
    const int fd = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, row.content.data(), row.content.size()), static_cast<ssize_t>(row.content.size()));
    if (row.keptOpen) {
      ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    }
    EXPECT_EQ(Run(row.name, {"init", device_, "lock", "unlock"}), (Lines{"init 1", "lock 1", "unlock 1"}));
    ::close(fd);
  }
}

// A read that receives nothing within the bound fails the exchange, which
// gives the lock back: another process proceeds while this one lives on.
TEST_F(MultiProcess, SilentCameraFailsTheExchangeAndFreesTheLock) {
  const std::string socketPath = Path("silent.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections queue; nobody ever answers

  readTimeoutMs_ = "100";
  Start("asker", {"init", socketPath, "connected", "touch", Path("asked"), "wait-file", Path("go")});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("asked")); }));
  EXPECT_EQ(Run("next", {"init-null"}), Lines{"init 1"});
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("asker"), (Lines{"init 1", "connected 0", "touch", "wait-file 1"}));
  ::close(listener);
}

// --- fork ------------------------------------------------------------------------

struct ForkRow {
  const char* name;
  const char* step;  // the probe step that forks
};

class ForkWhileHeld : public MultiProcess, public ::testing::WithParamInterface<ForkRow> {};

// A child forked while its parent holds the lock holds nothing: it waits for
// the parent's turn to end like any other process, and then gets the lock.
TEST_P(ForkWhileHeld, TheChildWaitsForItsParentsTurnToEnd) {
  Start("parent", {"init", device_, "lock", GetParam().step, Path("child-got"), "touch", Path("forked"), "wait-file",
                   Path("go"), "unlock", "reap"});
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("forked")); }));
  const Lines said = Output("parent");
  ASSERT_GE(said.size(), 3u);
  ASSERT_EQ(said[2].rfind("forked ", 0), 0u) << said[2];
  const pid_t child = std::stoi(said[2].substr(7));
  ASSERT_TRUE(WaitUntil([&] {
    return Exists(Path("child-got")) || kamvio::host::posix::SleepsWaitingForLock(child, child);
  }));
  EXPECT_FALSE(Exists(Path("child-got"))) << "the child entered while its parent held the lock";
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("parent"), (Lines{"init 1", "lock 1", said[2], "touch", "wait-file 1", "unlock 1", "reaped 0"}));
  EXPECT_TRUE(Exists(Path("child-got")));
}

INSTANTIATE_TEST_SUITE_P(Table, ForkWhileHeld,
                         ::testing::Values(ForkRow{"ForkedByTheHoldingThread", "fork-lock"},
                                           ForkRow{"ForkedByAnotherThread", "thread-fork-lock"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- processes that must find the same lock ----------------------------------------

enum class Apart { kFolderRemovedUnderTheHolder, kOneWithXdgRuntimeDirOneWithout };

struct ApartRow {
  const char* name;
  Apart how;
};

class OneLockForAll : public MultiProcess, public ::testing::WithParamInterface<ApartRow> {};

// A logout removes $XDG_RUNTIME_DIR while background processes live on, and
// a cron job has no $XDG_RUNTIME_DIR at all: neither may let a second holder
// in while the first holds the camera.
TEST_P(OneLockForAll, ASecondProcessWaitsForTheHolder) {
  Lines holderEnv, nextEnv;
  if (GetParam().how == Apart::kOneWithXdgRuntimeDirOneWithout) {
    runtime_.clear();  // the default folders
    const std::string xdg = Path("xdg");
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    holderEnv = {"XDG_RUNTIME_DIR=" + xdg};
    nextEnv = {"XDG_RUNTIME_DIR="};
  }
  Start("holder", {"init", device_, "lock", "touch", Path("held"), "wait-file", Path("go"), "unlock"}, SESSION_PROBE,
        holderEnv);
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("held")); }));
  if (GetParam().how == Apart::kFolderRemovedUnderTheHolder) fs::remove_all(runtime_);
  Probe& next = Start("next", {"init", device_, "lock", "touch", Path("next-got"), "unlock"}, SESSION_PROBE, nextEnv);
  ASSERT_TRUE(WaitUntil([&] {
    return Exists(Path("next-got")) || kamvio::host::posix::SleepsWaitingForLock(next.pid(), next.pid());
  }));
  EXPECT_FALSE(Exists(Path("next-got"))) << "a second holder got in";
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("holder"), (Lines{"init 1", "lock 1", "touch", "wait-file 1", "unlock 1"}));
  EXPECT_EQ(Finish("next"), (Lines{"init 1", "lock 1", "touch", "unlock 1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneLockForAll,
    ::testing::Values(ApartRow{"FolderRemovedUnderTheHolder", Apart::kFolderRemovedUnderTheHolder},
                      ApartRow{"OneWithXdgRuntimeDirOneWithout", Apart::kOneWithXdgRuntimeDirOneWithout}),
    [](const auto& info) { return std::string(info.param.name); });

// A process of another pid namespace shares the lock: it is the kernel's,
// on the camera's node, and names no pid. It waits its turn like any other.
TEST_F(MultiProcess, AProcessOfAnotherPidNamespaceWaitsItsTurn) {
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this machine does not allow new pid namespaces";
  }
  auto inNamespace = [&](Lines steps) {
    Lines args = {"--pid", "--fork", SESSION_PROBE};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
  };
  Start("holder", inNamespace({"init", device_, "lock", "touch", Path("held"), "wait-file", Path("go"), "unlock"}),
        "/usr/bin/unshare");
  ASSERT_TRUE(WaitUntil([&] { return Exists(Path("held")); }));
  Probe& next = Start("host-namespace", {"init", device_, "lock", "touch", Path("next-got"), "unlock"});
  ASSERT_TRUE(WaitUntil([&] {
    return Exists(Path("next-got")) || kamvio::host::posix::SleepsWaitingForLock(next.pid(), next.pid());
  }));
  EXPECT_FALSE(Exists(Path("next-got"))) << "a second holder got in";
  std::ofstream(Path("go")).close();
  EXPECT_EQ(Finish("holder"), (Lines{"init 1", "lock 1", "touch", "wait-file 1", "unlock 1"}));
  EXPECT_EQ(Finish("host-namespace"), (Lines{"init 1", "lock 1", "touch", "unlock 1"}));
}

// --- refused objects ------------------------------------------------------------------

enum class Planted {
  kGroupWritableFolder,
  kLockFileIsAFifo,
  kCamerasLockFileIsAFifo,
  kSectionFileIsAFifo,
  kLockFileOfAnotherUser
};

struct PlantedRow {
  const char* name;
  Planted what;
};

class RefusedObjects : public MultiProcess, public ::testing::WithParamInterface<PlantedRow> {};

// Another user who can write the runtime folder, or who planted a file in
// it, could break the lock's exclusion or hang us on a FIFO: refused.
TEST_P(RefusedObjects, InitializeFailsAtOnce) {
  ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  switch (GetParam().what) {
    case Planted::kGroupWritableFolder:
      ASSERT_EQ(::chmod(runtime_.c_str(), 0770), 0);
      break;
    case Planted::kLockFileIsAFifo:
      ASSERT_EQ(::mkfifo(LockFile().c_str(), 0600), 0);
      break;
    case Planted::kCamerasLockFileIsAFifo: {
      // The record of the camera's own lock, named by the device's identity.
      struct stat st {};
      ASSERT_EQ(::stat(device_.c_str(), &st), 0);
      char name[96];
      std::snprintf(name, sizeof name, "/QxKamvioMutex.f%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino));
      ASSERT_EQ(::mkfifo((runtime_ + name).c_str(), 0600), 0);
      break;
    }
    case Planted::kSectionFileIsAFifo:
      ASSERT_EQ(::mkfifo((runtime_ + "/QxKamvioHandleToCamera").c_str(), 0600), 0);
      break;
    case Planted::kLockFileOfAnotherUser: {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
      const int fd = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chown(LockFile().c_str(), 65534, 65534), 0);  // nobody
      break;
    }
  }
  EXPECT_EQ(Run("p", {"init", device_}), Lines{"init 0"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedObjects,
    ::testing::Values(PlantedRow{"GroupWritableFolder", Planted::kGroupWritableFolder},
                      PlantedRow{"LockFileIsAFifo", Planted::kLockFileIsAFifo},
                      PlantedRow{"CamerasLockFileIsAFifo", Planted::kCamerasLockFileIsAFifo},
                      PlantedRow{"SectionFileIsAFifo", Planted::kSectionFileIsAFifo},
                      PlantedRow{"LockFileOfAnotherUser", Planted::kLockFileOfAnotherUser}),
    [](const auto& info) { return std::string(info.param.name); });

// The trace file's name is not followed through a symlink planted there.
TEST_F(MultiProcess, TheTraceFileIsNotASymlinksTarget) {
  const std::string victim = Path("victim");
  std::ofstream(victim).close();
  ASSERT_EQ(::symlink(victim.c_str(), Path("p.trace").c_str()), 0);
  EXPECT_EQ(Run("p", {"init", device_}), Lines{"init 1"});
  EXPECT_EQ(fs::file_size(victim), 0u);
}

// --- refused runtime directories ------------------------------------------------

enum class Refusal { kOwnedByAnotherUser, kSymlink };

std::string Name(Refusal r) { return r == Refusal::kSymlink ? "Symlink" : "OwnedByAnotherUser"; }
void PrintTo(Refusal r, std::ostream* os) { *os << Name(r); }

class RefusedRuntimeDir : public MultiProcess, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRuntimeDir, NothingIsOpenedOrWritten) {
  const std::string target = Path("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  if (GetParam() == Refusal::kOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);  // nobody
    runtime_ = target;
  } else {
    runtime_ = Path("link");
    ASSERT_EQ(::symlink(target.c_str(), runtime_.c_str()), 0);
  }
  // The device is a listening socket: any attempt to reach it would queue a
  // connection there.
  const std::string socketPath = Path("cam.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  EXPECT_EQ(Run("p", {"init", socketPath, "connected"}), (Lines{"init 0", "connected 0"}));
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the device was reached";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(fs::is_empty(target)) << "objects were made in a refused directory";
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRuntimeDir,
                         ::testing::Values(Refusal::kOwnedByAnotherUser, Refusal::kSymlink),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
