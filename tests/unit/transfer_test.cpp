// SPDX-License-Identifier: MIT
// Download, upload and erase through the public exports, against the
// scripted device channel: exact requests, progress, results and the
// caller's buffers (with a guard region after each).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QxKamvio.h"
#include "protocol/framing.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_session.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

// Collects the percentages in call order. It is a global because the progress callback is a plain
// function that receives only the percentage, so it has no way to reach the fixture.
std::vector<int> g_progress;
void RecordProgress(int percent) { g_progress.push_back(percent); }

// Fixture for all the tests here. A test queues rows on host_, calls an export, then inspects
// host_.writes, which holds the sent requests in order and counts from 0. Download and upload read
// "mhbs" first, so their first block is write 1, while erase has no such read and starts at write
// 0.
class Transfer : public ScriptedSession {
 protected:
  void SetUp() override {
    // The base sets up the scripted session first. The progress list outlives a test, so it has to
    // be emptied here or one test's percentages would show up in the next one's comparison.
    ScriptedSession::SetUp();
    g_progress.clear();
  }
  void TearDown() override {
    ScriptedSession::TearDown();
    // A request that differs from its scripted row is recorded, not reported on the spot, so this
    // check is what turns it into a failure. Rows added with an empty request leave the bytes to
    // the test's own checks on host_.writes.
    EXPECT_TRUE(host_.mismatches.empty());
  }
  // Queues the property read that precedes a transfer, so it must be added before the block rows.
  // The request is 16 bytes: the leading length 12 does not count its own four bytes, byte 9 is
  // the command 0x11, and the property name ends it. The reply carries the value as a big-endian
  // word after 12 zero bytes.
  void AddMhbs(uint32_t mhbs) {
    host_.Add({0, 0, 0, 12, 1, 0, 0, 0, 0, 0x11, 0, 0, 'm', 'h', 'b', 's'},
              {Piece::Data(Reply(0x11, 0, Concat({Bytes(12, 0), BigEndian32(mhbs)})))});
  }

 public:
  // The request fields of write i: offset, length, total.
  struct BlockFields {
    // The struct sits in the public section because the stream operator below is a free function
    // and has to name it.
    uint32_t offset, length, total;
    bool operator==(const BlockFields& o) const {
      return offset == o.offset && length == o.length && total == o.total;
    }
  };

 protected:
  // Reads three big-endian words at 68, 72 and 76, just before the file data of an upload begins
  // at 80. The write must exist and be at least 80 bytes long. A property read or a poll is
  // shorter, so it must not be passed here.
  BlockFields FieldsOf(size_t write) const {
    const Bytes& w = host_.writes[write];
    return {SwapLongAt(&w[68]), SwapLongAt(&w[72]), SwapLongAt(&w[76])};
  }
};

// Lets a failed EXPECT_EQ on BlockFields print the three numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Transfer::BlockFields& f) {
  return os << "{" << f.offset << ", " << f.length << ", " << f.total << "}";
}

// One ReadFileData reply: descriptor(s) then data.
Bytes BlockReply(uint32_t total, const Bytes& data, uint16_t code = 0, int thumbHeight = -1, int thumbWidth = 0) {
  // The first descriptor is 12 bytes with the file's total in its last word. A thumbnail adds 16
  // more, with height before width. A negative thumbHeight leaves that second descriptor out, so
  // the data then starts at payload offset 12 instead of 28.
  Bytes payload = Concat({Bytes(8, 0), BigEndian32(total)});
  if (thumbHeight >= 0) {
    payload = Concat({payload, Bytes(4, 0), BigEndian32(static_cast<uint32_t>(thumbHeight)),
                      BigEndian32(static_cast<uint32_t>(thumbWidth)), Bytes(4, 0)});
  }
  return Reply(0x42, code, Concat({payload, data}));
}

