// SPDX-License-Identifier: MIT
// End-to-end tests of why a camera cannot be opened: each cause has its own
// name and message, and says what to do.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

// A Unix socket bound at `path`; listening or not (a stale socket is one
// whose camera ended: the file stays, nobody accepts).
int BindSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening) listen(fd, 4);
  return fd;
}

nlohmann::json LastJson(const std::string& out) {
  std::string last = out.substr(0, out.empty() ? 0 : out.size() - 1);
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  return nlohmann::json::parse(last, nullptr, false);
}

TEST_F(KamvioCli, EachOpenFailureSaysWhatItIs) {
  WriteFile(root_ / "photo.jpg", "not a camera");
  int stale = BindSocket((root_ / "stale.sock").string(), false);
  close(stale);
  // A live socket whose path is longer than a socket address holds: made
  // from inside its folder, where the relative name is short.
  fs::path deep = root_;
  while (deep.string().size() < 120) deep /= "long-folder-name";
  fs::create_directories(deep);
  const fs::path cwd = fs::current_path();
  fs::current_path(deep);
  int longSocket = BindSocket("cam.sock", true);
  fs::current_path(cwd);
  ASSERT_GE(longSocket, 0);

  struct Case {
    std::string device;
    const char* name;
    const char* words;
  };
  const Case cases[] = {
      {(root_ / "nothing-here").string(), "no-such-path", "no such file"},
      {(root_ / "photo.jpg").string(), "not-a-camera", "is a regular file"},
      {card_.string(), "not-a-camera", "--virtual"},
      {(root_ / "stale.sock").string(), "nobody-listening", "stale socket"},
      {(deep / "cam.sock").string(), "path-too-long", "at most 107"},
  };
  for (const Case& c : cases) {
    Result r = Run({"--device", c.device, "status"});
    EXPECT_EQ(r.code, 3) << c.device;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << c.device << "\n" << r.err;
    r = Run({"--json", "--device", c.device, "status"});
    EXPECT_EQ(r.code, 3);
    nlohmann::json error = LastJson(r.out);
    EXPECT_EQ(error["type"], "error") << r.out;
    EXPECT_EQ(error["name"], c.name) << c.device << "\n" << r.out;
    EXPECT_FALSE(error["fix"].get<std::string>().empty()) << r.out;
  }
  close(longSocket);
}

TEST_F(KamvioCli, PermissionAndRuntimeFolderFailuresNameOwnerAndMode) {
  if (getuid() != 0 || system("setpriv --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  // nobody must reach the binary's arguments: open up the test folder.
  chmod(root_.c_str(), 0755);
  const fs::path theirs = root_ / "nobody-runtime";
  fs::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  int camera = BindSocket((root_ / "root.sock").string(), true);
  ASSERT_GE(camera, 0);
  chmod((root_ / "root.sock").c_str(), 0600);

  // As nobody, with a runtime folder of its own: root's socket is closed to it.
  Result r = RunWith({"env", "KAMVIO_RUNTIME_DIR=" + theirs.string(), "setpriv", "--reuid=65534",
                      "--regid=65534", "--clear-groups"},
                     {"--device", (root_ / "root.sock").string(), "status"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("permission denied: " + (root_ / "root.sock").string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("owner root, mode 0600"), std::string::npos) << r.err;

  // As root, with nobody's runtime folder: the library refuses it.
  r = RunWith({"env", "KAMVIO_RUNTIME_DIR=" + theirs.string()},
              {"--device", (root_ / "root.sock").string(), "status"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("runtime folder " + theirs.string() + " belongs to nobody"), std::string::npos) << r.err;
  close(camera);
}

// A runtime folder others may write, or a file planted in it, is refused by
// the library; the tool names the file and the fix.
TEST_F(KamvioCli, ARefusedRuntimeFolderOrFileIsNamedWithItsFix) {
  int camera = BindSocket((root_ / "cam.sock").string(), true);
  ASSERT_GE(camera, 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string words;
  };
  const Case cases[] = {
      {"open-folder", [](const fs::path& dir) { chmod(dir.c_str(), 0777); }, "chmod 700"},
      {"fifo-lock", [](const fs::path& dir) { mkfifo((dir / "QxKamvioMutex.lock").c_str(), 0600); },
       "QxKamvioMutex.lock is not a regular file of yours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / (std::string("run-") + c.name);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    c.plant(dir);
    Result r = RunWith({"env", "KAMVIO_RUNTIME_DIR=" + dir.string()},
                       {"--device", (root_ / "cam.sock").string(), "status"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  close(camera);
}

TEST_F(KamvioCli, WithoutADeviceItSaysHowTheDeviceIsChosen) {
  // The README's first steps: the virtual camera of one command is gone
  // when the next one starts, and the message says why there is no camera.
  Result r = Run({"get", "DCIM/100KAMVI/IMG_0001.JPG", "-o", out_.string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("shared only while some process has the camera open"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--device PATH"), std::string::npos) << r.err;
  r = Run({"--help"});
  EXPECT_NE(r.out.find("--virtual"), std::string::npos);
  EXPECT_NE(r.out.find("still holds open"), std::string::npos) << r.out;
}

}  // namespace
