// SPDX-License-Identifier: MIT
// Fault injection: each kind fires where its record says and is counted, and
// the command-line syntax parses into the same records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "camera/engine.h"
#include "camera/faults.h"
#include "camera/result_codes.h"
#include "camera_test_support.h"

using namespace camtest;
using kamvio::camera::CameraOptions;
using kamvio::camera::EngineOutput;
using kamvio::camera::Fault;
using kamvio::camera::FaultKind;

namespace {

// Feeds request bytes to an in-memory camera engine with Fault records in its plan, then checks
// the output pieces, their delays and the close flag. The plan filters by command and counts down,
// so the order of requests after Add decides which one is hit. The fixture's setup can run again
// inside a test, which gives each table row a new engine. The syntax test needs no engine: it
// compares parsed text with the same record fields.
const Bytes kStatus = Request(0x03);

Bytes ReadNotes(uint32_t offset = 0) {
  return Request(0x42, BlockRequest("DCIM/100KAMVI", "NOTES.TXT", 0, offset, 4096, 0x00FFFFFF));
}
// The data length goes into the request twice and the data follows the fixed part, so a 50-byte
// block says 50 in both places.
Bytes WriteBlock(const Bytes& data) {
  Bytes payload = BlockRequest("DCIM/100KAMVI", "UP.TXT", 0, 0, static_cast<uint32_t>(data.size()),
                               static_cast<uint32_t>(data.size()));
  payload.insert(payload.end(), data.begin(), data.end());
  return Request(0x47, payload);
}

class FaultTest : public ::testing::Test {
 public:  // the case table's checks reach in
  // Also called by hand for each table row, so it must work on a fixture already in use. The old
  // connection goes before the engine that made it, and the notes file is written again because a
  // row may ask for its erasure.
  void SetUp() override {
    conn_.reset();
    WriteFile(card_ / "DCIM/100KAMVI/NOTES.TXT", Bytes(10000, 0x33));
    CameraOptions options;
    options.dir = card_.Path();
    engine_ = std::make_unique<kamvio::camera::Engine>(options);
    conn_ = engine_->Connect();
  }
  EngineOutput Feed(const Bytes& b) { return conn_->Feed(b.data(), b.size()); }

