// SPDX-License-Identifier: MIT
// Framing, the payload reader and the transaction pattern, against a scripted
// device channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/framing.h"
#include "protocol/transaction.h"
#include "session/trace_lines.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_device.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

const Bytes kGetStatusRequest = {0, 0, 0, 8, 1, 0, 0, 0, 0, 3, 0, 0};
const std::string kZeroLine = std::string(trace_line::kZeroRead) + "\r\n";

int CountLines(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const auto& l : lines) n += (l == line);
  return n;
}

}  // namespace

TEST(ByteOrder, SwapsAreUnconditionalReversalsOnThisHost) {
  EXPECT_EQ(SwapLong(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapShort(0xABCD), 0xCDAB);
  const uint8_t wire[] = {0x00, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(SwapLongAt(wire), 0x00FFFFFFu);
}

TEST(ByteOrder, InitPacketHeaderWritesBigEndianVersionOneAndZeros) {
  PacketHeader h;
  std::memset(&h, 0xEE, sizeof h);
  InitPacketHeader(&h, 76, 0x42, 0);
  const auto* b = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(Bytes(b, b + 12), (Bytes{0, 0, 0, 76, 1, 0, 0, 0, 0, 0x42, 0, 0}));
}

// One table: how KamvioReadCDPData splits its reads and what it returns.
struct ReadCase {
  const char* name;
  int32_t size;
  int32_t capacity;
  std::vector<Piece> pieces;
  int expectResult;
  std::vector<uint32_t> expectAsks;
  int expectZeroLines;
};

class ReadCDPData : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadCDPData, ReadsInPiecesAndDrains) {
  const ReadCase& c = GetParam();
  ScriptedHost host;
  for (const auto& p : c.pieces) host.input.push_back(p);
  Bytes buffer(static_cast<size_t>(c.capacity > 0 ? c.capacity : 0) + 16, 0xAA);
  const int result = KamvioReadCDPData(host.Device(), c.size, buffer.data(), c.capacity);
  EXPECT_EQ(result, c.expectResult);
  EXPECT_EQ(host.readAsks, c.expectAsks);
  EXPECT_EQ(CountLines(host.traces, kZeroLine), c.expectZeroLines);
  EXPECT_EQ(host.traces.size(), static_cast<size_t>(c.expectZeroLines));
  // Never a byte past the capacity.
  const size_t cap = static_cast<size_t>(c.capacity > 0 ? c.capacity : 0);
  for (size_t i = cap; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAA) << "byte " << i;
}

std::vector<Piece> Zeros(int n) { return std::vector<Piece>(static_cast<size_t>(n), Piece::Zero()); }
std::vector<Piece> Join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadCDPData,
    ::testing::Values(
        ReadCase{"Capacity4096Of5000", 5000, 4096, {Piece::Data(Pattern(5000))}, 1, {2048, 2048, 904}, 0},
        ReadCase{"Capacity0DrainsAll", 5000, 0, {Piece::Data(Pattern(5000))}, 1, {2048, 2048, 904}, 0},
        ReadCase{"NegativeCapacityDrains", 100, -5, {Piece::Data(Pattern(100))}, 1, {100}, 0},
        ReadCase{"ShortReadAsksForTheRest",
                 3000,
                 3000,
                 {Piece::Data(Pattern(100)), Piece::Data(Pattern(2900))},
                 1,
                 {2048, 2048, 852},
                 0},
        ReadCase{"TenZeroReadsThenData", 10, 10, Join({Zeros(10), {Piece::Data(Pattern(10))}}), 1,
                 std::vector<uint32_t>(11, 10), 10},
        ReadCase{"ElevenZeroReadsFail", 10, 10, Zeros(11), 0, std::vector<uint32_t>(11, 10), 11},
        ReadCase{"ZeroReadsCountPerPhase", 20, 10,
                 Join({Zeros(10), {Piece::Data(Pattern(10))}, Zeros(10), {Piece::Data(Pattern(10))}}), 1,
                 std::vector<uint32_t>(22, 10),
                 20},
        ReadCase{"ElevenZeroReadsInDrainFail", 20, 10, Join({{Piece::Data(Pattern(10))}, Zeros(11)}), 0,
                 std::vector<uint32_t>(12, 10), 11},
        ReadCase{"FailedReadFails", 100, 100, {Piece::Data(Pattern(40)), Piece::Fail()}, 0, {100, 60}, 0},
        ReadCase{"SizeZeroMakesNoRead", 0, 100, {}, 0, {}, 0},
        ReadCase{"NegativeSizeMakesNoRead", -4, 100, {}, 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCDPData, StoresTheFirstCapacityBytesInOrder) {
  ScriptedHost host;
  const Bytes payload = Pattern(5000, 3);
  host.input.push_back(Piece::Data(Bytes(payload.begin(), payload.begin() + 1000)));
  host.input.push_back(Piece::Data(Bytes(payload.begin() + 1000, payload.end())));
  Bytes buffer(4096);
  ASSERT_EQ(KamvioReadCDPData(host.Device(), 5000, buffer.data(), 4096), 1);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), payload.begin()));
  EXPECT_EQ(host.PendingInput(), 0u);
}