// Rows for a camera that sends the bytes asked for, in blocks of mhbs.
void AddDownload(ScriptedHost& host, const Bytes& file, uint32_t mhbs, int thumbHeight = -1, int thumbWidth = 0) {
  // Each row repeats the full file size as its total, and the last one carries the remainder:
  // 10000 bytes at 4096 give 4096, 4096 and 1808. An empty file adds no row, and mhbs must not be
  // 0 or the loop would never advance.
  for (size_t offset = 0; offset < file.size(); offset += mhbs) {
    const size_t n = std::min<size_t>(mhbs, file.size() - offset);
    host.Add({}, {Piece::Data(BlockReply(static_cast<uint32_t>(file.size()),
                                         Bytes(file.begin() + offset, file.begin() + offset + n), 0, thumbHeight,
                                         thumbWidth))});
  }
}

// Extra bytes allocated after the capacity told to the library. They are filled with 0xEE like the
// rest of the buffer, so a write past the capacity shows up as a changed byte.
constexpr size_t kGuard = 64;

// ---- download -------------------------------------------------------------------

TEST_F(Transfer, TenThousandBytesInThreeBlocks) {
  const Bytes file = Pattern(10000);
  AddMhbs(4096);
  AddDownload(host_, file, 4096);
  Bytes buffer(10000 + kGuard, 0xEE);
  // The -7 values are sentinels: a height or width written by mistake would replace them.
  int size = 10000, h = -7, w = -7;
  // A writable string rather than a literal, because the export changes the path in place.
  std::string path = "DCIM\\100";
  EXPECT_EQ(KamvioGetImage(0, path.data(), "img_0001.jpg", buffer.data(), &size, &h, &w, RecordProgress), 1);
  EXPECT_EQ(size, 10000);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), buffer.begin()));
  for (size_t i = 10000; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
  // Percentages are rounded down: 4096 of 10000 is 40.96 and gives 40, 8192 gives 81.
  EXPECT_EQ(g_progress, (std::vector<int>{40, 81, 100}));
  ASSERT_EQ(host_.writes.size(), 4u);
  // The size is not known before the first reply, so the first request asks for a full block and
  // sends 0xFFFFFF as the total. Later requests use the total the camera reported, which also cuts
  // the last length to 10000 - 8192 = 1808.
  EXPECT_EQ(FieldsOf(1), (BlockFields{0, 4096, 0xFFFFFF}));
  EXPECT_EQ(FieldsOf(2), (BlockFields{4096, 4096, 10000}));
  EXPECT_EQ(FieldsOf(3), (BlockFields{8192, 1808, 10000}));
  // The path goes out with forward slashes and stays so; the name unchanged.
  EXPECT_EQ(path, "DCIM/100");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&host_.writes[1][16])), "DCIM/100");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&host_.writes[1][48])), "img_0001.jpg");
  EXPECT_EQ(h, -7);  // data type 0 leaves them
  EXPECT_EQ(w, -7);
  EXPECT_EQ(host_.lockWaits, 2);  // one for "mhbs", one for the whole file
}

// A buffer that is one byte short is treated like one of no size at all: the call still returns 1
// and puts the needed size in the size argument, but not even the part that would fit is stored. A
// caller must therefore compare the size with its capacity and not rely on the result alone.
TEST_F(Transfer, TooSmallABufferLearnsTheSizeAndKeepsNothing) {
  for (int capacity : {9999, 0}) {
    AddMhbs(4096);
    AddDownload(host_, Pattern(10000), 4096);
    Bytes buffer(static_cast<size_t>(capacity) + kGuard, 0xEE);
    int size = capacity;
    std::string path = "D";
    EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(size, 10000);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);
  }
}

// The camera may send less than was asked for. The next offset has to follow the bytes that
// arrived, 1000, not the 4096 requested, or 3096 bytes would be skipped. The remaining 4000 fit in
// one block, so that is the length asked for.
TEST_F(Transfer, ShortBlockIsFollowedFromTheOffsetReached) {
  const Bytes file = Pattern(5000);
  AddMhbs(4096);
  host_.Add({}, {Piece::Data(BlockReply(5000, Bytes(file.begin(), file.begin() + 1000)))});
  host_.Add({}, {Piece::Data(BlockReply(5000, Bytes(file.begin() + 1000, file.end())))});
  Bytes buffer(5000);
  int size = 5000;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, RecordProgress), 1);
  EXPECT_EQ(buffer, file);
  EXPECT_EQ(FieldsOf(2), (BlockFields{1000, 4000, 5000}));
  EXPECT_EQ(g_progress, (std::vector<int>{20, 100}));
}

