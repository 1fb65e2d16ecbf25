// SPDX-License-Identifier: MIT
// Listings, file tags and properties through the public exports, against the
// scripted device channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QxKamvio.h"
#include "catalogue/metadata.h"
#include "protocol/camera_paths.h"
#include "session/trace_lines.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_session.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

class ExportTest : public ScriptedSession {};

Bytes FileEntry(const std::string& path, const std::string& name, uint32_t length) {
  return Concat({BigEndian32(2), Text(path, 32), Text(name, 16), BigEndian32(length), BigEndian32(0)});
}

Bytes FolderEntry(const std::string& name) { return Text(name, 48); }

// ---- listings ----------------------------------------------------------------

struct ListingCase {
  const char* name;
  uint32_t count;
  std::vector<std::pair<std::string, std::string>> entries;
  int bufferSize;
  std::vector<std::string> strings;  // expected, in order
};

class ImageList : public ExportTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ImageList, PacksWholeStringsAndHandsBackTheCount) {
  const ListingCase& c = GetParam();
  Bytes payload = BigEndian32(c.count);
  for (const auto& e : c.entries) payload = Concat({payload, FileEntry(e.first, e.second, 10)});
  host_.Add(Concat({{0, 0, 0, 0x10, 1, 0, 0, 0, 0, 0x40, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}}),
            {Piece::Data(Reply(0x40, 0, payload))});
  std::vector<char> buffer(static_cast<size_t>(c.bufferSize) + 8, '#');
  int count = -5;
  KamvioGetImageList(&count, buffer.data(), c.bufferSize);
  EXPECT_EQ(count, static_cast<int>(c.count));
  size_t offset = 0;
  for (const auto& s : c.strings) {
    EXPECT_EQ(std::string(buffer.data() + offset), s);
    offset += s.size() + 1;
  }
  // Nothing after the last string: the marker stays.
  for (size_t i = offset; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
  EXPECT_TRUE(host_.mismatches.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImageList,
    ::testing::Values(
        ListingCase{"JoinsPathAndNameWithBackslashes", 1, {{"A/B/", "X.JPG"}}, 64, {"A\\B\\X.JPG"}},
        ListingCase{"TwoEntries", 2, {{"D/1/", "A.JPG"}, {"D/2/", "B.JPG"}}, 64, {"D\\1\\A.JPG", "D\\2\\B.JPG"}},
        ListingCase{"ExactFitWithNulInLastByte", 1, {{"A/", "B"}}, 4, {"A\\B"}},
        ListingCase{"OneByteShortWritesNothing", 1, {{"A/", "B"}}, 3, {}},
        ListingCase{"StopsAtTheFirstStringThatDoesNotFit", 2, {{"A/", "B"}, {"C/", "DDDD"}}, 8, {"A\\B"}},
        ListingCase{"EmptyCamera", 0, {}, 64, {}},
        ListingCase{"CountBeyondWhatArrived", 1000, {{"A/", "B"}, {"C/", "D"}}, 64, {"A\\B", "C\\D"}},
        ListingCase{"NegativeCountWritesNothing", 0x80000001u, {{"A/", "B"}}, 64, {}},
        ListingCase{"FullWidthFieldsWithoutNul", 1, {{std::string(32, 'p'), std::string(16, 'n')}}, 64,
                    {std::string(32, 'p') + std::string(16, 'n')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, ImageListTracesOneFileInfoMoreThanItWritesWhenCut) {
  Bytes payload = Concat({BigEndian32(3), FileEntry("A/", "B", 1), FileEntry("C/", "DDDD", 1), FileEntry("E/", "F", 1)});
  host_.Add({}, {Piece::Data(Reply(0x40, 0, payload))});
  char buffer[8];
  int count = 0;
  KamvioGetImageList(&count, buffer, sizeof buffer);
  EXPECT_EQ(Traces(), (std::vector<std::string>{trace_line::kGetImageList, trace_line::kGetFileInfo, trace_line::kGetFileInfo}));
}

TEST_F(ExportTest, ImageListWithoutAWholeCountReportsZero) {
  host_.Add({}, {Piece::Data(Reply(0x40, 0, Bytes{0, 0, 1}))});
  char buffer[8] = "#######";
  int count = 7;
  KamvioGetImageList(&count, buffer, sizeof buffer);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::string(buffer), "#######");
}

TEST_F(ExportTest, ImageListStopsAtACutEntryWhenTheReadFails) {
  // Two whole entries and half of a third arrive, then the channel fails.
  Bytes payload = Concat({BigEndian32(3), FileEntry("A/", "B", 1), FileEntry("C/", "D", 1)});
  host_.Add({}, {Piece::Data(Concat({ReplyHeader(8 + 4 + 180, 0x40, 0), payload, Bytes(30, 'x')})),
                 Piece::Fail()});
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  int count = 0;
  KamvioGetImageList(&count, buffer, sizeof buffer);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(buffer), "A\\B");
  EXPECT_EQ(std::string(buffer + 4), "C\\D");
  EXPECT_EQ(buffer[8], '#');
}

struct FolderCase {
  const char* name;
  std::string folder;
  std::string sent;
  std::vector<std::string> entries;
  std::vector<std::string> strings;
  std::string folderAfter;
};

class FileList : public ExportTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FileList, JoinsTheFolderAndEachName) {
  const FolderCase& c = GetParam();
  Bytes payload = BigEndian32(static_cast<uint32_t>(c.entries.size()));
  for (const auto& e : c.entries) payload = Concat({payload, FolderEntry(e)});
  host_.Add(Concat({{0, 0, 0, 44, 1, 0, 0, 0, 0, 0x4A, 0, 0}, BigEndian32(2), Text(c.sent, 32)}),
            {Piece::Data(Reply(0x4A, 0, payload))});
  std::string folder = c.folder;
  char buffer[128];
  std::memset(buffer, '#', sizeof buffer);
  int count = -1;
  KamvioGetFileList(folder.data(), &count, buffer, sizeof buffer);
  EXPECT_TRUE(host_.mismatches.empty());
  EXPECT_EQ(count, static_cast<int>(c.entries.size()));
  size_t offset = 0;
  for (const auto& s : c.strings) {
    EXPECT_EQ(std::string(buffer + offset), s);
    offset += s.size() + 1;
  }
  EXPECT_EQ(buffer[offset], '#');
  EXPECT_EQ(folder, c.folderAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileList,
    ::testing::Values(FolderCase{"Backslashes", "A\\B", "A/B", {"X", "Y"}, {"A\\B\\X", "A\\B\\Y"}, "A\\B"},
                      FolderCase{"TrailingBackslashDoubles", "A\\B\\", "A/B/", {"X"}, {"A\\B\\\\X"}, "A\\B\\"},
                      FolderCase{"ForwardSlashesComeBackAsBackslashes", "A/B", "A/B", {"X"}, {"A\\B\\X"}, "A\\B"},
                      FolderCase{"NamesCutAtTheEntryWidth", "F", "F", {std::string(48, 'n')},
                                 {"F\\" + std::string(48, 'n')}, "F"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, FailedFolderQueryLeavesForwardSlashesAndCountZero) {
  host_.Add({}, {Piece::Data(ReplyHeader(8, 0x4A, 0x2009))});
  std::string folder = "A\\B";
  char buffer[16] = "###############";
  int count = 9;
  KamvioGetFileList(folder.data(), &count, buffer, sizeof buffer);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(folder, "A/B");
  EXPECT_EQ(std::string(buffer), "###############");
}

TEST_F(ExportTest, OverlongFolderIsRefusedBeforeAnythingIsSent) {
  std::string folder(32, 'f');
  int count = 9;
  char buffer[16];
  KamvioGetFileList(folder.data(), &count, buffer, sizeof buffer);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(host_.writes.empty());
  EXPECT_EQ(Traces(), (std::vector<std::string>{trace_line::kGetFileList}));
}

// ---- file tags -------------------------------------------------------------------

Bytes TagReply(const char* tag, Bytes value) {
  return Reply(0x48, 0, Concat({Bytes(4, 0), Bytes(tag, tag + 4), Bytes(4, 0), value}));
}

TEST(Bcd, DecodesDigitsAndRejectsOtherNibbles) {
  EXPECT_EQ(DecodeBcd(0x00), 0);
  EXPECT_EQ(DecodeBcd(0x99), 99);
  EXPECT_EQ(DecodeBcd(0x80), 80);
  EXPECT_EQ(DecodeBcd(0x1A), 0);
  EXPECT_EQ(DecodeBcd(0xFF), 0);
  EXPECT_EQ(DecodeBcd(0xA1), 0);
  EXPECT_EQ(FullYear(75), 2075);
  EXPECT_EQ(FullYear(76), 1976);
}

struct DateCase {
  const char* name;
  Bytes date;
  Bytes time;
  short year, month, day, hour, minute, second, dayOfWeek;
};

class Timestamp : public ExportTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(Timestamp, DecodesBcdAndTheDayOfTheWeek) {
  const DateCase& c = GetParam();
  host_.Add({}, {Piece::Data(TagReply("date", c.date))});
  host_.Add({}, {Piece::Data(TagReply("time", c.time))});
  std::string path = "A\\B";
  short v[7] = {-1, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(KamvioGetFileTimestamp(path.data(), "X.JPG", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 1);
  EXPECT_EQ(v[0], c.year);
  EXPECT_EQ(v[1], c.month);
  EXPECT_EQ(v[2], c.day);
  EXPECT_EQ(v[3], c.hour);
  EXPECT_EQ(v[4], c.minute);
  EXPECT_EQ(v[5], c.second);
  EXPECT_EQ(v[6], c.dayOfWeek);
  EXPECT_EQ(path, "A/B");
  EXPECT_TRUE(host_.traces.empty());
}

const Bytes kNoon = {0, 0x12, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, Timestamp,
    ::testing::Values(DateCase{"Christmas1999", {0, 0x12, 0x25, 0x99}, kNoon, 1999, 12, 25, 12, 0, 0, 6},
                      DateCase{"NewYear2000", {0, 0x01, 0x01, 0x00}, kNoon, 2000, 1, 1, 12, 0, 0, 6},
                      DateCase{"Year75Is2075", {0, 0x01, 0x01, 0x75}, kNoon, 2075, 1, 1, 12, 0, 0, 2},
                      DateCase{"Year76Is1976", {0, 0x01, 0x01, 0x76}, kNoon, 1976, 1, 1, 12, 0, 0, 4},
                      DateCase{"Byte80Is1980", {0, 0x01, 0x01, 0x80}, kNoon, 1980, 1, 1, 12, 0, 0, 2},
                      DateCase{"DayZeroIsTheDayBefore", {0, 0x03, 0x00, 0x00}, {0, 0, 0, 0}, 2000, 3, 0, 0, 0, 0, 2},
                      DateCase{"LateTimeKeepsTheDate", {0, 0x12, 0x25, 0x99}, {0, 0x23, 0x59, 0x58}, 1999, 12, 25,
                               23, 59, 58, 6},
                      DateCase{"SummerTime", {0, 0x07, 0x15, 0x20}, {0, 0x23, 0x59, 0x58}, 2020, 7, 15, 23, 59, 58, 3},
                      DateCase{"InvalidBcdIsZero", {0, 0x1A, 0xFF, 0x00}, kNoon, 2000, 0, 0, 12, 0, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, TimestampWritesOnlyWhatItsAnsweredTagsGave) {
  struct Case {
    const char* dateEcho;
    const char* timeEcho;
    int expect;
    bool dateWritten, timeWritten;
  };
  for (const Case c : {Case{"time", "time", 0, false, false}, Case{"date", "date", 0, true, false}}) {
    host_.Add({}, {Piece::Data(TagReply(c.dateEcho, {0, 0x12, 0x25, 0x99}))});
    host_.Add({}, {Piece::Data(TagReply(c.timeEcho, {0, 0x10, 0x20, 0x30}))});
    std::string path = "A";
    short v[7] = {-1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(KamvioGetFileTimestamp(path.data(), "X", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), c.expect);
    EXPECT_EQ(v[0], c.dateWritten ? 1999 : -1);
    EXPECT_EQ(v[2], c.dateWritten ? 25 : -1);
    EXPECT_EQ(v[3], -1);
    EXPECT_EQ(v[6], -1);
    host_.rows.clear();
  }
}

struct InfoCase {
  const char* name;
  int answered;  // tags answered before the first mismatch (3 = all)
  uint32_t width;
};

class ImageInfo : public ExportTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ImageInfo, WritesTheOutputsOfAnsweredTagsInOrder) {
  const InfoCase& c = GetParam();
  const char* tags[] = {"imht", "imwd", "impn"};
  const uint32_t values[] = {480, c.width, 42};
  for (int i = 0; i < 3; ++i) {
    host_.Add({}, {Piece::Data(TagReply(i < c.answered ? tags[i] : "nope", BigEndian32(values[i])))});
  }
  std::string path = "A\\B";
  int h = -1, w = -1, row = -1, bpp = -1, pn = -1;
  EXPECT_EQ(KamvioGetImageInfo(path.data(), "X.JPG", &h, &w, &row, &bpp, &pn), c.answered == 3 ? 1 : 0);
  EXPECT_EQ(h, c.answered > 0 ? 480 : -1);
  EXPECT_EQ(w, c.answered > 1 ? static_cast<int>(c.width) : -1);
  EXPECT_EQ(pn, c.answered > 2 ? 42 : -1);
  EXPECT_EQ(bpp, c.answered > 2 ? 3 : -1);
  EXPECT_EQ(row, c.answered > 2 ? static_cast<int>(3 * c.width) : -1);
  EXPECT_EQ(path, "A/B");
  EXPECT_EQ(Traces(), std::vector<std::string>{trace_line::kGetImageInfo});
  EXPECT_EQ(host_.writes.size(), static_cast<size_t>(c.answered < 3 ? c.answered + 1 : 3));
}

INSTANTIATE_TEST_SUITE_P(Table, ImageInfo,
                         ::testing::Values(InfoCase{"All", 3, 640}, InfoCase{"OddWidthNoPadding", 3, 641},
                                           InfoCase{"HeightFails", 0, 640}, InfoCase{"WidthFails", 1, 640},
                                           InfoCase{"NumberFails", 2, 640},
                                           InfoCase{"RowBytesWrapIn32Bits", 3, 0x80000001u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, TagReplyThatEndsBeforeItsValueIsAMismatch) {
  for (size_t payload : {0u, 7u, 8u, 15u}) {
    Bytes full = Concat({Bytes(4, 0), Bytes{'i', 'm', 'h', 't'}, Bytes(4, 0), BigEndian32(480)});
    host_.Add({}, {Piece::Data(Reply(0x48, 0, Bytes(full.begin(), full.begin() + payload)))});
    std::string path = "A";
    int h = -1;
    EXPECT_EQ(KamvioGetImageInfo(path.data(), "X", &h, nullptr, nullptr, nullptr, nullptr), 0) << payload;
    EXPECT_EQ(h, -1) << payload;
  }
}

// ---- properties and capture ----------------------------------------------------------

Bytes PropertyReply(Bytes value) { return Reply(0x11, 0, Concat({Bytes(12, 0), value})); }

TEST_F(ExportTest, GetPropertyReadsTheNumberAtOffset12) {
  host_.Add({0, 0, 0, 8, 1, 0, 0, 0, 0, 0x11, 0, 0}, {Piece::Data(PropertyReply({0, 0, 1, 0}))});
  uint32_t value = 7;
  EXPECT_EQ(KamvioGetProperty(nullptr, 0, &value), 1);
  EXPECT_EQ(value, 256u);
  EXPECT_TRUE(host_.mismatches.empty());
  EXPECT_EQ(Traces(), std::vector<std::string>{trace_line::kGetProperty});
}

TEST_F(ExportTest, GetPropertyTextFormForAnyNonzeroFlag) {
  host_.Add({}, {Piece::Data(PropertyReply({'K', 'a', 'm', 0, 'z'}))});
  char text[16];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(KamvioGetProperty("scpn", 7, text), 1);
  EXPECT_STREQ(text, "Kam");
  EXPECT_EQ(text[4], '#');
}

TEST_F(ExportTest, GetPropertyTextWithoutNulEndsWhereThePayloadEnds) {
  host_.Add({}, {Piece::Data(PropertyReply({'a', 'b', 'c'}))});
  char text[16];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(KamvioGetProperty("scpn", 1, text), 1);
  EXPECT_STREQ(text, "abc");
}

TEST_F(ExportTest, GetPropertyWritesNothingWhenTheValueDidNotArrive) {
  struct Case {
    Bytes reply;
    int isString;
  };
  const Case cases[] = {{ReplyHeader(8, 0x11, 0x2002), 0},   // no payload
                        {Reply(0x11, 0, Bytes(15, 1)), 0},   // number cut short
                        {Reply(0x11, 0, Bytes(12, 1)), 1}};  // text absent
  for (const Case& c : cases) {
    host_.Add({}, {Piece::Data(c.reply)});
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(KamvioGetProperty("mhbs", c.isString, &value), 0);
    EXPECT_EQ(value, 0xDEADBEEFu);
  }
}

TEST_F(ExportTest, PicturesTakenReturnsTheSecondCount) {
  host_.Add({}, {Piece::Data(Reply(0x44, 0, Concat({BigEndian32(12), BigEndian32(345)})))});
  unsigned first = 0, second = 0;
  EXPECT_EQ(KamvioPicturesTaken(&first, &second), 345);
  EXPECT_EQ(first, 12u);
  EXPECT_EQ(second, 345u);
  EXPECT_EQ(Traces(), std::vector<std::string>{trace_line::kPicturesTaken});
}

TEST_F(ExportTest, PicturesTakenWritesNothingWhenTheExchangeFails) {
  for (Bytes reply : {ReplyHeader(8, 0x44, 0), Reply(0x44, 0, Bytes(7, 0))}) {
    host_.Add({}, {Piece::Data(reply)});
    unsigned first = 11, second = 22;
    EXPECT_EQ(KamvioPicturesTaken(&first, &second), 0);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(second, 22u);
  }
}

TEST_F(ExportTest, TakePictureIsSentEvenWhenPrepareCaptureFails) {
  host_.failWriteAt = 0;  // a failed write consumes no row of the script
  host_.Add({}, {Piece::Data(ReplyHeader(8, 0x30, 0))});
  EXPECT_EQ(KamvioTakePictureSeq(), 1);
  ASSERT_EQ(host_.writes.size(), 2u);
  EXPECT_EQ(host_.writes[1][9], 0x30);
  EXPECT_TRUE(host_.traces.empty());
}

TEST_F(ExportTest, TakePictureReportsTheCamerasRefusal) {
  struct Case {
    std::vector<Piece> reply;
    int expect;
  };
  const Case cases[] = {{{Piece::Data(ReplyHeader(8, 0x30, 0))}, 1},
                        {{Piece::Data(ReplyHeader(8, 0x30, 0x2019))}, 0},
                        {{}, 0}};  // the camera never answers
  for (const Case& c : cases) {
    host_.Add({}, {Piece::Data(ReplyHeader(8, 0x1E, 0))});
    host_.Add({}, c.reply);
    EXPECT_EQ(KamvioTakePictureSeq(), c.expect);
  }
}

TEST_F(ExportTest, PassThroughAsksForScpn) {
  host_.Add({0, 0, 0, 12, 1, 0, 0, 0, 0, 0x11, 0, 0, 's', 'c', 'p', 'n'}, {Piece::Data(PropertyReply({'x', 0}))});
  EXPECT_EQ(KamvioPassThrough(), 1);
  EXPECT_TRUE(host_.mismatches.empty());
  EXPECT_TRUE(host_.traces.empty());
}

TEST_F(ExportTest, SetPropertyTracesAndReportsTheCode) {
  host_.Add({}, {Piece::Data(ReplyHeader(8, 0x12, 3))});
  uint32_t one = 1;
  EXPECT_EQ(KamvioSetProperty("mhbs", 0, &one, 0), 0);
  EXPECT_EQ(KamvioGetLastError(), 3);
  EXPECT_EQ(Traces(), std::vector<std::string>{trace_line::kSetProperty});
}

TEST(KamvioTestExport, ReturnsZeroAndTouchesNothing) { EXPECT_EQ(KamvioTest(), 0); }

TEST(Strings, ReplaceAndUpperCaseInPlace) {
  char path[] = "dcim\\100\\a-z{}";
  ReplaceChar(path, '\\', '/');
  EXPECT_STREQ(path, "dcim/100/a-z{}");
  UpperCase(path);
  EXPECT_STREQ(path, "DCIM/100/A-Z{}");
}

}  // namespace