TEST(GetStatus, SendsTheBareHeaderAndReadsThePayload) {
  ScriptedHost host;
  host.Add(kGetStatusRequest, {Piece::Data(Reply(3, 0, Pattern(16)))});
  Bytes status(256);
  EXPECT_EQ(GetStatusExchange(host.session, status.data(), 256), 1);
  EXPECT_TRUE(host.mismatches.empty());
  EXPECT_EQ(host.writes.size(), 1u);
  EXPECT_EQ(host.lockDepth, 0);
  EXPECT_EQ(host.lockWaits, 1);
  EXPECT_GE(host.purges, 1);  // every holder starts on a purged channel
}

// Every way an exchange can fail returns 0 and leaves the lock free.
struct FailureCase {
  const char* name;
  std::vector<Piece> reply;
  bool failWrite;
  int16_t expectLastError;
};

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailure, ReturnsZeroAndReleasesTheLock) {
  const FailureCase& c = GetParam();
  ScriptedHost host;
  host.session.lastError = 77;
  host.Add({}, c.reply);
  if (c.failWrite) host.failWriteAt = 0;
  Bytes status(256);
  EXPECT_EQ(GetStatusExchange(host.session, status.data(), 256), 0);
  EXPECT_EQ(host.lockDepth, 0);
  EXPECT_EQ(host.lockReleases, 1);
  EXPECT_EQ(host.session.lastError.load(), c.expectLastError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeFailure,
    ::testing::Values(FailureCase{"WriteFails", {Piece::Data(Reply(3, 5, Pattern(4)))}, true, 77},
                      FailureCase{"HeaderReadFails", {Piece::Fail()}, false, 77},
                      FailureCase{"NoReplyWithinTheBound", {}, false, 77},
                      FailureCase{"ShortHeaderCountsAsFailedRead",
                                  {Piece::Data(Bytes{0, 0, 0, 12, 1, 0, 0}), Piece::Data(Bytes(9, 0))},
                                  false,
                                  77},
                      FailureCase{"PayloadReadFails", {Piece::Data(ReplyHeader(12, 3, 0)), Piece::Fail()}, false,
                                  77},
                      FailureCase{"Length8MeansNoPayload", {Piece::Data(ReplyHeader(8, 3, 0))}, false, 77},
                      FailureCase{"LengthBelow8", {Piece::Data(ReplyHeader(4, 3, 0))}, false, 77},
                      FailureCase{"LengthAtInt32Min", {Piece::Data(ReplyHeader(0x80000000u, 3, 0))}, false, 77},
                      FailureCase{"LengthAllOnes", {Piece::Data(ReplyHeader(0xFFFFFFFFu, 3, 0))}, false, 77},
                      FailureCase{"CodeRecordedEvenWhenPayloadFails",
                                  {Piece::Data(ReplyHeader(8, 3, 0x8001))},
                                  false,
                                  -32767}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetStatus, WithoutAnyLockNothingIsSent) {
  ScriptedHost host;
  host.lockUnavailable = true;
  Bytes status(256);
  EXPECT_EQ(GetStatusExchange(host.session, status.data(), 256), 0);
  EXPECT_TRUE(host.writes.empty());
}

TEST(LastError, KeepsTheLatestNonzeroCodeSignExtended) {
  struct Step {
    uint16_t code;
    int expect;
  };
  const Step steps[] = {{0, 0}, {0x8001, -32767}, {0, -32767}, {0xFFFF, -1}, {0, -1}, {5, 5}};
  ScriptedHost host;
  for (const Step& s : steps) {
    host.Add({}, {Piece::Data(Reply(3, s.code, Pattern(4)))});
    Bytes status(256);
    EXPECT_EQ(GetStatusExchange(host.session, status.data(), 256), 1);
    EXPECT_EQ(host.session.lastError.load(), s.expect) << "after code " << s.code;
  }
}

TEST(Trace, CutsTheTextTo257CharactersThenCrLf) {
  ScriptedHost host;
  const std::string text(300, 'x');
  EXPECT_EQ(TraceMessage(text.c_str()), 0);
  ASSERT_EQ(host.traces.size(), 1u);
  EXPECT_EQ(host.traces[0], std::string(257, 'x') + "\r\n");
  TraceMessage("short");
  EXPECT_EQ(host.traces[1], "short\r\n");
}