// A nonzero result code in a reply that still carries data does not stop the download: the third
// block is requested as well, which makes four writes with the "mhbs" read. The code is kept
// although the last reply has code 0, so the call returns 0 and the last error is 5.
TEST_F(Transfer, ResultCodeMidFileRunsToTheEndAndFails) {
  const Bytes file = Pattern(10000);
  AddMhbs(4096);
  host_.Add({}, {Piece::Data(BlockReply(10000, Bytes(file.begin(), file.begin() + 4096)))});
  host_.Add({}, {Piece::Data(BlockReply(10000, Bytes(file.begin() + 4096, file.begin() + 8192), 5))});
  host_.Add({}, {Piece::Data(BlockReply(10000, Bytes(file.begin() + 8192, file.end())))});
  Bytes buffer(10000);
  int size = 10000;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(KamvioGetLastError(), 5);
  EXPECT_EQ(host_.writes.size(), 4u);
}

// One way for the second block to go wrong after the first has arrived. failWriteAt is an index
// into the writes: 0 is the "mhbs" read, 1 the first block and 2 the second.
struct AbandonCase {
  const char* name;
  int failWriteAt;                 // -1: none
  std::vector<Piece> secondReply;  // the reply to the second block
};

class Abandon : public Transfer, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(Abandon, KeepsTheCapacityAndTheFirstBlock) {
  const AbandonCase& c = GetParam();
  const Bytes file = Pattern(10000);
  AddMhbs(4096);
  host_.Add({}, {Piece::Data(BlockReply(10000, Bytes(file.begin(), file.begin() + 4096)))});
  host_.Add({}, c.secondReply);
  host_.failWriteAt = c.failWriteAt;
  Bytes buffer(10000 + kGuard, 0xEE);
  int size = 10000;
  std::string path = "D";
  // Taken after the fixture's setup, so purges made while the session was opened do not count
  // towards the check below.
  const int purgesBefore = host_.purges;
  EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(size, 10000);  // the capacity passed in
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 4096, buffer.begin()));
  EXPECT_GT(host_.purges, purgesBefore + 1);  // the abandon path flushed and purged
  for (size_t i = 10000; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
}

// In EmptyDataPart the reply has a descriptor but no data, so the offset could not advance and
// asking again might never end. ReplyTooShortForItsDescriptor has 6 payload bytes where 12 are
// needed. DataReadFails announces 4096 data bytes, delivers 100 and then fails the read.
INSTANTIATE_TEST_SUITE_P(
    Table, Abandon,
    ::testing::Values(AbandonCase{"WriteFailsOnTheSecondBlock", 2, {}},
                      AbandonCase{"HeaderReadFails", -1, {Piece::Fail()}},
                      AbandonCase{"EmptyDataPart", -1, {Piece::Data(BlockReply(10000, {}))}},
                      AbandonCase{"ReplyTooShortForItsDescriptor", -1, {Piece::Data(Reply(0x42, 0, Bytes(6, 0)))}},
                      // Totals no int32 size holds, after a block has arrived.
                      AbandonCase{"TotalAtInt32Min", -1, {Piece::Data(BlockReply(0x80000000u, Bytes(4096, 1)))}},
                      AbandonCase{"TotalAllOnes", -1, {Piece::Data(BlockReply(0xFFFFFFFFu, Bytes(4096, 1)))}},
                      AbandonCase{"DataReadFails",
                                  -1,
                                  {Piece::Data(Concat({ReplyHeader(8 + 12 + 4096, 0x42, 0), Bytes(8, 0),
                                                       BigEndian32(10000), Bytes(100, 1)})),
                                   Piece::Fail()}}),
    [](const auto& info) { return std::string(info.param.name); });

