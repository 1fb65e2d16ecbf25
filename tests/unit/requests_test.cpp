// SPDX-License-Identifier: MIT
// Exact request bytes of every command, and the exchange-specific rules,
// against the scripted device channel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "protocol/exchanges.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_device.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

// Builds the twelve bytes that open a request. The length counts what follows the length field
// itself, so a bare header passes 8 (12 - 4), and a payload adds its size to that. Just the low
// byte of the length is written, which holds for values up to 255; the longest here is 81.
Bytes Header(uint32_t length, uint8_t command) { return {0, 0, 0, static_cast<uint8_t>(length), 1, 0, 0, 0, 0, command, 0, 0}; }

// The file part shared by several commands: 4 + 32 + 16 = 52 bytes. Both text fields have a fixed
// width, so the name begins at the same offset however short the path is.
Bytes FileRef(const std::string& path, const std::string& name) {
  return Concat({BigEndian32(2), Text(path, 32), Text(name, 16)});
}

// A file reference followed by four big-endian numbers, 52 + 16 = 68 bytes. With the 12-byte
// header that makes 80, which is why the header of a block request without data says 76.
Bytes Block(const std::string& path, const std::string& name, uint32_t type, uint32_t offset, uint32_t length,
            uint32_t total) {
  // The order type, offset, length, total is the wire order; swapping two of them here would make
  // the expectation wrong without changing its size.
  return Concat({FileRef(path, name), BigEndian32(type), BigEndian32(offset), BigEndian32(length),
                 BigEndian32(total)});
}

// The four lengths sit on either side of the field limits. A path of 31 characters leaves one byte
// of its 32-byte field free and is accepted, while 32 is refused; for names the same edge lies
// between 15 and 16.
const std::string k31(31, 'p');
const std::string k32(32, 'p');
const std::string k15(15, 'n');
const std::string k16(16, 'n');

struct RequestCase {
  const char* name;
  // Runs one exchange on the session it is given and hands back that exchange's result, which is
  // compared just for refused requests.
  std::function<int(CameraSession&)> run;
  Bytes expected;  // empty: nothing may be written
};

class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

// Runs a case on a host of its own, so the writes it counts come from that single exchange.
TEST_P(RequestBytes, AreExactlyTheCommandsLayout) {
  const RequestCase& c = GetParam();
  ScriptedHost host;
  // The same reply, with 16 zero bytes of payload, is queued for each case, whichever command it
  // sends. An exchange that reads an answer therefore finds one, and the test can look at the
  // request alone.
  host.Add({}, {Piece::Data(Reply(0, 0, Bytes(16, 0)))});
  const int result = c.run(host.session);
  if (c.expected.empty()) {
    EXPECT_TRUE(host.writes.empty());
    // A refusal has to show in the result as well as in the silence on the channel: an argument
    // that does not fit its field gives 0.
    EXPECT_EQ(result, 0);
  } else {
    // Fatal on purpose, since the next checks index the first write. It also rules out a request
    // sent in two parts.
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0], c.expected);
    // The header's length is the bytes after the length field.
    EXPECT_EQ(SwapLongAt(host.writes[0].data()) + 4, host.writes[0].size());
  }
  // Holds for refused requests too: whether or not the lock was taken, none may be left held.
  EXPECT_EQ(host.lockDepth, 0);
}

