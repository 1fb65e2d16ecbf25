// SPDX-License-Identifier: MIT
// The camera engine, bytes in and bytes out: reply layouts of every command,
// request assembly, the deferred outcome, uploads, the card's rules and
// image tags. Fault injection is in faults_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "camera/engine.h"
#include "camera/result_codes.h"
#include "camera_test_support.h"
#include "tests/support/bytes.h"

namespace fs = std::filesystem;
using namespace camtest;
using kamvio::camera::CameraConnection;
using kamvio::camera::CameraOptions;
using kamvio::camera::Engine;
namespace code = kamvio::camera::code;
using kamvio::testing::Pattern;

namespace {

// Drives a real engine over a temporary card folder, sending hand-built request bytes and checking
// reply bytes, files on disk and warnings. Small builders turn paths, names and tags into complete
// requests, and the fixture opens one link to a fresh engine for each test. Most commands answer
// at once and go through Ask. Erase and write requests answer nothing, so those tests use Send and
// then fetch a refusal or an erase outcome with Status on the same link. Multi-byte numbers on the
// wire are big-endian.
constexpr uint16_t kGetStatus = 0x03, kGetProperty = 0x11, kSetProperty = 0x12,
                   kPrepareCapture = 0x1E, kTakePicture = 0x30, kQueryFiles = 0x40,
                   kReadFileData = 0x42, kEraseFile = 0x43, kGetPictureCounts = 0x44,
                   kWriteFileData = 0x47, kQueryFileTag = 0x48, kQueryFolder = 0x4A;
// The command value of a status reply that carries a deferred outcome. A reply with kGetStatus
// instead means that nothing was waiting.
constexpr uint16_t kPending = 0xFFBC;
const char* const kFolder = "DCIM/100KAMVI";

// Raw characters with no NUL or padding, as property names, tags and file data are sent. Field is
// the fixed-width counterpart.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes U32(uint32_t v) {
  Bytes b;
  PutU32(&b, v);
  return b;
}
// Stops at the first NUL or at the end of the payload, so a field without a terminator can't run
// past the buffer, and an offset beyond the end gives an empty string.
std::string CString(const Bytes& b, size_t offset) {
  std::string s;
  for (size_t i = offset; i < b.size() && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}

// The leading word selects the form of the query: 1 with a zero word asks for all files, while 0
// is followed by a reference to one file.
Bytes AllFiles() { return Request(kQueryFiles, Concat({U32(1), U32(0)})); }
Bytes OneFile(const std::string& path, const std::string& name) {
  return Request(kQueryFiles, Concat({U32(0), FileRef(path, name)}));
}
Bytes Folder(const std::string& path) { return Request(kQueryFolder, Concat({U32(2), Field(path, 32)})); }
Bytes Tag(const std::string& path, const std::string& name, const std::string& tag) {
  return Request(kQueryFileTag, Concat({FileRef(path, name), Text(tag)}));
}
// The default total is far larger than any file used here. It serves callers that don't state the
// size, and the reply then reports the real one.
Bytes Read(const std::string& path, const std::string& name, uint32_t type, uint32_t offset,
           uint32_t length, uint32_t total = 0x00FFFFFF) {
  return Request(kReadFileData, BlockRequest(path, name, type, offset, length, total));
}
// The length field is taken from the data, so it always agrees. A test that needs a disagreeing
// length or another data type has to build the request itself.
Bytes Write(const std::string& path, const std::string& name, uint32_t offset, const Bytes& data,
            uint32_t total) {
  return Request(kWriteFileData,
                 Concat({BlockRequest(path, name, 0, offset, static_cast<uint32_t>(data.size()), total), data}));
}
Bytes Erase(const std::string& path, const std::string& name) {
  return Request(kEraseFile, FileRef(path, name));
}

// Walks the 60-byte entries behind the 4-byte count, with the folder at +4 and the name at +36.
// The folder text ends in a slash, so joining the two gives a full card path. The size check in
// the loop keeps a wrong count from reading past the payload.
std::vector<std::string> ListedNames(CameraConnection& conn) {
  Reply r = Exchange(conn, AllFiles());
  std::vector<std::string> names;
  uint32_t count = U32At(r.payload, 0);
  for (uint32_t i = 0; i < count && 4 + 60 * (i + 1) <= r.payload.size(); ++i) {
    names.push_back(CString(r.payload, 4 + 60 * i + 4) + CString(r.payload, 4 + 60 * i + 36));
  }
  return names;
}

// Unfinished uploads sit in the target folder under a name starting with a dot, so this tells
// whether one is still there.
bool HasHiddenFile(const std::string& dir) {
  for (const std::string& n : HostNames(dir)) {
    if (n[0] == '.') return true;
  }
  return false;
}

// The card starts with three files: a grey 320x240 picture with an EXIF time, a blue 64x48 picture
// without one, and 10000 patterned bytes that are no image. Many expected numbers below rest on
// these sizes, colours and names, so changing a file here changes results across the tests.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(card_ / "DCIM/100KAMVI/IMG_0042.JPG", MakeJpeg(320, 240, 128, 128, 128, "2021:07:04 13:05:09"));
    WriteFile(card_ / "DCIM/100KAMVI/IMG_0007.JPG", MakeJpeg(64, 48, 0, 0, 255));
    WriteFile(card_ / "DCIM/100KAMVI/NOTES.TXT", Pattern(10000));
    Start();
  }
  void Start(uint32_t mhbs = 4096) {
    // The old link goes before the engine that made it is replaced. Start can be called
    // repeatedly; the card's files and the collected warnings stay as they are.
    conn_.reset();
    CameraOptions options;
    options.dir = card_.Path();
    options.mhbs = mhbs;
    options.warn = [this](const std::string& m) { warnings_.push_back(m); };
    engine_ = std::make_unique<Engine>(options);
    conn_ = engine_->Connect();
  }
  std::string Host(const std::string& rel) const { return card_ / rel; }
  Reply Ask(const Bytes& request) { return Exchange(*conn_, request); }
  Reply Status() { return Ask(Request(kGetStatus)); }

  // Members are destroyed in reverse order: the link, then the engine, then the warnings its
  // callback writes to, and the card folder last.
  TempDir card_;
  std::vector<std::string> warnings_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CameraConnection> conn_;
};

