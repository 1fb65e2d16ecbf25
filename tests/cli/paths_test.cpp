// SPDX-License-Identifier: MIT
// The CLI's path handling: camera paths as typed, and the join that keeps a
// name from the camera inside the output folder whatever bytes it holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/camera/camera_path.h"
#include "cli/import/local_files.h"

namespace kamvio::cli {
namespace {

// Calls the path functions and the file writer directly, without running the tool or a camera.
// Typed text becomes a folder and a name through ParseCameraFile, listing strings through
// SplitListed, and DisplayPath turns either form into text for the user. JoinUnder builds a local
// path from separate names, and the SafeWrite tests give the writer a temporary folder of their
// own and then look at what it left there.
struct ParseCase {
  const char* text;
  bool ok;
  const char* folder;
  const char* name;
};

TEST(CameraPath, ParsesTypedFiles) {
  // Either separator gives the same backslash folder, and one leading slash is dropped. Empty
  // parts, dot parts, control bytes and bytes outside ASCII are refused. The limits are 15 bytes
  // for a name and 31 for a folder. In rows that fail, the last two fields are not read.
  const ParseCase cases[] = {
      {"DCIM\\100KAMVI\\IMG_0001.JPG", true, "DCIM\\100KAMVI", "IMG_0001.JPG"},
      {"DCIM/100KAMVI/IMG_0001.JPG", true, "DCIM\\100KAMVI", "IMG_0001.JPG"},
      {"/DCIM/100KAMVI/IMG_0001.JPG", true, "DCIM\\100KAMVI", "IMG_0001.JPG"},
      {"ROOT.TXT", true, "", "ROOT.TXT"},
      {"A/123456789012345", true, "A", "123456789012345"},   // 15: fits
      {"A/1234567890123456", false, "", ""},                 // 16: does not
      {"A234567890123456789012345678901/X", true, "A234567890123456789012345678901", "X"},
      {"A2345678901234567890123456789012/X", false, "", ""}, // folder of 32
      {"DCIM/", false, "", ""},
      {"", false, "", ""},
      {"DCIM//X.JPG", false, "", ""},
      {"DCIM/../X.JPG", false, "", ""},
      {"DCIM/./X.JPG", false, "", ""},
      {"..", false, "", ""},
      {"DCIM/X\tY", false, "", ""},
      {"DCIM/\xC3\xA9.JPG", false, "", ""},
  };
  for (const ParseCase& c : cases) {
    CameraFile f;
    std::string error;
    EXPECT_EQ(ParseCameraFile(c.text, &f, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f.folder, c.folder) << c.text;
      EXPECT_EQ(f.name, c.name) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(CameraPath, SplitsListingStringsAtTheLastBackslash) {
  CameraFile f = SplitListed("DCIM\\100KAMVI\\IMG_0001.JPG");
  EXPECT_EQ(f.folder, "DCIM\\100KAMVI");
  EXPECT_EQ(f.name, "IMG_0001.JPG");
  f = SplitListed("TOP.JPG");
  EXPECT_EQ(f.folder, "");
  EXPECT_EQ(f.name, "TOP.JPG");
  // DisplayPath takes a split file as well as a raw listing string, as the next line does.
  EXPECT_EQ(DisplayPath(SplitListed("A\\B\\C")), "A/B/C");
  // The escape byte becomes a question mark, so a name from the camera cannot send the terminal a
  // clear-screen sequence; the printable rest stays.
  EXPECT_EQ(DisplayPath("A\\\x1b[2J.JPG"), "A/?[2J.JPG");
}

TEST(JoinUnder, RefusesEveryNameThatCouldLeaveTheFolder) {
  // The explicit length of 3 keeps the zero byte in the string; a plain literal would end at "a".
  // The last name has 256 bytes, one more than the usual limit of 255 for a file name.
  const std::vector<std::string> hostile = {
      "..", ".", "", "../etc", "a/../../x", "/etc/passwd", "a\\..\\x", "..\\x", ".hidden", ".kamvio-tmp",
      std::string("a\0b", 3), "a\nb", "a\x7f", std::string(256, 'a'),
  };
  // Each name is tried as the last part and as the first, so checking only one position would not
  // pass.
  for (const std::string& name : hostile) {
    // A known value shows that a refused join leaves the caller's path as it was.
    std::string out = "untouched";
    std::string error;
    EXPECT_FALSE(JoinUnder("out", {"DCIM", name}, &out, &error)) << name;
    EXPECT_EQ(out, "untouched") << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_FALSE(JoinUnder("out", {name, "IMG.JPG"}, &out, &error)) << name;
  }
}

TEST(JoinUnder, JoinsPlainNames) {
  std::string out;
  std::string error;
  ASSERT_TRUE(JoinUnder("out", {"DCIM", "100KAMVI", "IMG_0001.JPG"}, &out, &error)) << error;
  EXPECT_EQ(out, "out/DCIM/100KAMVI/IMG_0001.JPG");
  // A root that ends in a slash gets no second one. Dots inside a name are harmless, and UTF-8 and
  // blanks are accepted here, although ParseCameraFile refuses non-ASCII bytes.
  ASSERT_TRUE(JoinUnder("out/", {"a..b", "caf\xC3\xA9 1.jpg"}, &out, &error)) << error;
  EXPECT_EQ(out, "out/a..b/caf\xC3\xA9 1.jpg");
  // An empty root means the current folder; joining with a bare slash would give "/X.JPG", at the
  // root of the file system.
  ASSERT_TRUE(JoinUnder("", {"X.JPG"}, &out, &error));
  EXPECT_EQ(out, "./X.JPG");
}

// The writer leaves either the old file or the complete new one, and never
// a temporary file behind.
class SafeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/kamvio-cli-unit-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // rmdir needs an empty folder and unlink does not remove folders, so a test that makes a
    // subfolder must remove it itself.
    for (const std::string& name : Entries()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // If mkdtemp failed, dir_ is empty and TearDown still runs; opendir then gives null and the
    // list comes back empty.
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      // Other names with a leading dot are kept, so a temporary file left by the writer shows up
      // in the list.
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return names;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(SafeWrite, KeepsAnExistingFileUnlessToldToReplaceIt) {
  const std::string target = dir_ + "/IMG.JPG";
  std::string error;
  const uint8_t mine[] = {'m', 'i', 'n', 'e'};
  const uint8_t theirs[] = {'n', 'e', 'w', '!', '!'};
  ASSERT_EQ(WriteBytesSafely(target, mine, sizeof mine, false, &error), WriteOutcome::kWritten) << error;
  // The fourth argument allows replacing: with false an existing target is reported and kept, with
  // true it is replaced.
  EXPECT_EQ(WriteBytesSafely(target, theirs, sizeof theirs, false, &error), WriteOutcome::kExists);
  EXPECT_EQ(Read("IMG.JPG"), "mine");
  ASSERT_EQ(WriteBytesSafely(target, theirs, sizeof theirs, true, &error), WriteOutcome::kWritten) << error;
  EXPECT_EQ(Read("IMG.JPG"), "new!!");
  // The exact list also proves that neither the refused write nor the replacing one left a
  // temporary file.
  EXPECT_EQ(Entries(), std::vector<std::string>{"IMG.JPG"});
}

TEST_F(SafeWrite, AFailedFillLeavesNothing) {
  std::string error;
  WriteOutcome outcome = WriteFileSafely(
      dir_ + "/HALF.JPG",
      [](std::FILE* out, std::string* err) {
        // Some bytes are written before the failure, so there is partial content to throw away.
        std::fputs("half", out);
        *err = "camera went away";
        return false;
      },
      false, &error);
  EXPECT_EQ(outcome, WriteOutcome::kFailed);
  // The message set by the fill callback reaches the caller unchanged.
  EXPECT_EQ(error, "camera went away");
  EXPECT_TRUE(Entries().empty());
}

// Temporary files left by a run that was killed are swept; those a live
// writer may still hold, and anything that is not such a file, stay.
TEST_F(SafeWrite, LeftoverTemporariesAreSweptAndLiveOnesKept) {
  struct Row {
    const char* name;
    bool old;
    bool locked;   // another open of the file holds a flock, as a writer does
    bool removed;
  };
  // A file is removed only if it is old, unlocked and named as the writer names its files. The
  // first row meets all three; each of the next three misses exactly one.
  const std::vector<Row> rows = {
      {".kamvio-a1B2c3", true, false, true},    // left by a killed run
      {".kamvio-d4E5f6", false, false, false},  // just created, not yet locked
      {".kamvio-g7H8i9", true, true, false},    // a writer is on it
      {".kamvio-j1", true, false, false},       // not a name the writer makes
      {"IMG_0001.JPG", true, false, false},
  };
  std::vector<int> held;
  for (const Row& row : rows) {
    const std::string path = dir_ + "/" + row.name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (row.old) {
      // The first entry is the access time, the second the modification time, set 3600 seconds
      // back. The sweep's age limit must stay below that for the first row to be removed.
      const timespec times[2] = {{0, UTIME_NOW}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(futimens(fd, times), 0);
    }
    if (row.locked) {
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      // A flock lasts while its open file does, so the descriptor must stay open until the sweep
      // is over. The lock belongs to this one open, so it also holds against another open in the
      // same process.
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  ASSERT_EQ(symlink("/etc/hostname", (dir_ + "/.kamvio-k2L3m4").c_str()), 0);
  // The writer sweeps its folder before its first file there.
  std::string error;
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(WriteBytesSafely(dir_ + "/NEW.JPG", data, sizeof data, false, &error), WriteOutcome::kWritten) << error;
  const std::vector<std::string> left = Entries();
  for (const Row& row : rows) {
    EXPECT_EQ(std::count(left.begin(), left.end(), row.name), row.removed ? 0 : 1) << row.name;
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), ".kamvio-k2L3m4"), 1) << "a link is not followed or removed";
  EXPECT_EQ(std::count(left.begin(), left.end(), "NEW.JPG"), 1);
  for (int fd : held) close(fd);
}

}  // namespace
}  // namespace kamvio::cli