// The second reply lowers the total to 100 when 4096 bytes are already stored. Its data is
// dropped, so the buffer from 4096 on keeps 0xEE, and the call ends with 1, the new total as size
// and a progress of 100. The first report is 4096 of 8192, or 50.
TEST_F(Transfer, ATotalBelowWhatArrivedIsDiscardedAndEndsTheTransfer) {
  const Bytes file = Pattern(8192);
  AddMhbs(4096);
  host_.Add({}, {Piece::Data(BlockReply(8192, Bytes(file.begin(), file.begin() + 4096)))});
  host_.Add({}, {Piece::Data(BlockReply(100, Bytes(4096, 0x55)))});
  Bytes buffer(8192 + kGuard, 0xEE);
  int size = 8192;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, RecordProgress), 1);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(host_.writes.size(), 3u);
  for (size_t i = 4096; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
  EXPECT_EQ(g_progress, (std::vector<int>{50, 100}));
}

// With a total of 0 a percentage cannot be had by division, so 100 is expected instead. The ten
// bytes received lie beyond that total and must not reach the buffer.
TEST_F(Transfer, ATotalOfZeroWithDataReportsOneHundred) {
  AddMhbs(4096);
  host_.Add({}, {Piece::Data(BlockReply(0, Bytes(10, 1)))});
  Bytes buffer(16, 0xEE);
  int size = 16;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(0, path.data(), "F", buffer.data(), &size, nullptr, nullptr, RecordProgress), 1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(g_progress, std::vector<int>{100});
  for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);
}

// ---- thumbnails ---------------------------------------------------------------------

Bytes GreySamples(int width, int height, uint8_t y) {
  // Two bytes per pixel, chroma then luma. Chroma 127 is the value at which the conversion adds no
  // colour, so each converted pixel has y in all three components and can be checked without a
  // colour calculation.
  Bytes b(static_cast<size_t>(2 * width * height));
  for (size_t i = 0; i < b.size(); i += 2) {
    b[i] = 127;
    b[i + 1] = y;
  }
  return b;
}

// The 54 x 40 image arrives as 4320 bytes of samples in two blocks, 4096 and 224, and grows to 56
// x 40 x 3 = 6720 bytes in the same buffer. Pixels 54 and 55 of a row are white padding, so row 1
// starts at byte 3 x 56. The width returned is the widened one.
TEST_F(Transfer, ThumbnailFiftyFourWideComesBackFiftySixWide) {
  const Bytes samples = GreySamples(54, 40, 90);
  AddMhbs(4096);
  AddDownload(host_, samples, 4096, 40, 54);
  Bytes buffer(6720 + kGuard, 0xEE);
  int size = 6720, h = 0, w = 0;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(1, path.data(), "F", buffer.data(), &size, &h, &w, nullptr), 1);
  EXPECT_EQ(size, 6720);
  EXPECT_EQ(w, 56);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(buffer[0], 90);
  EXPECT_EQ(buffer[3 * 53 + 2], 90);
  EXPECT_EQ(buffer[3 * 54], 0xFF);
  EXPECT_EQ(buffer[3 * 56], 90);  // row 1
  for (size_t i = 6720; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
  // The data type is a big-endian word at offset 64, so its low byte is at 67.
  EXPECT_EQ(host_.writes[1][64 + 3], 1);  // data type 1 on the wire
}

// Unlike the image call, this reports 54, the width before widening. Both strings are rewritten in
// place, so path and name must be writable, and the name goes out in its upper-case form.
TEST_F(Transfer, ThumbnailInfoReportsTheCamerasWidthAndUpperCases) {
  AddMhbs(4096);
  AddDownload(host_, GreySamples(54, 40, 90), 4096, 40, 54);
  std::string path = "dcim\\100abc";
  std::string name = "img_0001.jpg";
  int h = 0, w = 0;
  EXPECT_EQ(KamvioGetThumbnailInfo(path.data(), name.data(), &h, &w), 1);
  EXPECT_EQ(w, 54);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(path, "DCIM/100ABC");
  EXPECT_EQ(name, "IMG_0001.JPG");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&host_.writes[1][48])), "IMG_0001.JPG");
  ASSERT_GE(host_.traces.size(), 1u);
  EXPECT_EQ(host_.traces[0], "KamvioGetThumbnailInfo\r\n");
}

// width and height are what the camera claims in its descriptor, independent of samples, the bytes
// it really sends. expectSize is the converted size on success and the received byte count when
// the conversion is refused.
struct ThumbGuardCase {
  const char* name;
  int capacity;     // what the caller passes in
  int width, height;
  size_t samples;   // bytes the camera sends
  bool nullHeight;
  int expectResult;
  int expectSize;
};