struct LayoutCase {
  const char* label;
  Bytes request;
  uint16_t command;  // expected reply command
  int16_t result;
  int payloadSize;   // -1: not fixed
  std::function<void(const Reply&)> check;
};

// Each row sends one request to a fresh camera and checks the reply's command, result and payload
// size, then selected fields. Refused requests are covered too: most have an empty payload, while
// file queries and block reads keep their fixed header with a zero count or size. Dates and times
// are decimal digits written as hex, so 2021:07:04 becomes 0x00070421 and 13:05:09 becomes
// 0x00130509.
TEST_F(EngineTest, EveryCommandAnswersWithItsLayout) {
  const Bytes notes = Pattern(10000);
  const LayoutCase cases[] = {
      {"status", Request(kGetStatus), kGetStatus, 0, 16, nullptr},
      {"mhbs", Request(kGetProperty, Text("mhbs")), kGetProperty, 0, 16,
       [](const Reply& r) {
         EXPECT_EQ(CString(r.payload, 0).substr(0, 4), "mhbs");
         // A property reply has a 12-byte head that begins with the name, and the value starts at
         // offset 12.
         EXPECT_EQ(U32At(r.payload, 12), 4096u);
       }},
      {"scpn", Request(kGetProperty, Text("scpn")), kGetProperty, 0, -1,
       [](const Reply& r) {
         EXPECT_EQ(CString(r.payload, 12), "KAMVIO VIRTUAL CAMERA");
         EXPECT_EQ(r.payload.back(), 0);
       }},
      {"property without name", Request(kGetProperty), kGetProperty, code::kBadParameter, 0, nullptr},
      {"unknown property", Request(kGetProperty, Text("zzzz")), kGetProperty, code::kUnknownProperty, 0, nullptr},
      {"set number", Request(kSetProperty, Concat({Text("iqlt"), U32(90)})), kSetProperty, 0, 0, nullptr},
      {"mhbs too small", Request(kSetProperty, Concat({Text("mhbs"), U32(80)})), kSetProperty, code::kBadParameter, 0, nullptr},
      {"mhbs too large", Request(kSetProperty, Concat({Text("mhbs"), U32(0x7FFFFFFF)})), kSetProperty, code::kBadParameter, 0, nullptr},
      {"read-only", Request(kSetProperty, Concat({Text("scpn"), Field("X", 32)})), kSetProperty, code::kReadOnlyProperty, 0, nullptr},
      {"number in block form", Request(kSetProperty, Concat({Text("mhbs"), Field("X", 32)})), kSetProperty, code::kPropertyForm, 0, nullptr},
      {"text in number form", Request(kSetProperty, Concat({Text("ownr"), U32(1)})), kSetProperty, code::kPropertyForm, 0, nullptr},
      {"set unknown", Request(kSetProperty, Concat({Text("zzzz"), U32(1)})), kSetProperty, code::kUnknownProperty, 0, nullptr},
      {"all files", AllFiles(), kQueryFiles, 0, 4 + 3 * 60,
       [](const Reply& r) {
         // The entries are expected in name order, although IMG_0042.JPG was written to the card
         // first.
         EXPECT_EQ(U32At(r.payload, 0), 3u);
         const char* names[] = {"IMG_0007.JPG", "IMG_0042.JPG", "NOTES.TXT"};
         for (int i = 0; i < 3; ++i) {
           size_t e = 4 + 60 * static_cast<size_t>(i);
           EXPECT_EQ(U32At(r.payload, e), 2u);
           EXPECT_EQ(CString(r.payload, e + 4), "DCIM/100KAMVI/");
           EXPECT_EQ(CString(r.payload, e + 36), names[i]);
         }
         // The third entry starts at 4 + 2 * 60 = 124, and its file size is at +52.
         EXPECT_EQ(U32At(r.payload, 4 + 120 + 52), 10000u);
         // The second entry starts at 64. Its word at +56 is 42, the number in IMG_0042.JPG.
         EXPECT_EQ(U32At(r.payload, 4 + 60 + 56), 42u);
       }},
      {"one file", OneFile(kFolder, "NOTES.TXT"), kQueryFiles, 0, 64,
       [](const Reply& r) {
         EXPECT_EQ(U32At(r.payload, 0), 1u);
         // The only entry starts at 4, so its size at +52 lands on offset 56.
         EXPECT_EQ(U32At(r.payload, 56), 10000u);
       }},
      {"one file, case and slashes as a FAT card takes them", OneFile("/dcim/100kamvi/", "notes.txt"),
       kQueryFiles, 0, 64, [](const Reply& r) { EXPECT_EQ(CString(r.payload, 40), "NOTES.TXT"); }},
      {"one file missing", OneFile(kFolder, "NONE.JPG"), kQueryFiles, code::kNoSuchFile, 4,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 0), 0u); }},
      {"root folder", Folder(""), kQueryFolder, 0, 4 + 48,
       [](const Reply& r) {
         EXPECT_EQ(U32At(r.payload, 0), 1u);
         EXPECT_EQ(CString(r.payload, 4), "DCIM");
       }},
      {"root as slash", Folder("/"), kQueryFolder, 0, 4 + 48, nullptr},
      {"DCIM", Folder("DCIM"), kQueryFolder, 0, 4 + 48,
       [](const Reply& r) { EXPECT_EQ(CString(r.payload, 4), "100KAMVI"); }},
      {"picture folder", Folder("/DCIM/100KAMVI/"), kQueryFolder, 0, 4 + 3 * 48,
       [](const Reply& r) {
         EXPECT_EQ(U32At(r.payload, 0), 3u);
         // Folder entries are 48 bytes and begin with the name, so the third one starts at 4 + 2 *
         // 48 = 100.
         EXPECT_EQ(CString(r.payload, 4 + 96), "NOTES.TXT");
       }},
      {"missing folder", Folder("DCIM/999"), kQueryFolder, code::kNoSuchFolder, 0, nullptr},
      {"imht", Tag(kFolder, "IMG_0042.JPG", "imht"), kQueryFileTag, 0, 16,
       [](const Reply& r) {
         EXPECT_EQ(CString(r.payload, 4).substr(0, 4), "imht");
         // In a tag reply the tag's name is at offset 4 and its value at 12.
         EXPECT_EQ(U32At(r.payload, 12), 240u);
       }},
      {"imwd", Tag(kFolder, "IMG_0042.JPG", "imwd"), kQueryFileTag, 0, 16,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 12), 320u); }},
      {"impn", Tag(kFolder, "IMG_0042.JPG", "impn"), kQueryFileTag, 0, 16,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 12), 42u); }},
      {"date from EXIF", Tag(kFolder, "IMG_0042.JPG", "date"), kQueryFileTag, 0, 16,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 12), 0x00070421u); }},
      {"time from EXIF", Tag(kFolder, "IMG_0042.JPG", "time"), kQueryFileTag, 0, 16,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 12), 0x00130509u); }},
      {"unknown tag", Tag(kFolder, "IMG_0042.JPG", "xxxx"), kQueryFileTag, code::kUnknownTag, 0, nullptr},
      {"tag of missing file", Tag(kFolder, "NONE.JPG", "impn"), kQueryFileTag, code::kNoSuchFile, 0, nullptr},
      {"size of no JPEG", Tag(kFolder, "NOTES.TXT", "imwd"), kQueryFileTag, code::kNotAnImage, 0, nullptr},
      {"counts", Request(kGetPictureCounts), kGetPictureCounts, 0, 8,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 0), 2u); }},
      {"first block", Read(kFolder, "NOTES.TXT", 0, 0, 4096), kReadFileData, 0, 12 + 4096,
       [&notes](const Reply& r) {
         // The request gave the default total, yet the reply reports the file's real size.
         EXPECT_EQ(U32At(r.payload, 8), 10000u);
         EXPECT_TRUE(std::equal(notes.begin(), notes.begin() + 4096, r.payload.begin() + 12));
       }},
      {"last block", Read(kFolder, "NOTES.TXT", 0, 8192, 4096, 10000), kReadFileData, 0, 12 + 1808,
       [&notes](const Reply& r) {
         // Only 10000 - 8192 = 1808 bytes remain, so the block is shorter than the 4096 asked for.
         EXPECT_TRUE(std::equal(notes.begin() + 8192, notes.end(), r.payload.begin() + 12));
       }},
      {"block above mhbs", Read(kFolder, "NOTES.TXT", 0, 0, 9000), kReadFileData, 0, 12 + 4096, nullptr},
      {"thumbnail block", Read(kFolder, "IMG_0042.JPG", 1, 0, 4096), kReadFileData, 0, 28 + 4096,
       [](const Reply& r) {
         // The thumbnail has 54 * 40 pixels at two bytes each, 4320 in all. The first 4096-byte
         // block therefore leaves 224 bytes for a second one.
         EXPECT_EQ(U32At(r.payload, 8), 54u * 40u * 2u);
         EXPECT_EQ(U32At(r.payload, 16), 40u);
         EXPECT_EQ(U32At(r.payload, 20), 54u);
       }},
      {"missing file", Read(kFolder, "NONE.JPG", 0, 0, 4096), kReadFileData, code::kNoSuchFile, 12,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 8), 0u); }},
      {"missing thumbnail", Read(kFolder, "NONE.JPG", 1, 0, 4096), kReadFileData, code::kNoSuchFile, 28,
       [](const Reply& r) { EXPECT_EQ(U32At(r.payload, 8), 0u); }},
      {"offset beyond total", Read(kFolder, "NOTES.TXT", 0, 10001, 10, 10000), kReadFileData,
       code::kBadParameter, 12, nullptr},
      {"prepare", Request(kPrepareCapture, U32(1)), kPrepareCapture, 0, 0, nullptr},
      {"take unprepared", Request(kTakePicture, Bytes(8, 0)), kTakePicture, code::kNotPrepared, 0, nullptr},
      {"unknown command", Request(0x77), 0x77, code::kUnknownCommand, 0, nullptr},
      {"wrong payload size", Request(kQueryFolder, U32(2)), kQueryFolder, code::kBadRequest, 0, nullptr},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Some rows leave state behind. The "prepare" row, for example, would let the "take
    // unprepared" row that follows it succeed on the same camera.
    Start();  // each case on a fresh camera and link
    Reply r = Ask(c.request);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.length, 8 + r.payload.size());
    if (c.payloadSize >= 0) {
      EXPECT_EQ(r.payload.size(), static_cast<size_t>(c.payloadSize));
    }
    if (c.check) c.check(r);
  }
}