// The buffers and values below live at namespace scope because the table's lambdas capture nothing
// and run long after the table is built.
uint8_t g_area[4096];
int32_t Area() { return sizeof g_area; }
// A number property is passed by address in host order and expected on the wire as four big-endian
// bytes, so 5 becomes 0, 0, 0, 5.
uint32_t g_five = 5;
uint32_t g_one = 1;
const uint8_t kThree[3] = {0xA1, 0xB2, 0xC3};
// Exactly fills the 32-byte block, so the request has no padding; kThree in the same field is
// followed by 29 zero bytes.
uint8_t g_block32[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Header lengths follow from the parts: a number property is 8 + 4 + 4 = 16, a block property 8 +
// 4 + 32 = 44 whatever the data's size, and a file query 8 + 4 + 52 = 64. Property names take four
// bytes, zero-filled when shorter and cut when longer; a null name leaves out the field. Without a
// file name, the file query sends 1 and 0 and drops the path, which is why "IGNORED" is absent
// from the expected bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestBytes,
    ::testing::Values(
        RequestCase{"GetStatus", [](CameraSession& s) { return GetStatusExchange(s, g_area, Area()); },
                    Header(8, 0x03)},
        RequestCase{"GetPropertyNamed", [](CameraSession& s) { return GetPropertyExchange(s, "mhbs", g_area, Area()); },
                    Concat({Header(12, 0x11), {'m', 'h', 'b', 's'}})},
        RequestCase{"GetPropertyShortName", [](CameraSession& s) { return GetPropertyExchange(s, "ab", g_area, Area()); },
                    Concat({Header(12, 0x11), {'a', 'b', 0, 0}})},
        RequestCase{"GetPropertyLongNameCut",
                    [](CameraSession& s) { return GetPropertyExchange(s, "abcdef", g_area, Area()); },
                    Concat({Header(12, 0x11), {'a', 'b', 'c', 'd'}})},
        RequestCase{"GetPropertyNoName", [](CameraSession& s) { return GetPropertyExchange(s, nullptr, g_area, Area()); },
                    Header(8, 0x11)},
        RequestCase{"SetPropertyNumber", [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 0, &g_five, 0); },
                    Concat({Header(16, 0x12), {'a', 'b', 'c', 'd', 0, 0, 0, 5}})},
        RequestCase{"SetPropertyNumberOne", [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 0, &g_one, 0); },
                    Concat({Header(16, 0x12), {'a', 'b', 'c', 'd', 0, 0, 0, 1}})},
        RequestCase{"SetPropertyBlock3", [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 1, kThree, 3); },
                    Concat({Header(44, 0x12), {'a', 'b', 'c', 'd', 0xA1, 0xB2, 0xC3}, Bytes(29, 0)})},
        RequestCase{"SetPropertyBlock0", [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 1, nullptr, 0); },
                    Concat({Header(44, 0x12), {'a', 'b', 'c', 'd'}, Bytes(32, 0)})},
        RequestCase{"SetPropertyBlock32", [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 1, g_block32, 32); },
                    Concat({Header(44, 0x12), {'a', 'b', 'c', 'd'}, Bytes(g_block32, g_block32 + 32)})},
        RequestCase{"SetPropertyBlock33Refused",
                    [](CameraSession& s) { return SetPropertyExchange(s, "abcd", 1, g_area, 33); }, {}},
        RequestCase{"PrepareCapture", [](CameraSession& s) { return PrepareCaptureExchange(s); },
                    Concat({Header(12, 0x1E), {0, 0, 0, 1}})},
        RequestCase{"TakePicture", [](CameraSession& s) { return TakePictureExchange(s); },
                    Concat({Header(16, 0x30), Bytes(8, 0)})},
        RequestCase{"QueryFilesAll",
                    [](CameraSession& s) { return QueryFilesExchange(s, "IGNORED", nullptr, g_area, Area()); },
                    Concat({Header(16, 0x40), {0, 0, 0, 1, 0, 0, 0, 0}})},
        RequestCase{"QueryFilesOne",
                    [](CameraSession& s) { return QueryFilesExchange(s, "DCIM/100", "IMG.JPG", g_area, Area()); },
                    Concat({Header(64, 0x40), BigEndian32(0), FileRef("DCIM/100", "IMG.JPG")})},
        RequestCase{"QueryFilesPathOf31", [](CameraSession& s) { return QueryFilesExchange(s, k31.c_str(), "N", g_area, Area()); },
                    Concat({Header(64, 0x40), BigEndian32(0), FileRef(k31, "N")})},
        RequestCase{"QueryFilesPathOf32Refused",
                    [](CameraSession& s) { return QueryFilesExchange(s, k32.c_str(), "N", g_area, Area()); }, {}},
        RequestCase{"EraseFile", [](CameraSession& s) { return EraseFileExchange(s, "A/B", "X.JPG"); },
                    Concat({Header(60, 0x43), FileRef("A/B", "X.JPG")})},
        RequestCase{"EraseFileNameOf15", [](CameraSession& s) { return EraseFileExchange(s, "A", k15.c_str()); },
                    Concat({Header(60, 0x43), FileRef("A", k15)})},
        RequestCase{"EraseFileNameOf16Refused", [](CameraSession& s) { return EraseFileExchange(s, "A", k16.c_str()); },
                    {}},
        RequestCase{"GetPictureCounts", [](CameraSession& s) { return GetPictureCountsExchange(s, g_area, Area()); },
                    Header(8, 0x44)},
        RequestCase{"QueryFileTag",
                    [](CameraSession& s) { return QueryFileTagExchange(s, "A/B", "X.JPG", "date", g_area, Area()); },
                    Concat({Header(64, 0x48), FileRef("A/B", "X.JPG"), {'d', 'a', 't', 'e'}})},
        RequestCase{"QueryFileTagAbsent",
                    [](CameraSession& s) { return QueryFileTagExchange(s, "A/B", "X.JPG", nullptr, g_area, Area()); },
                    Concat({Header(64, 0x48), FileRef("A/B", "X.JPG"), Bytes(4, 0)})},
        RequestCase{"QueryFileTagNameOf16Refused",
                    [](CameraSession& s) { return QueryFileTagExchange(s, "A", k16.c_str(), "date", g_area, Area()); },
                    {}},
        RequestCase{"QueryFolder", [](CameraSession& s) { return QueryFolderExchange(s, "DCIM/100", g_area, Area()); },
                    Concat({Header(44, 0x4A), BigEndian32(2), Text("DCIM/100", 32)})},
        RequestCase{"QueryFolderOf32Refused",
                    [](CameraSession& s) { return QueryFolderExchange(s, k32.c_str(), g_area, Area()); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the builder directly, without a session. The buffer is exactly the 80 bytes the builder
// reports: 12 of header and 68 of block fields.
TEST(RequestBytes, ReadFileDataFirstBlockCarriesTheUnknownTotal) {
  uint8_t out[80];
  ASSERT_EQ(BuildReadFileDataRequest(out, BlockRequest{"DCIM/100", "A.JPG", 1, 0, 4096, 0x00FFFFFF}), 80u);
  EXPECT_EQ(Bytes(out, out + 80),
            Concat({Header(76, 0x42), Block("DCIM/100", "A.JPG", 1, 0, 4096, 0x00FFFFFF)}));
  // Spells out the last four bytes by hand, so the byte order of the total does not rest on the
  // helpers used for the rest of the expectation.
  EXPECT_EQ(Bytes(out + 76, out + 80), (Bytes{0x00, 0xFF, 0xFF, 0xFF}));
}

// The data follows the block fields directly: 80 + 5 = 85 bytes, and the header says 85 - 4 = 81.
// The numbers describe a final block, as offset 100 plus 5 bytes reaches the total of 105.
TEST(RequestBytes, WriteFileDataIs80PlusNBytes) {
  const Bytes data = {9, 8, 7, 6, 5};
  uint8_t out[85];
  ASSERT_EQ(BuildWriteFileDataRequest(out, BlockRequest{"D", "F", 0, 100, 5, 105}, data.data()), 85u);
  EXPECT_EQ(Bytes(out, out + 85), Concat({Header(81, 0x47), Block("D", "F", 0, 100, 5, 105), data}));
}

TEST(SetProperty, SucceedsOnlyWhenTheCameraAnswersZero) {
  struct Case {
    uint16_t code;
    int expect;
    int lastError;
  };
  // Code 0 gives result 1, while code 3 gives result 0 and stays readable in lastError. Each case
  // has its own host and session, so no code carries over.
  for (const Case c : {Case{0, 1, 0}, Case{3, 0, 3}}) {
    ScriptedHost host;
    host.Add({}, {Piece::Data(Reply(0x12, c.code, {}))});
    EXPECT_EQ(SetPropertyExchange(host.session, "abcd", 0, &g_five, 0), c.expect);
    EXPECT_EQ(host.session.lastError.load(), c.lastError);
  }
}

// The contrast to setting a property: here a non-zero code is recorded in lastError, but the
// exchange still returns 1 because its payload arrived.
TEST(Exchanges, ReplyCodeDoesNotFailAPayloadExchange) {
  ScriptedHost host;
  host.Add({}, {Piece::Data(Reply(0x40, 0x2009, BigEndian32(0)))});
  EXPECT_EQ(QueryFilesExchange(host.session, nullptr, nullptr, g_area, Area()), 1);
  EXPECT_EQ(host.session.lastError.load(), 0x2009);
}

TEST(Exchanges, PrepareCaptureIgnoresAMissingReplyButNotAFailedWrite) {
  {
    ScriptedHost host;
    // Nothing is scripted, so the read finds no reply; the exchange still reports success and
    // gives the lock back.
    EXPECT_NE(PrepareCaptureExchange(host.session), 0);  // no reply at all
    EXPECT_EQ(host.lockDepth, 0);
  }
  {
    ScriptedHost host;
    // Index 0 is the first write, and this exchange sends a single request, so the request itself
    // fails.
    host.failWriteAt = 0;
    EXPECT_EQ(PrepareCaptureExchange(host.session), 0);
  }
}

TEST(Exchanges, EraseReadsNothing) {
  ScriptedHost host;
  // A reply is queued although none should be fetched, so the empty list of reads below shows that
  // the exchange never asked, not that there was nothing to get.
  host.Add({}, {Piece::Data(Reply(3, 0, Bytes(4, 0)))});
  EXPECT_EQ(EraseFileExchange(host.session, "A", "B"), 1);
  EXPECT_TRUE(host.readAsks.empty());
  EXPECT_EQ(host.lockDepth, 0);
}

}  // namespace
