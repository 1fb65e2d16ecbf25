// SPDX-License-Identifier: MIT
// kamvio against the emulated USB camera: the devices list, the choice of
// the only camera when nothing names one, and the diagnosis when a usb:
// path does not open (not found, permission, busy). The emulated node is a
// pty only root may open; a test running as root runs kamvio as "nobody" to
// meet the permission case.
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/engine.h"
#include "tests/usb/usb_camera.h"

// Runs the command line program as a child process and checks its exit status and both output
// streams, one table row per test. The fixture plugs an in-process engine, backed by a temporary
// card folder, into the shared emulated device, and pulls it out afterwards. The test body may
// first start a second process that holds the camera, then picks RunProgram or RunAsNobody. Both
// send the child's output to files, wait for its end and return an Outcome. Children reach the
// emulated device through the environment passed on to them.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kamvio-usbcli-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// exit stays -1 when the program could not be started or was ended by a signal, so it never equals
// a real exit status.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a child that failed early shows up in
// Outcome::exit rather than here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Serves as both the user id and the group id.
constexpr uid_t kNobody = 65534;

// Runs a program as "nobody", in an environment with a runtime directory of
// its own; a root test process has no other way to be refused a node.
Outcome RunAsNobody(const std::vector<std::string>& args, const std::string& dir) {
  const std::string runtime = dir + "/nobody";
  ::mkdir(runtime.c_str(), 0700);
  Outcome run;
  if (::chown(runtime.c_str(), kNobody, kNobody) != 0) return run;
  // The testbed's sysfs must be readable for that user too.
  if (const char* bed = std::getenv("UMOCKDEV_DIR")) {
    // Errors land in ec instead of being thrown: a directory that cannot be changed does not end
    // the test here.
    std::error_code ec;
    // libusb's udev monitor is a socket the preload binds in the testbed root.
    fs::permissions(bed, fs::perms::others_all, fs::perm_options::add, ec);
    for (const auto& entry : fs::recursive_directory_iterator(bed, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
      }
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 19 is the length of "KAMVIO_RUNTIME_DIR=". The inherited entry is dropped so that the one
    // added below is the only one the child sees.
    if (std::strncmp(*e, "KAMVIO_RUNTIME_DIR=", 19) != 0) env.emplace_back(*e);
  }
  env.push_back("KAMVIO_RUNTIME_DIR=" + runtime);
  std::vector<char*> argv, envp;
  // argv and envp only point into args and env, so neither vector may change from here until the
  // child has called execve.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out = dir + "/out", err = dir + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters. The output files are opened while still root, because mkdtemp made their
    // directory for its owner alone. Then the supplementary groups go, then the group, and the
    // user last, since after setuid the process may no longer change its groups. A failed step
    // exits with 125, a failed execve with 126, which keeps both apart from the statuses the table
    // expects.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(126);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// Runs a program to its end, with its output in files of dir.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome run;
  // posix_spawn does not search PATH, so args[0] must be a path. Passing environ hands on the
  // KAMVIO_RUNTIME_DIR that SetUp has set.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadAll(dir + "/out");
  run.err = ReadAll(dir + "/err");
  return run;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  bool otherProgramHoldsTheCamera;
  bool withoutPermission;
  int exit;
  // Both texts are searched for as substrings, so a row may give just the part that matters, such
  // as "usb_probe (pid " without the number that follows.
  const char* out;  // expected in standard output
  const char* err;  // expected in standard error
};

class KamvioOverUsb : public ::testing::TestWithParam<CliCase> {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    setenv("KAMVIO_RUNTIME_DIR", dir_.c_str(), 1);
    // A device named in the caller's environment would otherwise decide the row that expects the
    // only camera to be chosen.
    unsetenv("KAMVIO_DEVICE");
    fs::create_directories(fs::path(dir_) / "card" / "DCIM" / "100KAMVI");
    kamvio::camera::CameraOptions options;
    options.dir = (fs::path(dir_) / "card").string();
    engine_ = std::make_unique<kamvio::camera::Engine>(options);
    // The testbed outlives the fixture, so each case gets the same device again and plugs its own
    // engine into it.
    device_ = &usbtest::SharedTestbed({usbtest::StillCamera(2)}).Device(2);
    device_->Plug(engine_.get());
  }
  void TearDown() override {
    // Unplug comes first: the device was given a plain pointer to the engine that the next line
    // destroys.
    device_->Unplug();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::unique_ptr<kamvio::camera::Engine> engine_;
  usbtest::EmulatedDevice* device_ = nullptr;
};

TEST_P(KamvioOverUsb, SaysWhatItFoundAndWhatIsWrong) {
  const CliCase& c = GetParam();
  std::vector<std::string> args = {KAMVIO_CLI};
  args.insert(args.end(), c.args.begin(), c.args.end());
  int toHolder[2] = {-1, -1}, fromHolder[2] = {-1, -1};
  pid_t holder = -1;
  if (c.otherProgramHoldsTheCamera) {
    // With O_CLOEXEC the holder keeps only the ends duplicated onto its descriptors 0 and 1. If it
    // also inherited toHolder[1], closing that end here would never bring its input to an end.
    ASSERT_EQ(::pipe2(toHolder, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromHolder, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHolder[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHolder[1], 1);
    char* argv[] = {const_cast<char*>(USB_PROBE), const_cast<char*>("hold"),
                    const_cast<char*>("/dev/bus/usb/001/002"), nullptr};
    ASSERT_EQ(posix_spawn(&holder, USB_PROBE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toHolder[0]);
    ::close(fromHolder[1]);
    char said[5];
    // Blocks until the holder has written, so kamvio starts only after that. Should the holder die
    // first, read returns 0 instead of waiting forever, because this process has closed its own
    // copy of the write end.
    ASSERT_EQ(::read(fromHolder[0], said, sizeof said), 5);
  }
  const Outcome run =
      c.withoutPermission && ::geteuid() == 0 ? RunAsNobody(args, dir_) : RunProgram(args, dir_);
  // Closing the pipes ends the holder's standard input, and waitpid then collects it, so it is
  // gone before TearDown unplugs the device.
  if (holder > 0) {
    ::close(toHolder[1]);
    ::close(fromHolder[0]);
    ::waitpid(holder, nullptr, 0);
  }
  EXPECT_EQ(run.exit, c.exit) << run.err;
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
}

// The expected texts follow from the layout built in SetUp: vendor 0x1234, product 0x5678 and
// serial KV0001 give usb:1234:5678:KV0001, and bus 1 with address 2 gives /dev/bus/usb/001/002.
// The name of a row becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, KamvioOverUsb,
    ::testing::Values(
        CliCase{"Devices", {"devices"}, false, false, 0,
                "usb:1234:5678:KV0001  1234:5678  Kamvio Labs Virtual Still Camera, serial KV0001  (you may open it)",
                ""},
        CliCase{"TheOnlyCameraIsChosen", {"status"}, false, false, 0, "",
                "kamvio: using the only USB camera present: usb:1234:5678:KV0001"},
        CliCase{"NotFoundListsWhatIsPresent", {"--device", "usb:4321:8765", "status"}, false, false, 3, "",
                "no USB camera matches usb:4321:8765; present:\n    usb:1234:5678:KV0001"},
        CliCase{"BusyNamesTheHolder", {"--device", "usb:1234:5678", "status"}, true, false, 3, "",
                "usb_probe (pid "},
        CliCase{"PermissionNamesTheNodeAndTheRule", {"--device", "usb:1234:5678", "status"}, false, true, 3, "",
                "no permission to open /dev/bus/usb/001/002"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