TEST_F(EngineTest, BadVersionIsRefused) {
  Bytes request = Request(kGetStatus);
  // The version byte comes right after the 4-byte length; Request sets it to 1.
  request[4] = 2;
  EXPECT_EQ(Ask(request).result, code::kBadRequest);
}

TEST_F(EngineTest, SetPropertyStores) {
  // 1000 lies within the accepted range, while the layout table shows 80 and 0x7FFFFFFF refused.
  // For reads the limit counts only the file data, so the 12-byte head comes on top of it.
  EXPECT_EQ(Ask(Request(kSetProperty, Concat({Text("mhbs"), U32(1000)}))).result, 0);
  EXPECT_EQ(U32At(Ask(Request(kGetProperty, Text("mhbs"))).payload, 12), 1000u);
  // The block limit now bounds each data block.
  EXPECT_EQ(Ask(Read(kFolder, "NOTES.TXT", 0, 0, 4096)).payload.size(), 12u + 1000u);

  EXPECT_EQ(Ask(Request(kSetProperty, Concat({Text("ownr"), Field("Ann", 32)}))).result, 0);
  EXPECT_EQ(CString(Ask(Request(kGetProperty, Text("ownr"))).payload, 12), "Ann");
}

// Feeds five requests as one stream, first whole and then cut into equal pieces. After every piece
// the number of replies must equal the number of requests that have fully arrived, and the joined
// output must match the uncut run byte for byte.
TEST_F(EngineTest, RepliesOnlyOnceARequestHasFullyArrived) {
  const std::vector<Bytes> requests = {Request(kGetStatus), Request(kGetProperty, Text("mhbs")),
                                       AllFiles(), Read(kFolder, "NOTES.TXT", 0, 0, 4096),
                                       Tag(kFolder, "IMG_0042.JPG", "imwd")};
  Bytes stream;
  std::vector<size_t> ends;
  for (const Bytes& r : requests) {
    stream.insert(stream.end(), r.begin(), r.end());
    // Records where each request ends in the stream: 12, 28, 48, 128 and 196.
    ends.push_back(stream.size());
  }
  Start();
  const Bytes whole = Flatten(conn_->Feed(stream.data(), stream.size()));
  ASSERT_EQ(ParseReplies(whole).size(), requests.size());

  // The sizes cut inside fields, and just before, at and after the 12-byte header. The larger ones
  // deliver several requests at once: the first 64 bytes complete three of them.
  for (size_t piece : {1, 2, 3, 5, 7, 11, 12, 13, 64, 1000}) {
    SCOPED_TRACE("piece size " + std::to_string(piece));
    Start();
    Bytes got;
    size_t replies = 0;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      // The last piece may be shorter than the rest.
      size_t n = std::min(piece, stream.size() - pos);
      Bytes out = Flatten(conn_->Feed(stream.data() + pos, n));
      got.insert(got.end(), out.begin(), out.end());
      // Everything received so far is parsed again, so a reply sent in part would fail as cut
      // short.
      replies = ParseReplies(got).size();
      size_t complete = static_cast<size_t>(std::count_if(ends.begin(), ends.end(),
                                                          [&](size_t e) { return e <= pos + n; }));
      ASSERT_EQ(replies, complete) << "after " << pos + n << " bytes";
    }
    EXPECT_EQ(got, whole);
  }
}