  TempDir card_;
  std::unique_ptr<kamvio::camera::Engine> engine_;
  std::unique_ptr<kamvio::camera::CameraConnection> conn_;
};

struct KindCase {
  const char* label;
  Fault fault;
  Bytes request;
  std::function<void(FaultTest&, const EngineOutput&)> check;
};

TEST_F(FaultTest, EachKindFiresAndIsCounted) {
  const KindCase cases[] = {
      {"pieces", {FaultKind::kReplyPieces, 0x03, 1, false, 5, 3}, kStatus,
       [](FaultTest&, const EngineOutput& out) {
         // Pieces of 5 give five full ones and a last one of 3; the first leaves at once and each
         // later one waits 3 ms.
         ASSERT_EQ(out.pieces.size(), 6u);  // 28 bytes
         EXPECT_EQ(out.pieces[0].delayMs, 0u);
         for (size_t i = 1; i < 6; ++i) EXPECT_EQ(out.pieces[i].delayMs, 3u);
         EXPECT_EQ(out.pieces[5].bytes.size(), 3u);
         EXPECT_EQ(ParseReplies(Flatten(out)).size(), 1u);
       }},
      {"delay", {FaultKind::kDelay, kamvio::camera::kAnyCommand, 1, false, 250, 0}, kStatus,
       [](FaultTest&, const EngineOutput& out) {
         ASSERT_EQ(out.pieces.size(), 1u);
         EXPECT_EQ(out.pieces[0].delayMs, 250u);
       }},
      {"result code keeps the block", {FaultKind::kResultCode, 0x42, 1, false, 5, 0}, ReadNotes(),
       [](FaultTest&, const EngineOutput& out) {
         std::vector<Reply> r = ParseReplies(Flatten(out));
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].result, 5);
         // Only the code in the reply changes: the 12 bytes in front and the whole 4096-byte block
         // are still there.
         EXPECT_EQ(r[0].payload.size(), 12u + 4096u);
       }},
      {"drop after bytes", {FaultKind::kDropAfter, 0x03, 1, false, 10, 0}, kStatus,
       [](FaultTest&, const EngineOutput& out) {
         EXPECT_EQ(Flatten(out).size(), 10u);
         EXPECT_TRUE(out.close);
       }},
      {"drop instead of reply", {FaultKind::kDropAfter, 0x03, 1, false, 0, 0}, kStatus,
       [](FaultTest&, const EngineOutput& out) {
         EXPECT_TRUE(out.pieces.empty());
         EXPECT_TRUE(out.close);
       }},
      {"silence", {FaultKind::kSilence, 0x03, 1, false, 0, 0}, kStatus,
       [](FaultTest&, const EngineOutput& out) {
         EXPECT_TRUE(out.pieces.empty());
         // Unlike a drop with a budget of 0, silence keeps the link open.
         EXPECT_FALSE(out.close);
       }},
      {"short block", {FaultKind::kShortBlock, kamvio::camera::kAnyCommand, 1, false, 1000, 0}, ReadNotes(),
       [](FaultTest&, const EngineOutput& out) {
         std::vector<Reply> r = ParseReplies(Flatten(out));
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].result, 0);
         // 4096 asked less 1000 leaves 3096. The length at offset 4 follows the shortened data,
         // while the file size at offset 8 stays 10000.
         EXPECT_EQ(r[0].payload.size(), 12u + 3096u);
         EXPECT_EQ(U32At(r[0].payload, 4), 3096u);
         EXPECT_EQ(U32At(r[0].payload, 8), 10000u);
       }},
      {"refused write", {FaultKind::kRefuseWrite, kamvio::camera::kAnyCommand, 1, false, 7, 0}, WriteBlock(Bytes(50, 1)),
       [](FaultTest& t, const EngineOutput& out) {
         EXPECT_TRUE(out.pieces.empty());
         // A refused write gives no output of its own; the next exchange gets the refusal, under
         // command 0xFFBC instead of 0x03.
         Reply r = Exchange(*t.conn_, kStatus);
         EXPECT_EQ(r.command, 0xFFBC);
         EXPECT_EQ(r.result, 7);
         EXPECT_FALSE(std::filesystem::exists(t.card_ / "DCIM/100KAMVI/UP.TXT"));
       }},
      {"result code on an erase: not done", {FaultKind::kResultCode, 0x43, 1, false, 9, 0},
       Request(0x43, FileRef("DCIM/100KAMVI", "NOTES.TXT")),
       [](FaultTest& t, const EngineOutput&) {
         // The injected code shows up in the status reply that follows the erase.
         EXPECT_EQ(Exchange(*t.conn_, kStatus).result, 9);
         EXPECT_TRUE(std::filesystem::exists(t.card_ / "DCIM/100KAMVI/NOTES.TXT"));
       }},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new engine starts with an empty plan, so a fault or a count from one row can't reach the
    // next.
    SetUp();
    int id = engine_->Faults().Add(c.fault);
    EngineOutput out = Feed(c.request);
    c.check(*this, out);
    EXPECT_EQ(engine_->Faults().Fired(id), 1u);
  }
}

