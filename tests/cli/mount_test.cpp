// SPDX-License-Identifier: MIT
// kamvio mount against kamvio-camera: the card read, written and erased
// through the folder with the tools people use (cp, rm and the system
// calls under them), what the camera cannot do refused with its errno, a
// failed download or upload seen by the program that asked, changes made
// by other processes seen within the documented 2 seconds, and every way
// of ending the mount leaving no mount behind.
#include <errno.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/statvfs.h>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

constexpr char kPicture[] = "DCIM/100KAMVI/IMG_0001.JPG";

// Why FUSE cannot be used here, "" when it can.
std::string WhyNoFuse() {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
  close(fd);
  if (geteuid() == 0) return "";
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/fusermount3").c_str(), X_OK) == 0) return "";
  }
  return "not root and no fusermount3 to mount with";
}

// Mounts, or skips the test when this process may not mount (a container
// without the right), or fails it with what kamvio said.
#define MOUNT_OR_SKIP()                                              \
  do {                                                               \
    if (!Mount()) {                                                  \
      const std::string said = ReadFile(root_ / "mount.err");        \
      if (said.find("Operation not permitted") != std::string::npos || \
          said.find("Permission denied") != std::string::npos) {     \
        GTEST_SKIP() << "kamvio mount may not mount here: " << said; \
      }                                                              \
      FAIL() << said;                                                \
    }                                                                \
  } while (0)