// Lengths 0 and 7 are below the 8 header bytes that the field must count, and 0x7FFFFFFF announces
// far more than will ever come. The engine has to refuse as soon as it sees such a length instead
// of waiting for the rest.
TEST_F(EngineTest, AbsurdLengthIsRefusedThenTheLinkDrops) {
  for (uint32_t length : {0u, 7u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(length);
    Start();
    Bytes request = Request(kGetStatus);
    // Only the length is overwritten; the rest stays a valid status request, so the refusal can
    // come from nothing else.
    request[0] = static_cast<uint8_t>(length >> 24);
    request[1] = static_cast<uint8_t>(length >> 16);
    request[2] = static_cast<uint8_t>(length >> 8);
    request[3] = static_cast<uint8_t>(length);
    kamvio::camera::EngineOutput out = conn_->Feed(request.data(), request.size());
    EXPECT_TRUE(out.close);
    std::vector<Reply> replies = ParseReplies(Flatten(out));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].result, 0);
    Bytes more = Request(kGetStatus);
    // After the refusal the link stays closed: even a well-formed request gets no reply, only the
    // close flag again.
    out = conn_->Feed(more.data(), more.size());
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_TRUE(out.close);
  }
}

TEST_F(EngineTest, EraseOutcomeIsTheNextGetStatusReply) {
  Send(*conn_, Erase(kFolder, "IMG_0007.JPG"));
  // The file is gone before the outcome is asked for; only the report is deferred.
  EXPECT_FALSE(fs::exists(Host("DCIM/100KAMVI/IMG_0007.JPG")));
  auto other = engine_->Connect();  // the outcome belongs to the link that asked
  EXPECT_EQ(Exchange(*other, Request(kGetStatus)).command, kGetStatus);
  Reply r = Status();
  EXPECT_EQ(r.command, kPending);
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.payload.empty());
  EXPECT_EQ(Status().command, kGetStatus);  // cleared once answered

  // The second erase finds no file. The failure comes back the same way as a success, with the
  // pending command and the error in the result.
  Send(*conn_, Erase(kFolder, "IMG_0007.JPG"));
  r = Status();
  EXPECT_EQ(r.command, kPending);
  EXPECT_EQ(r.result, code::kNoSuchFile);
}