class ThumbnailGuard : public Transfer, public ::testing::WithParamInterface<ThumbGuardCase> {};

// A thumbnail is converted only when the result fits the caller's buffer
// and every sample arrived; otherwise the samples stay as received.
TEST_P(ThumbnailGuard, NeverWritesPastTheBuffer) {
  const ThumbGuardCase& c = GetParam();
  // A one-pixel-wide image of samples / 2 rows is just a way to get that many bytes, so samples
  // has to be even. The real dimensions go only into the descriptor.
  const Bytes samples = GreySamples(1, static_cast<int>(c.samples / 2), 77);
  AddMhbs(4096);
  AddDownload(host_, samples, 4096, c.height, c.width);
  Bytes buffer(static_cast<size_t>(c.capacity) + kGuard, 0xEE);
  int size = c.capacity, h = 0, w = 0;
  std::string path = "D";
  EXPECT_EQ(KamvioGetImage(1, path.data(), "F", buffer.data(), &size, c.nullHeight ? nullptr : &h, &w, nullptr),
            c.expectResult);
  EXPECT_EQ(size, c.expectSize);
  for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
  // Raw samples are compared only when they fit. With 4320 samples and a capacity of 4000 the size
  // still reports 4320, but there is no complete copy to compare.
  if (c.expectResult == 0 && static_cast<int>(c.samples) <= c.capacity) {
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), buffer.begin()));
  }
}

// Fits needs exactly 56 x 40 x 3 = 6720 bytes, so 6719 is the nearest refusal. 4318 samples are
// one pixel short of 54 x 40 x 2 = 4320. For HugeDimensions the output would be 32767 x 32767 x 3
// = 3221028867 bytes, more than an int32 holds, so a size computed in 32 bits could pass the
// capacity check by wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, ThumbnailGuard,
    ::testing::Values(ThumbGuardCase{"Fits", 6720, 54, 40, 4320, false, 1, 6720},
                      ThumbGuardCase{"OneByteShortOfThePixels", 6719, 54, 40, 4320, false, 0, 4320},
                      ThumbGuardCase{"FewerSamplesThanTheDimensions", 6720, 54, 40, 4318, false, 0, 4318},
                      ThumbGuardCase{"NullHeight", 6720, 54, 40, 4320, true, 0, 4320},
                      ThumbGuardCase{"SamplesLargerThanTheBuffer", 4000, 54, 40, 4320, false, 0, 4320},
                      ThumbGuardCase{"HugeDimensions", 6720, 0x7FFF, 0x7FFF, 4320, false, 0, 4320}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- file size -----------------------------------------------------------------------

TEST_F(Transfer, FileSizeFromTheOneFileQueryWithoutADownload) {
  // The entry is 60 bytes and has the size at offset 52, after a word and two fields of 32 and 16
  // bytes. The reply puts a count of 1 in front of it.
  Bytes entry = Concat({BigEndian32(2), Bytes(32, 0), Bytes(16, 0), BigEndian32(123456), Bytes(4, 0)});
  host_.Add({}, {Piece::Data(Reply(0x40, 0, Concat({BigEndian32(1), entry})))});
  std::string path = "dcim\\100";
  std::string name = "a.jpg";
  int size = 0;
  EXPECT_EQ(KamvioGetFileSize(path.data(), name.data(), &size), 1);
  EXPECT_EQ(size, 123456);
  // A single write means that neither "mhbs" nor any file data was requested.
  EXPECT_EQ(host_.writes.size(), 1u);
  EXPECT_EQ(path, "DCIM/100");
  EXPECT_EQ(name, "A.JPG");
}

// queryReply answers the one-file query without a usable entry. downloadCompletes chooses between
// a full 5000-byte download and one whose first block fails.
struct FallbackCase {
  const char* name;
  Bytes queryReply;
  bool downloadCompletes;
  int expectSize;
};

class FileSizeFallback : public Transfer, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FileSizeFallback, DownloadsWhenTheQueryGivesNoEntry) {
  const FallbackCase& c = GetParam();
  host_.Add({}, {Piece::Data(c.queryReply)});
  AddMhbs(4096);
  if (c.downloadCompletes) {
    AddDownload(host_, Pattern(5000), 4096);
  } else {
    host_.Add({}, {Piece::Fail()});
  }
  std::string path = "D";
  std::string name = "F";
  int size = 0;
  // The call returns 1 even when the fallback download is abandoned, so the result alone does not
  // tell the caller that the size is the file's real one.
  EXPECT_EQ(KamvioGetFileSize(path.data(), name.data(), &size), 1);
  EXPECT_EQ(size, c.expectSize);
  // The first three traces show the route: the size query falls back on KamvioGetImage, which
  // reads the block limit through KamvioGetProperty. The bound on traces.size() makes a missing
  // trace a failed comparison instead of an access past the end.
  std::vector<std::string> first;
  for (size_t i = 0; i < 3 && i < host_.traces.size(); ++i) first.push_back(host_.traces[i]);
  EXPECT_EQ(first, (std::vector<std::string>{"KamvioGetFileSize\r\n", "KamvioGetImage\r\n", "KamvioGetProperty\r\n"}));
}