bool Mounted(const fs::path& dir) {
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir.string() + " ") != std::string::npos && line.find("fuse.kamvio") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class KamvioMount : public KamvioCli {
 protected:
  void SetUp() override {
    const std::string why = WhyNoFuse();
    if (!why.empty()) GTEST_SKIP() << "kamvio mount needs FUSE: " << why;
    KamvioCli::SetUp();
    mnt_ = root_ / "mnt";
    fs::create_directories(mnt_);
  }
  void TearDown() override {
    // Never leave a mount inside the folder the fixture removes.
    if (mounter_ > 0) {
      kill(mounter_, SIGTERM);
      Wait(mounter_, "mount");
    }
    if (Mounted(mnt_)) Wait(Spawn({"fusermount3", "-u", "-z", mnt_.string()}, "cleanup"), "cleanup");
    if (!root_.empty()) KamvioCli::TearDown();
  }

  // kamvio mount in the foreground on the camera at Socket(); true once
  // the mount is there.
  bool Mount() {
    std::vector<std::string> args = {KAMVIO_BINARY, "--device", Socket(), "mount", mnt_.string()};
    mounter_ = Spawn(args, "mount");
    for (int i = 0; i < 1000 && !Mounted(mnt_); ++i) {
      if (waitpid(mounter_, nullptr, WNOHANG) == mounter_) {
        mounter_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Mounted(mnt_);
  }
  Result Unmount(int sig) {
    kill(mounter_, sig);
    const Result r = Wait(mounter_, "mount");
    mounter_ = 0;
    return r;
  }
  Result Kamvio(std::vector<std::string> args) {
    args.insert(args.begin(), {"--device", Socket()});
    return Run(args);
  }
  Result Tool(const std::vector<std::string>& args) { return Wait(Spawn(args, "tool"), "tool"); }

  fs::path mnt_;
  pid_t mounter_ = 0;
};

TEST_F(KamvioMount, CopyingTheCardOutGivesItsBytesAndCaptureTimes) {
  // A second folder, and a file of many blocks that is not a picture.
  fs::create_directories(card_ / "DCIM/101KAMVI");
  WriteFile(card_ / "DCIM/101KAMVI/CLIP_001.MOV", RandomBytes(300000, 1));
  SetTime(card_ / "DCIM/101KAMVI/CLIP_001.MOV", 3);
  StartCamera(card_, {});
  MOUNT_OR_SKIP();
  fs::create_directories(out_);
  Result r = Tool({"cp", "-a", (mnt_ / "DCIM").string(), out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> files = Tree(card_ / "DCIM");
  ASSERT_EQ(Tree(out_ / "DCIM"), files);
  for (const std::string& f : files) {
    EXPECT_EQ(ReadFile(out_ / "DCIM" / f), ReadFile(card_ / "DCIM" / f)) << f;
    EXPECT_EQ(fs::last_write_time(out_ / "DCIM" / f), fs::last_write_time(card_ / "DCIM" / f)) << f;
  }
  // Thumbnails: a PNG for a picture, none for the clip.
  const std::string png = ReadFile(mnt_ / ".thumbnails" / (std::string(kPicture) + ".png"));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(fs::exists(mnt_ / ".thumbnails/DCIM/101KAMVI/CLIP_001.MOV.png"));
  // df counts pictures in inodes.
  struct statvfs st {};
  ASSERT_EQ(statvfs(mnt_.c_str(), &st), 0);
  EXPECT_GT(st.f_ffree, 0u);
  EXPECT_GE(st.f_files - st.f_ffree, 2u);
}

TEST_F(KamvioMount, AFileCopiedInIsUploadedWholeOrNotAtAll) {
  // The first upload finds the card full; the second is stored.
  StartCamera(card_, {"refuse:code=0x2015"});
  MOUNT_OR_SKIP();
  const fs::path local = root_ / "clip.mov";
  WriteFile(local, RandomBytes(100000, 2));
  Result r = Tool({"cp", local.string(), (mnt_ / "DCIM/100KAMVI/clip.mov").string()});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(card_ / "DCIM/100KAMVI/CLIP.MOV"));
  EXPECT_EQ(Kamvio({"ls"}).out.find("CLIP.MOV"), std::string::npos);

  r = Tool({"cp", local.string(), (mnt_ / "DCIM/100KAMVI/clip.mov").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Kamvio({"ls"});
  EXPECT_NE(r.out.find("DCIM/100KAMVI/CLIP.MOV"), std::string::npos) << r.out;
  r = Kamvio({"get", "DCIM/100KAMVI/CLIP.MOV", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out_ / "CLIP.MOV"), ReadFile(local));
  // Read back through the mount, under the name it was given.
  EXPECT_EQ(ReadFile(mnt_ / "DCIM/100KAMVI/clip.mov"), ReadFile(local));
}

TEST_F(KamvioMount, RmErasesAndWhatTheCameraCannotDoGivesItsErrno) {
  StartCamera(card_, {});
  MOUNT_OR_SKIP();
  const std::string picture = (mnt_ / kPicture).string();
  const std::string folder = (mnt_ / "DCIM/100KAMVI").string();
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"rename", [&] { return rename(picture.c_str(), (folder + "/B.JPG").c_str()); }, EPERM},
      {"mkdir", [&] { return mkdir((folder + "/SUB").c_str(), 0755); }, EPERM},
      {"rmdir", [&] { return rmdir(folder.c_str()); }, EPERM},
      {"chmod", [&] { return chmod(picture.c_str(), 0600); }, EPERM},
      {"link", [&] { return link(picture.c_str(), (folder + "/L.JPG").c_str()); }, EPERM},
      {"symlink", [&] { return symlink("IMG_0001.JPG", (folder + "/S.JPG").c_str()); }, EPERM},
      {"truncate", [&] { return truncate(picture.c_str(), 10); }, EPERM},
      {"name too long", [&] { return open((folder + "/SIXTEEN_CHARS.JP").c_str(), O_WRONLY | O_CREAT, 0644); },
       ENAMETOOLONG},
      {"write a thumbnail",
       [&] { return open((mnt_ / ".thumbnails/DCIM/X.PNG").c_str(), O_WRONLY | O_CREAT, 0644); }, EACCES},
      {"rm a missing file", [&] { return unlink((folder + "/NOPE.JPG").c_str()); }, ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_TRUE(fs::exists(card_ / kPicture));
  Result r = Tool({"rm", picture});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(card_ / kPicture));
  EXPECT_FALSE(fs::exists(picture));
}

TEST_F(KamvioMount, AFailedDownloadGivesEioAndNoByte) {
  // The second block of the first download fails; the next read works.
  StartCamera(card_, {"result:cmd=0x42,nth=2,code=0x2014"});
  MOUNT_OR_SKIP();
  ASSERT_GT(fs::file_size(card_ / kPicture), 3 * 4096u);  // several blocks
  const int fd = open((mnt_ / kPicture).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(1 << 20);
  errno = 0;
  EXPECT_EQ(read(fd, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_EQ(ReadFile(mnt_ / kPicture), ReadFile(card_ / kPicture));
  EXPECT_NE(ReadFile(root_ / "mount.err").find("cannot download " + std::string(kPicture)), std::string::npos);
}

TEST_F(KamvioMount, ChangesByOtherProcessesShowWithinTwoSeconds) {
  StartCamera(card_, {});
  MOUNT_OR_SKIP();
  const fs::path erased = mnt_ / kPicture;
  const fs::path taken = mnt_ / "DCIM/100KAMVI/IMG_0003.JPG";
  ASSERT_TRUE(fs::exists(erased));
  ASSERT_FALSE(fs::exists(taken));
  struct Case {
    std::vector<std::string> change;
    fs::path path;
    bool present;
  };
  const std::vector<Case> cases = {
      {{"rm", kPicture}, erased, false},
      {{"capture"}, taken, true},
  };
  for (const Case& c : cases) {
    Result r = Kamvio(c.change);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto start = std::chrono::steady_clock::now();
    while (fs::exists(c.path) != c.present && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fs::exists(c.path), c.present) << c.path;
    // The documented bound, with room for a loaded machine.
    EXPECT_LT(seconds, 2.5) << c.path;
  }
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(KamvioMount, AFolderThatCannotBeListedWholeFailsItsReadersAndTheRootSaysSo) {
  // 4,600 files in one folder: the listings reach 4,437 of them.
  const fs::path big = root_ / "big";
  MakeCard(big, 4600, 4600);
  OutOfTheNamingRule(big / "DCIM/100KAMVI", 4438, 4600);
  StartCamera(big, {});
  MOUNT_OR_SKIP();
  const std::string folder = (mnt_ / "DCIM/100KAMVI").string();
  fs::create_directories(out_);
  struct Row {
    std::vector<std::string> tool;
    size_t lines;  // of its output; 0: not counted
  };
  const Row rows[] = {
      {{"ls", folder}, 4437},
      {{"find", (mnt_ / "DCIM").string(), "-type", "f"}, 4437},
      {{"cp", "-a", (mnt_ / "DCIM").string(), out_.string()}, 0},
  };
  for (const Row& row : rows) {
    Result r = Tool(row.tool);
    EXPECT_NE(r.code, 0) << row.tool[0] << " read a cut folder without an error";
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << row.tool[0] << ": " << r.err;
    if (row.lines > 0) {
      EXPECT_EQ(Lines(r.out), row.lines) << row.tool[0];
    }
  }
  const std::string marker = ReadFile(mnt_ / "NOT-ALL-FILES-SHOWN.txt");
  EXPECT_NE(marker.find("163 of 4600 files on the card are not shown"), std::string::npos) << marker;
  EXPECT_NE(ReadFile(root_ / "mount.err").find("163 of 4600 files on the card could not be listed"),
            std::string::npos);
  // Once the card fits the listings, the folder reads whole and the marker goes.
  for (int i = 4437; i < 4600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MVI_%04d.JPG", i + 1);
    fs::remove(big / "DCIM/100KAMVI" / name);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Result r = Tool({"ls", folder});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), 4437u);
  EXPECT_FALSE(fs::exists(mnt_ / "NOT-ALL-FILES-SHOWN.txt"));
  Unmount(SIGTERM);

  // In the background, the gap goes to --debug-log (and syslog).
  for (int i = 4437; i < 4600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MVI_%04d.JPG", i + 1);
    fs::create_hard_link(root_ / "photo.jpg", big / "DCIM/100KAMVI" / name);
  }
  const fs::path log = root_ / "debug.log";
  r = Kamvio({"--debug-log", log.string(), "mount", "--background", mnt_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(mnt_ / "NOT-ALL-FILES-SHOWN.txt"));
  EXPECT_NE(Tool({"ls", folder}).code, 0);
  ASSERT_EQ(Tool({"fusermount3", "-u", mnt_.string()}).code, 0);
  const std::string logged = ReadFile(log);
  EXPECT_NE(logged.find("163 of 4600 files on the card could not be listed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("reading DCIM/100KAMVI fails after its 4437 listed entries"), std::string::npos) << logged;
}

TEST_F(KamvioMount, ASilentOrRestartedCameraIsServedFromTheCacheAndReachedAgain) {
  StartCamera(card_, {});
  MOUNT_OR_SKIP();
  const fs::path folder = mnt_ / "DCIM/100KAMVI";
  // Looked at and read once while the camera answers.
  ASSERT_EQ(Tool({"ls", "-la", folder.string()}).code, 0);
  ASSERT_EQ(ReadFile(mnt_ / kPicture), ReadFile(card_ / kPicture));
  struct Row {
    const char* what;
    bool restart;  // else stopped (SIGSTOP) and continued
  };
  int taken = 2;
  for (const Row& row : {Row{"stopped", false}, Row{"restarted", true}}) {
    if (row.restart) {
      StopCamera();
    } else {
      kill(camera_, SIGSTOP);
    }
    // Every request is answered within a few read bounds (2 s each), from
    // the cache where it can be.
    auto timed = [&](const std::function<void()>& call) {
      const auto start = std::chrono::steady_clock::now();
      call();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(seconds, 8.0) << row.what;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the listing is due again
    timed([&] {
      Result r = Tool({"ls", "-la", folder.string()});
      EXPECT_EQ(r.code, 0) << row.what << ": " << r.err;
      EXPECT_NE(r.out.find("IMG_0001.JPG"), std::string::npos) << row.what << ": " << r.out;
    });
    timed([&] { EXPECT_TRUE(ReadFile(mnt_ / kPicture) == ReadFile(card_ / kPicture)) << row.what; });
    const std::string unread = (folder / ("IMG_000" + std::to_string(taken) + ".JPG")).string();
    timed([&] {
      const int fd = open(unread.c_str(), O_RDONLY);
      char byte = 0;
      errno = 0;
      EXPECT_TRUE(fd < 0 || read(fd, &byte, 1) < 0) << row.what;
      EXPECT_EQ(errno, EIO) << row.what;
      if (fd >= 0) close(fd);
    });
    EXPECT_NE(ReadFile(mnt_ / "NOT-ALL-FILES-SHOWN.txt").find("The camera stopped answering"), std::string::npos)
        << row.what;
    // Back: the mount reaches it again, without a remount.
    if (row.restart) {
      StartCamera(card_, {});
    } else {
      kill(camera_, SIGCONT);
    }
    ASSERT_EQ(Kamvio({"capture"}).code, 0) << row.what;
    ++taken;
    const fs::path fresh = folder / ("IMG_000" + std::to_string(taken) + ".JPG");
    const auto start = std::chrono::steady_clock::now();
    while (!fs::exists(fresh) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(fs::exists(fresh)) << row.what;
    EXPECT_TRUE(ReadFile(unread) == ReadFile(card_ / "DCIM/100KAMVI" / fs::path(unread).filename())) << row.what;
    EXPECT_FALSE(fs::exists(mnt_ / "NOT-ALL-FILES-SHOWN.txt")) << row.what;
  }
  EXPECT_NE(ReadFile(root_ / "mount.err").find("the camera answers again"), std::string::npos);
}

TEST_F(KamvioMount, EveryWayOfEndingLeavesNoMount) {
  StartCamera(card_, {});
  for (int sig : {SIGTERM, SIGINT}) {
    MOUNT_OR_SKIP();
    Result r = Unmount(sig);
    EXPECT_EQ(r.code, 0) << sig << ": " << r.err;
    EXPECT_FALSE(Mounted(mnt_)) << sig;
  }
  MOUNT_OR_SKIP();
  ASSERT_EQ(Tool({"fusermount3", "-u", mnt_.string()}).code, 0);
  Result r = Wait(mounter_, "mount");
  mounter_ = 0;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Mounted(mnt_));

  // In the background: the command returns once mounted.
  r = Kamvio({"--json", "mount", "--background", mnt_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Mounted(mnt_));
  EXPECT_TRUE(fs::exists(mnt_ / kPicture));
  const pid_t pid = nlohmann::json::parse(r.out).at("pid").get<pid_t>();
  ASSERT_EQ(Tool({"fusermount3", "-u", mnt_.string()}).code, 0);
  EXPECT_FALSE(Mounted(mnt_));
  for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(kill(pid, 0), 0) << "the background mount is still running";
}

}  // namespace