// Sends a file in three blocks and checks after each what the card shows. Data collects in a
// hidden file, and the final name appears only once all bytes have arrived.
TEST_F(EngineTest, UploadIsListedOnlyWhenComplete) {
  const Bytes data = Pattern(10000);
  const std::string dir = Host(kFolder);
  // 4016 + 4016 + 1968 data bytes: the first two packets are exactly "mhbs".
  Send(*conn_, Write(kFolder, "NEW.JPG", 0, Bytes(data.begin(), data.begin() + 4016), 10000));
  EXPECT_EQ(Status().command, kGetStatus) << "an accepted block leaves no outcome";
  EXPECT_TRUE(HasHiddenFile(dir));
  // Still the three files from the setup: the listing leaves out the partial upload.
  EXPECT_EQ(ListedNames(*conn_).size(), 3u);
  Send(*conn_, Write(kFolder, "NEW.JPG", 4016, Bytes(data.begin() + 4016, data.begin() + 8032), 10000));
  // 8032 of 10000 bytes have arrived, so the final name must not exist yet.
  EXPECT_FALSE(fs::exists(dir + "/NEW.JPG"));
  // 8032 + 1968 reaches the announced total, which completes the upload without a separate closing
  // request.
  Send(*conn_, Write(kFolder, "NEW.JPG", 8032, Bytes(data.begin() + 8032, data.end()), 10000));
  EXPECT_EQ(Status().command, kGetStatus);
  EXPECT_EQ(ReadFile(dir + "/NEW.JPG"), data);
  EXPECT_FALSE(HasHiddenFile(dir));
  EXPECT_EQ(ListedNames(*conn_).size(), 4u);

  // Writing the same name again replaces the file.
  Send(*conn_, Write(kFolder, "NEW.JPG", 0, Text("abc"), 3));
  // The new content is shorter than the old, so the comparison would also catch old bytes left at
  // the end.
  EXPECT_EQ(ReadFile(dir + "/NEW.JPG"), Text("abc"));
}