// EntryCutShort claims one entry but has only 40 bytes of it, which ends before the size at offset
// 52, so it must count as no entry.
INSTANTIATE_TEST_SUITE_P(
    Table, FileSizeFallback,
    ::testing::Values(FallbackCase{"NoPayloadAbandoned", ReplyHeader(8, 0x40, 0x2009), false, 4096},
                      FallbackCase{"NoPayloadCompleted", ReplyHeader(8, 0x40, 0x2009), true, 5000},
                      FallbackCase{"CountZero", Reply(0x40, 0, BigEndian32(0)), true, 5000},
                      FallbackCase{"EntryCutShort", Reply(0x40, 0, Concat({BigEndian32(1), Bytes(40, 0)})), true,
                                   5000}),
    [](const auto& info) { return std::string(info.param.name); });

// The request holds the path at 16 to 47 and the name at 48 to 63. A path of 32 or a name of 16
// characters would fill its field and leave no room for the ending zero, so 31 and 15 are the
// longest that fit. The refusal comes first, before the size, the strings or the null buffer are
// touched.
TEST_F(Transfer, OverlongNamesAreRefusedBeforeAnythingIsSent) {
  std::string longPath(32, 'p'), okPath = "D", longName(16, 'n'), okName = "F";
  int size = 77, h = 0, w = 0;
  EXPECT_EQ(KamvioGetFileSize(longPath.data(), okName.data(), &size), 0);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(KamvioGetImage(0, okPath.data(), longName.c_str(), nullptr, &size, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KamvioGetThumbnailInfo(okPath.data(), longName.data(), &h, &w), 0);
  EXPECT_EQ(KamvioStoreFile(longPath.data(), okName.data(), "x", 1, nullptr), 0);
  EXPECT_EQ(KamvioEraseFile(okPath.data(), longName.c_str()), KAMVIO_ERASE_NOT_CONFIRMED);
  EXPECT_TRUE(host_.writes.empty());
  EXPECT_EQ(longName, std::string(16, 'n'));  // not upper-cased or otherwise touched
}

// ---- upload and erase ------------------------------------------------------------------

Bytes Status(uint16_t command = 3, uint16_t code = 0) { return Reply(command, code, Bytes(16, 0)); }

// The packet sizes include the 80 bytes in front of the data, so a limit of 4096 carries 4016 file
// bytes. 10000 splits into 4016, 4016 and 1968, the last packet being 2048 bytes.
struct UploadCase {
  const char* name;
  int length;
  std::vector<int> packets;  // total bytes of each WriteFileData packet
  std::vector<int> progress;
};

class Upload : public Transfer, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(Upload, CutsTheFileIntoPacketsNoLongerThanMhbs) {
  const UploadCase& c = GetParam();
  const Bytes file = Pattern(static_cast<size_t>(c.length));
  AddMhbs(4096);
  // The rows follow the order on the wire: a block is not answered itself, its status is fetched
  // by a separate poll, and one more poll closes the upload. Block i is therefore write 1 + 2i and
  // its poll write 2 + 2i.
  for (size_t i = 0; i < c.packets.size(); ++i) {
    host_.Add({}, {});                          // the block: no reply
    host_.Add({}, {Piece::Data(Status())});     // its poll
  }
  host_.Add({}, {Piece::Data(Status())});       // the final poll
  std::string path = "dcim\\100";
  std::string name = "new.jpg";
  EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), file.data(), c.length, RecordProgress), 1);
  EXPECT_EQ(path, "DCIM/100");
  EXPECT_EQ(name, "NEW.JPG");
  ASSERT_EQ(host_.writes.size(), 1 + 2 * c.packets.size() + 1);
  uint32_t offset = 0;
  // Gathers the data parts of the packets, so that comparing it with the file catches bytes lost,
  // repeated or reordered at a packet boundary.
  Bytes sent;
  for (size_t i = 0; i < c.packets.size(); ++i) {
    const Bytes& w = host_.writes[1 + 2 * i];
    ASSERT_EQ(static_cast<int>(w.size()), c.packets[i]);
    EXPECT_EQ(SwapLongAt(&w[0]), w.size() - 4);
    EXPECT_EQ(w[9], 0x47);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w[16])), "DCIM/100");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w[48])), "NEW.JPG");
    EXPECT_EQ(FieldsOf(1 + 2 * i), (BlockFields{offset, static_cast<uint32_t>(w.size() - 80),
                                                static_cast<uint32_t>(c.length)}));
    offset += static_cast<uint32_t>(w.size() - 80);
    sent.insert(sent.end(), w.begin() + 80, w.end());
    EXPECT_EQ(host_.writes[2 + 2 * i], (Bytes{0, 0, 0, 8, 1, 0, 0, 0, 0, 3, 0, 0}));
  }
  EXPECT_EQ(sent, file);
  EXPECT_EQ(host_.writes.back(), (Bytes{0, 0, 0, 8, 1, 0, 0, 0, 0, 3, 0, 0}));
  EXPECT_EQ(g_progress, c.progress);
}

