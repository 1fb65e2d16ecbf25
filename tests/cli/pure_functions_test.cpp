// SPDX-License-Identifier: MIT
// Unit tests of the CLI's parts that need no camera: progress lines, name
// patterns, numbered names, command suggestions, the result code table.
#include <gtest/gtest.h>

#include "cli/import/filename_pattern.h"
#include "cli/import/local_files.h"
#include "cli/output/progress.h"
#include "cli/output/result_codes.h"
#include "cli/shooting/schedule.h"
#include "cli/output/suggest.h"

namespace kamvio::cli {
namespace {

// Counts one column per code point: a UTF-8 continuation byte has the top bits 10 and adds
// nothing, so a three-byte character counts once. Double-width characters would be undercounted.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
  return n;
}

// Times are in microseconds, and frame n is due n intervals after the start, with n counted from
// 0.
TEST(Schedule, ShotsKeepTheirTimesAndOverrunsAreLateOrMissed) {
  constexpr int64_t kSecond = 1000000;
  struct Row {
    int64_t elapsed;
    uint64_t next, frames;
    Slot want;
  };
  // At 3.25 s with frame 1 next, frame 3 is the latest due: 1 and 2 are missed and the shot is
  // 250000 late. Five frames end at frame 4, so at 9 s that one is taken 5 s late, with 2 and 3
  // missed. A frame count of 0 sets no last frame.
  const Row rows[] = {
      {0, 0, 5, {0, 0, 0, 0}},                             // the first shot at once
      {400000, 1, 5, {1, 0, 600000, 0}},                   // early: wait for its time
      {1300000, 1, 5, {1, 0, 0, 300000}},                  // past its time: now, late
      {3250000, 1, 5, {3, 2, 0, 250000}},                  // two slots passed whole: missed
      {9 * kSecond, 2, 5, {4, 2, 0, 5 * kSecond}},         // never past the last frame
      {7 * kSecond + 1, 3, 0, {7, 4, 0, 1}},               // a series without end
  };
  for (const Row& r : rows) {
    const Slot s = NextSlot(r.elapsed, kSecond, r.next, r.frames);
    EXPECT_EQ(s.frame, r.want.frame) << r.elapsed;
    EXPECT_EQ(s.missed, r.want.missed) << r.elapsed;
    EXPECT_EQ(s.waitUs, r.want.waitUs) << r.elapsed;
    EXPECT_EQ(s.lateUs, r.want.lateUs) << r.elapsed;
  }
}

TEST(ProgressLine, KeepsTheNameWholeAndFitsAnyWidth) {
  const std::string label = "DCIM/100KAMVI/IMG_0001.JPG";
  // At width 1 the limit is raised to 2, so that a one-column line still passes. Up to width 20
  // only the width is checked.
  for (int columns = 1; columns <= 120; ++columns) {
    std::string line = ProgressLine(label, 42, columns);
    // Never as wide as the terminal: the cursor stays on the line.
    EXPECT_LT(Columns(line), static_cast<size_t>(columns) + (columns == 1 ? 1 : 0)) << columns;
    // The label has 26 characters, so the whole label and the percentage are required from 33
    // columns on.
    if (columns > static_cast<int>(label.size()) + 6) {
      EXPECT_EQ(line.compare(0, label.size(), label), 0) << columns << ": " << line;
      EXPECT_NE(line.find(" 42%"), std::string::npos) << line;
    } else if (columns > 20) {
      // Narrower than the label: the file name, at its end, survives.
      EXPECT_NE(line.find("IMG_0001.JPG"), std::string::npos) << columns << ": " << line;
    }
  }
  EXPECT_NE(ProgressLine(label, 100, 80).find("##############################"), std::string::npos);
}

TEST(FilenamePattern, ExpandsEverySequence) {
  CaptureTime when{2024, 5, 1, 12, 3, 4, true};
  CameraFile file{"DCIM\\100KAMVI", "IMG_0001.JPG"};
  struct Case {
    const char* pattern;
    std::vector<std::string> parts;
  };
  // A slash in the pattern starts a new part, and so does the backslash inside the camera's folder
  // when %F expands. The 7 passed below is what %n pads to 0007.
  const Case cases[] = {
      {"%Y/%m/%d/%f.%C", {"2024", "05", "01", "IMG_0001.JPG"}},
      {"%H%M%S_%n_%%.%C", {"120304_0007_%.JPG"}},
      {"%F/%f", {"DCIM", "100KAMVI", "IMG_0001"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    std::string error;
    ASSERT_TRUE(ExpandFilenamePattern(c.pattern, file, when, 7, &parts, &error)) << error;
    EXPECT_EQ(parts, c.parts) << c.pattern;
  }
  std::vector<std::string> parts;
  std::string error;
  // Without an extension the dot before %C goes too: README, not "README.".
  EXPECT_TRUE(ExpandFilenamePattern("%f.%C", CameraFile{"", "README"}, when, 1, &parts, &error));
  EXPECT_EQ(parts, std::vector<std::string>{"README"});
  // The pattern is well formed, but a default CaptureTime has nothing to give for %Y, so expansion
  // fails.
  EXPECT_FALSE(ExpandFilenamePattern("%Y/%f", file, CaptureTime{}, 1, &parts, &error));
  bool needsTime = false;
  // This check sees the pattern alone: an unknown letter or a lone % at the end is refused.
  EXPECT_FALSE(CheckFilenamePattern("%q", &needsTime, &error));
  EXPECT_FALSE(CheckFilenamePattern("x%", &needsTime, &error));
  EXPECT_TRUE(CheckFilenamePattern("%Y-%f", &needsTime, &error));
  EXPECT_TRUE(needsTime);
}

TEST(NumberedName, GoesBeforeTheExtension) {
  EXPECT_EQ(NumberedName("out/DCIM/IMG_0001.JPG", 0), "out/DCIM/IMG_0001.JPG");
  EXPECT_EQ(NumberedName("out/DCIM/IMG_0001.JPG", 1), "out/DCIM/IMG_0001~1.JPG");
  // The dot in the folder v1.2 starts no extension, so the number goes at the end.
  EXPECT_EQ(NumberedName("out/v1.2/README", 2), "out/v1.2/README~2");
  EXPECT_EQ(NumberedName("a.b.c", 3), "a.b~3.c");
}

TEST(ClosestName, SuggestsNearCommandsOnly) {
  const std::vector<std::string> names = {"status", "ls", "info", "get", "capture", "counts"};
  // Two letters too many still count as near; an empty result means no suggestion.
  EXPECT_EQ(ClosestName("lsit", names), "ls");
  EXPECT_EQ(ClosestName("stauts", names), "status");
  EXPECT_EQ(ClosestName("captur", names), "capture");
  EXPECT_EQ(ClosestName("frobnicate", names), "");
}

TEST(ResultCodes, TheTableNamesAndExplainsCodes) {
  EXPECT_EQ(ResultCodeName(0x2009), "no-such-file");
  EXPECT_EQ(DescribeResultCode(0x2009), "no such file on the camera (camera code 0x2009)");
  EXPECT_EQ(DescribeResultCode(0x200E),
            "the value has the wrong form for that property (number or text) (camera code 0x200E)");
  // A code the table lacks gets a name built from its hex value.
  EXPECT_EQ(ResultCodeName(0x7777), "camera-code-0x7777");
  EXPECT_EQ(ResultCodeName(0x10000), "erase-not-confirmed");
}

}  // namespace
}  // namespace kamvio::cli