struct RefusedCase {
  const char* label;
  bool startFirst;  // send a good first block (offset 0, 100 of 300 bytes) before
  Bytes block;
  int16_t code;
};

// Each refused block must report its code through the next status and leave neither a hidden nor a
// finished file, even when a good first block had already been stored. Two rows sit at the limits:
// 100 + 250 bytes exceed a total of 300, and 4017 data bytes plus 80 bytes of headers make a
// packet of 4097, one above "mhbs".
TEST_F(EngineTest, RefusedBlocksLeaveNothingBehind) {
  const Bytes hundred(100, 0x5A);
  const RefusedCase cases[] = {
      {"out of order", true, Write(kFolder, "UP.JPG", 150, hundred, 300), code::kWriteOrder},
      {"total changed", true, Write(kFolder, "UP.JPG", 100, hundred, 301), code::kWriteOrder},
      {"no upload in progress", false, Write(kFolder, "UP.JPG", 100, hundred, 300), code::kWriteOrder},
      {"past the total", true, Write(kFolder, "UP.JPG", 100, Bytes(250, 1), 300), code::kWriteTooLarge},
      {"packet above mhbs", false, Write(kFolder, "UP.JPG", 0, Bytes(4017, 1), 5000), code::kWriteTooLarge},
      {"escaping path", false, Write("DCIM/..", "UP.JPG", 0, hundred, 300), code::kBadPath},
      {"missing folder", false, Write("DCIM/999", "UP.JPG", 0, hundred, 300), code::kNoSuchFolder},
      {"hidden name", false, Write(kFolder, ".UP", 0, hundred, 300), code::kBadPath},
      {"data type", false,
       Request(kWriteFileData, Concat({BlockRequest(kFolder, "UP.JPG", 1, 0, 100, 300), hundred})),
       code::kBadParameter},
      {"length field disagrees", false,
       Request(kWriteFileData, Concat({BlockRequest(kFolder, "UP.JPG", 0, 0, 99, 300), hundred})),
       code::kBadRequest},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    Start();
    if (c.startFirst) Send(*conn_, Write(kFolder, "UP.JPG", 0, hundred, 300));
    Send(*conn_, c.block);
    Reply r = Status();
    EXPECT_EQ(r.command, kPending);
    EXPECT_EQ(r.result, c.code);
    EXPECT_FALSE(HasHiddenFile(Host(kFolder)));
    EXPECT_FALSE(fs::exists(Host("DCIM/100KAMVI/UP.JPG")));
    // The card root is where "DCIM/.." would have put the file.
    EXPECT_FALSE(fs::exists(Host("UP.JPG")));
  }
}

TEST_F(EngineTest, HangingUpMidUploadRemovesTheTemporaryFile) {
  Send(*conn_, Write(kFolder, "UP.JPG", 0, Bytes(100, 1), 300));
  EXPECT_TRUE(HasHiddenFile(Host(kFolder)));
  // Destroying the connection is how the tests hang up, and it must clean up the upload in
  // progress.
  conn_.reset();
  EXPECT_FALSE(HasHiddenFile(Host(kFolder)));
  EXPECT_FALSE(fs::exists(Host("DCIM/100KAMVI/UP.JPG")));
}