// 4016 is the largest file that fits one packet. One byte more needs a second packet of 81 bytes,
// and 4016 of 4017 rounds down to 99. An empty file sends no packet and reports no progress, yet
// still makes the final poll and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, Upload,
    ::testing::Values(UploadCase{"TenThousand", 10000, {4096, 4096, 2048}, {40, 80, 100}},
                      UploadCase{"ExactlyOnePacket", 4016, {4096}, {100}},
                      UploadCase{"OneByteMore", 4017, {4096, 81}, {99, 100}},
                      UploadCase{"Empty", 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five writes are expected: "mhbs", block, poll, the failing second block and the final poll. The
// failed write is recorded too but gets no reply row. Progress stays at 40 because the second
// block never counts as sent.
TEST_F(Transfer, UploadWriteFailureStopsWithOneMorePoll) {
  AddMhbs(4096);
  host_.Add({}, {});
  host_.Add({}, {Piece::Data(Status())});
  host_.Add({}, {Piece::Data(Status())});  // the final poll follows the failed write
  host_.failWriteAt = 3;                    // the second block
  std::string path = "D", name = "F";
  const Bytes file = Pattern(10000);
  EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), file.data(), 10000, RecordProgress), 0);
  ASSERT_EQ(host_.writes.size(), 5u);
  EXPECT_EQ(host_.writes[4].size(), 12u);
  EXPECT_EQ(g_progress, std::vector<int>{40});
}

// A poll answered with 0xFFBC carries a verdict that ends the upload after the first of three
// blocks, and its code becomes the return value. A final poll answered with another command leaves
// that verdict alone. A code of 0 is returned as 0, not as the 1 of a completed upload.
TEST_F(Transfer, UploadRefusedByTheCameraReturnsItsCode) {
  struct Case {
    uint16_t blockVerdict;   // 0xFFBC result after block 1
    Bytes finalPoll;
    int expect;
  };
  const Case cases[] = {{7, Status(), 7},                  // refused: not overwritten by later blocks
                        {0, Status(), 0},                  // 0xFFBC with 0 ends the upload with 0
                        {7, Status(0xFFBC, 9), 9}};        // the final poll's verdict wins
  for (const Case& c : cases) {
    // The cases share one host, so the writes of the previous case have to go before this one's
    // are counted.
    host_.writes.clear();
    AddMhbs(4096);
    host_.Add({}, {});
    host_.Add({}, {Piece::Data(Status(0xFFBC, c.blockVerdict))});
    host_.Add({}, {Piece::Data(c.finalPoll)});
    std::string path = "D", name = "F";
    const Bytes file = Pattern(10000);
    EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), file.data(), 10000, nullptr), c.expect);
    EXPECT_EQ(host_.writes.size(), 4u);  // mhbs, block, poll, final poll
  }
}