// Both faults let the first 0x42 pass. The one-off hits read 2 alone, the persistent one reads 2,
// 3 and 4, and on read 2 they act together: code 5 and 40 ms.
TEST_F(FaultTest, CountdownFilterAndPersistence) {
  auto& plan = engine_->Faults();
  int oneOff = plan.Add({FaultKind::kResultCode, 0x42, 2, false, 5, 0});
  int persistent = plan.Add({FaultKind::kDelay, 0x42, 2, true, 40, 0});
  std::vector<int16_t> results;
  std::vector<uint32_t> delays;
  for (int i = 0; i < 4; ++i) {
    Exchange(*conn_, kStatus);  // other commands do not count down
    EngineOutput out = Feed(ReadNotes());
    results.push_back(ParseReplies(Flatten(out)).at(0).result);
    delays.push_back(out.pieces.at(0).delayMs);
  }
  EXPECT_EQ(results, (std::vector<int16_t>{0, 5, 0, 0}));
  EXPECT_EQ(delays, (std::vector<uint32_t>{0, 40, 40, 40}));
  EXPECT_EQ(plan.Fired(oneOff), 1u);
  EXPECT_EQ(plan.Fired(persistent), 3u);
  EXPECT_EQ(plan.FiredOfKind(FaultKind::kDelay), 3u);
  plan.Clear();
  EXPECT_EQ(ParseReplies(Flatten(Feed(ReadNotes()))).at(0).result, 0);
}

// The 40 bytes are counted across replies, so nth=1 only starts the budget; the link closes once
// it is used up, 28 + 12 = 40.
TEST_F(FaultTest, DropBudgetSpansReplies) {
  engine_->Faults().Add({FaultKind::kDropAfter, 0x03, 1, false, 40, 0});
  EngineOutput first = Feed(kStatus);  // 28 bytes sent, 12 left
  EXPECT_EQ(Flatten(first).size(), 28u);
  EXPECT_FALSE(first.close);
  EngineOutput second = Feed(kStatus);
  EXPECT_EQ(Flatten(second).size(), 12u);
  EXPECT_TRUE(second.close);
}

TEST(FaultSyntax, ParsesTheCompactForm) {
  struct Case {
    const char* text;
    bool ok;
    FaultKind kind;
    int command;
    uint32_t nth;
    bool persistent;
    uint32_t param;
    uint32_t delayMs;
  } cases[] = {
      {"result:cmd=0x42,nth=2,code=5", true, FaultKind::kResultCode, 0x42, 2, false, 5, 0},
      {"result:code=-1", true, FaultKind::kResultCode, -1, 1, false, 0xFFFF, 0},
      {"pieces:size=3,ms=20,every", true, FaultKind::kReplyPieces, -1, 1, true, 3, 20},
      {"delay:ms=100,cmd=any", true, FaultKind::kDelay, -1, 1, false, 100, 0},
      {"drop:after=0", true, FaultKind::kDropAfter, -1, 1, false, 0, 0},
      {"silence:cmd=3", true, FaultKind::kSilence, 3, 1, false, 0, 0},
      {"short:less=100,nth=3", true, FaultKind::kShortBlock, -1, 3, false, 100, 0},
      {"refuse:code=0x2013", true, FaultKind::kRefuseWrite, -1, 1, false, 0x2013, 0},
      {"stall:cmd=0x47,ms=2000", true, FaultKind::kStallRead, 0x47, 1, false, 2000, 0},
      {"explode", false, {}, 0, 0, false, 0, 0},
      {"result", false, {}, 0, 0, false, 0, 0},               // code missing
      {"result:code=70000", false, {}, 0, 0, false, 0, 0},    // not 16 bits
      {"pieces:size=0", false, {}, 0, 0, false, 0, 0},
      {"delay:ms=5,size=3", false, {}, 0, 0, false, 0, 0},    // key of another kind
      {"result:code=5,nth=0", false, {}, 0, 0, false, 0, 0},
      {"drop:after=x", false, {}, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    std::optional<Fault> f = kamvio::camera::ParseFault(c.text, &error);
    ASSERT_EQ(f.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->command, c.command);
    EXPECT_EQ(f->nth, c.nth);
    EXPECT_EQ(f->persistent, c.persistent);
    EXPECT_EQ(f->param, c.param);
    EXPECT_EQ(f->delayMs, c.delayMs);
  }
}

}  // namespace