// A name field holds 15 characters and a NUL, and a folder field holds 31 including the closing
// slash. Longer names and names outside ASCII can't be sent whole, so they are skipped with a
// warning instead of being shortened.
TEST_F(EngineTest, NamesTheWireCannotCarryAreLeftOutWithAWarning) {
  WriteFile(Host("DCIM/100KAMVI/A_LONG_NAME1.JPG"), Text("x"));    // 16 bytes
  WriteFile(Host("DCIM/100KAMVI/\xC3\x9C" "BER.JPG"), Text("x"));  // UTF-8
  WriteFile(Host("DCIM/100KAMVI/.hidden"), Text("x"));
  WriteFile(Host("DCIM/FOLDER_NAME_IS_TOO_LONG_XY/A.JPG"), Text("x"));  // 31 bytes + '/'
  WriteFile(Host("DCIM/FOLDER_NAME_JUST_FITS_HER/B.JPG"), Text("x"));   // 30 bytes + '/'
  Start();
  std::vector<std::string> names = ListedNames(*conn_);
  EXPECT_EQ(names, (std::vector<std::string>{"DCIM/100KAMVI/IMG_0007.JPG", "DCIM/100KAMVI/IMG_0042.JPG",
                                              "DCIM/100KAMVI/NOTES.TXT",
                                              "DCIM/FOLDER_NAME_JUST_FITS_HER/B.JPG"}));
  // The three are the long file name, the non-ASCII name and the long folder. The dot file is
  // skipped silently, and A.JPG gets no warning apart from its folder's.
  ASSERT_EQ(warnings_.size(), 3u);
  std::string all;
  for (const std::string& w : warnings_) all += w + "\n";
  // Only the ASCII tail "BER.JPG" is searched for, so the test doesn't depend on how a warning
  // writes the first letter.
  for (const char* skipped : {"A_LONG_NAME1.JPG", "BER.JPG", "FOLDER_NAME_IS_TOO_LONG_XY"}) {
    EXPECT_NE(all.find(skipped), std::string::npos) << skipped << " not in:\n" << all;
  }
  ListedNames(*conn_);
  EXPECT_EQ(warnings_.size(), 3u) << "each name is reported once";
  // Nor can the skipped file be reached by a name cut to fit.
  EXPECT_EQ(Ask(OneFile(kFolder, "A_LONG_NAME1.JP")).result, code::kNoSuchFile);
}

// Tries to leave the card through dot-dot parts, an absolute path, a backslash and symbolic links.
// A link is judged by where it leads: one that stays inside the card can be read and is listed.
TEST_F(EngineTest, NoPathLeadsOutOfTheCard) {
  TempDir outside;
  WriteFile(outside / "SECRET.JPG", MakeJpeg(16, 16, 1, 2, 3));
  fs::create_symlink(outside / "SECRET.JPG", Host("DCIM/100KAMVI/LINK.JPG"));
  fs::create_symlink(outside.Path(), Host("DCIM/OUT"));
  fs::create_symlink(Host("DCIM/100KAMVI/NOTES.TXT"), Host("DCIM/100KAMVI/INSIDE.TXT"));
  struct Case {
    const char* label;
    Bytes request;
    // The outside folder has a different name on every run, so its row asks only for a failure and
    // not for a certain code.
    int16_t result;  // -1: any failure
  } cases[] = {
      {"dot-dot", Read("DCIM/..", "DCIM", 0, 0, 10), code::kBadPath},
      {"dot-dot deeper", Read("DCIM/100KAMVI/../../..", "etc", 0, 0, 10), code::kBadPath},
      {"absolute host path", Read(outside.Path(), "SECRET.JPG", 0, 0, 10), -1},
      {"link to a file outside", Read(kFolder, "LINK.JPG", 0, 0, 10), code::kBadPath},
      {"link to a folder outside", Read("DCIM/OUT", "SECRET.JPG", 0, 0, 10), code::kBadPath},
      {"listing a folder outside", Folder("DCIM/OUT"), code::kBadPath},
      {"backslash", Read("DCIM\\100KAMVI", "NOTES.TXT", 0, 0, 10), code::kBadPath},
      {"link inside the card", Read(kFolder, "INSIDE.TXT", 0, 0, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Ask(c.request);
    if (c.result == -1) {
      EXPECT_NE(r.result, 0);
    } else {
      EXPECT_EQ(r.result, c.result);
    }
    if (r.result != 0) {
      // A refused read may still carry its 12-byte head, but nothing after it.
      EXPECT_LE(r.payload.size(), 12u) << "no data";
    }
  }
  // Erasing through the link is refused, and the file it points to must survive.
  Send(*conn_, Erase(kFolder, "LINK.JPG"));
  EXPECT_EQ(Status().result, code::kBadPath);
  EXPECT_TRUE(fs::exists(outside / "SECRET.JPG"));
  std::vector<std::string> names = ListedNames(*conn_);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DCIM/100KAMVI/INSIDE.TXT"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DCIM/100KAMVI/LINK.JPG"), 0);
  // The three files from the setup plus INSIDE.TXT.
  EXPECT_EQ(names.size(), 4u);
}