// A limit of 80 is used up by the bytes in front of the data, and 0 is smaller still, so no packet
// could carry file data. The upload gives up without even the closing poll.
TEST_F(Transfer, UploadWithAnUnusableBlockLimitSendsNothing) {
  for (uint32_t mhbs : {80u, 0u}) {
    host_.writes.clear();
    AddMhbs(mhbs);
    std::string path = "D", name = "F";
    EXPECT_EQ(KamvioStoreFile(path.data(), name.data(), "abc", 3, nullptr), 0);
    EXPECT_EQ(host_.writes.size(), 1u);  // the property read only
  }
}

// failWriteAt 0 is the erase request itself, since no property is read first. writes is 2 for the
// request and its poll, and 1 when the request fails, because then no poll follows.
struct EraseCase {
  const char* name;
  int failWriteAt;
  std::vector<Piece> pollReply;
  int expect;
  size_t writes;
};

class Erase : public Transfer, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(Erase, ReturnsTheCamerasVerdict) {
  const EraseCase& c = GetParam();
  host_.failWriteAt = c.failWriteAt;
  // The erase request gets a row without a reply, as its verdict comes with the poll. When that
  // write is made to fail, no row is queued for it.
  if (c.failWriteAt != 0) host_.Add({}, {});
  host_.Add({}, c.pollReply);
  std::string path = "dcim\\100";
  EXPECT_EQ(KamvioEraseFile(path.data(), "img_0001.jpg"), c.expect);
  EXPECT_EQ(host_.writes.size(), c.writes);
  EXPECT_EQ(path, "dcim/100");  // not upper-cased
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&host_.writes[0][48])), "img_0001.jpg");
  EXPECT_TRUE(host_.traces.empty());
}

// 0x8001 comes back as -32767 because the code is read as a signed 16-bit number. For the two
// length cases, 0x80000007 - 8 is 0x7FFFFFFF and 0xFFFFFFFF - 8 is -9 as an int32. Only the header
// is delivered there, and its verdict of 0 must still be returned.
INSTANTIATE_TEST_SUITE_P(
    Table, Erase,
    ::testing::Values(EraseCase{"Erased", -1, {Piece::Data(Status(0xFFBC, 0))}, 0, 2},
                      EraseCase{"Refused", -1, {Piece::Data(Status(0xFFBC, 0x8001))}, -32767, 2},
                      EraseCase{"RequestNotWritten", 0, {}, KAMVIO_ERASE_NOT_CONFIRMED, 1},
                      EraseCase{"PollAnsweredSomethingElse", -1, {Piece::Data(Status())}, KAMVIO_ERASE_NOT_CONFIRMED, 2},
                      EraseCase{"PollGotNoReply", -1, {Piece::Fail()}, KAMVIO_ERASE_NOT_CONFIRMED, 2},
                      // Lengths whose payload size (length - 8) is beyond int32 or negative in it.
                      EraseCase{"PollLengthAtInt32Max", -1, {Piece::Data(ReplyHeader(0x80000007u, 0xFFBC, 0))}, 0, 2},
                      EraseCase{"PollLengthAllOnes", -1, {Piece::Data(ReplyHeader(0xFFFFFFFFu, 0xFFBC, 0))}, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The last error holds the same sign-extended value as the return value, not 0x8001 as a positive
// number.
TEST_F(Transfer, ErasedCodeAlsoReachesLastError) {
  host_.Add({}, {});
  host_.Add({}, {Piece::Data(Status(0xFFBC, 0x8001))});
  std::string path = "D";
  EXPECT_EQ(KamvioEraseFile(path.data(), "F"), -32767);
  EXPECT_EQ(KamvioGetLastError(), -32767);
}

}  // namespace