// IMG_0007.JPG has no EXIF time, so the tags must come from the file's modification time, read as
// local time because mktime builds it that way.
TEST_F(EngineTest, DateAndTimeFallBackToTheFileTime) {
  std::tm when{};
  when.tm_year = 1999 - 1900;
  // Months count from 0 in std::tm, so 11 is December.
  when.tm_mon = 11;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 58;
  when.tm_sec = 7;
  // A negative value lets mktime work out whether daylight saving applies.
  when.tm_isdst = -1;
  std::time_t t = std::mktime(&when);
  utimbuf times{t, t};
  ASSERT_EQ(::utime(Host("DCIM/100KAMVI/IMG_0007.JPG").c_str(), &times), 0);
  // The digits read month, day and two-digit year: 12, 31, 99. The time below reads 23, 58, 07.
  EXPECT_EQ(U32At(Ask(Tag(kFolder, "IMG_0007.JPG", "date")).payload, 12), 0x00123199u);
  EXPECT_EQ(U32At(Ask(Tag(kFolder, "IMG_0007.JPG", "time")).payload, 12), 0x00235807u);
}

TEST_F(EngineTest, ThumbnailIsUyvyWithChromaBias127) {
  // A flat grey picture has no colour: both chroma samples sit at the bias.
  Bytes grey = Ask(Read(kFolder, "IMG_0042.JPG", 1, 0, 4096)).payload;
  ASSERT_EQ(grey.size(), 28u + 4096u);
  // Every four bytes after the 28-byte head describe two pixels: Cb, Y, Cr, Y. Grey 128 keeps its
  // brightness, while both chroma samples are 127 and not the usual 128.
  for (size_t i = 28; i < grey.size(); i += 4) {
    ASSERT_EQ(grey[i], 127) << i;
    ASSERT_EQ(grey[i + 1], 128) << i;
    ASSERT_EQ(grey[i + 2], 127) << i;
    ASSERT_EQ(grey[i + 3], 128) << i;
  }
  // Pure blue: Cb first and high, Cr below the bias, Y dark.
  Bytes blue = Ask(Read(kFolder, "IMG_0007.JPG", 1, 4096, 4096, 4320)).payload;
  // This read starts at 4096 of 4320 bytes, so 224 are left.
  ASSERT_EQ(blue.size(), 28u + 224u);
  EXPECT_GE(blue[28], 250);
  // Blue contributes 0.114 to brightness, and 0.114 * 255 is about 29. Cr is about 127 - 0.081 *
  // 255 = 106. The tolerance allows for JPEG and scaling losses.
  EXPECT_NEAR(blue[29], 29, 2);
  EXPECT_NEAR(blue[30], 106, 2);
}

// The new picture gets the highest number on the card plus one: after 7 and 42 comes 43, and the
// gap between them isn't filled.
TEST_F(EngineTest, TakePictureStoresTheNextNumber) {
  EXPECT_EQ(Ask(Request(kPrepareCapture, U32(1))).result, 0);
  EXPECT_EQ(Ask(Request(kTakePicture, Bytes(8, 0))).result, 0);
  EXPECT_EQ(Ask(Tag(kFolder, "IMG_0043.JPG", "imwd")).result, 0);
  EXPECT_EQ(U32At(Ask(Tag(kFolder, "IMG_0043.JPG", "imwd")).payload, 12), 640u);
  EXPECT_EQ(U32At(Ask(Tag(kFolder, "IMG_0043.JPG", "imht")).payload, 12), 480u);
  EXPECT_EQ(U32At(Ask(Request(kGetPictureCounts)).payload, 0), 3u);
  EXPECT_EQ(Ask(Request(kTakePicture, Bytes(8, 0))).result, code::kNotPrepared) << "one picture per prepare";

  // On a card with no folders at all, the first picture creates DCIM/100KAMVI and starts at number
  // 1.
  TempDir empty;
  CameraOptions options;
  options.dir = empty.Path();
  Engine blank(options);
  auto link = blank.Connect();
  Exchange(*link, Request(kPrepareCapture, U32(1)));
  EXPECT_EQ(Exchange(*link, Request(kTakePicture, Bytes(8, 0))).result, 0);
  EXPECT_TRUE(fs::exists(empty / "DCIM/100KAMVI/IMG_0001.JPG"));
}

TEST_F(EngineTest, PictureCountsFollowTheCardCapacity) {
  CameraOptions options;
  options.dir = card_.Path();
  // The sizes are read from disk because the length of an encoded JPEG depends on the encoder.
  uint64_t pictures = fs::file_size(Host("DCIM/100KAMVI/IMG_0042.JPG")) +
                      fs::file_size(Host("DCIM/100KAMVI/IMG_0007.JPG"));
  uint64_t used = pictures + 10000;
  // pictures / 2 is the average size of the two pictures, so the free space fits ten more of that
  // size. NOTES.TXT takes up space but doesn't count towards the average.
  options.cardCapacity = used + 10 * (pictures / 2);
  Engine engine(options);
  auto link = engine.Connect();
  Reply r = Exchange(*link, Request(kGetPictureCounts));
  EXPECT_EQ(U32At(r.payload, 0), 2u);
  EXPECT_EQ(U32At(r.payload, 4), 10u);
}

}  // namespace
