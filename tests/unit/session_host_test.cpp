// SPDX-License-Identifier: MIT
// The session exports (KamvioInitialize, KamvioExit, KamvioFlushBuffers,
// KamvioIsKamvioConnected, KamvioGetLastError) against a scripted host: the
// exact trace lines in order, what is opened, stored and closed, and that the
// camera lock is always given back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "session/trace_lines.h"
#include "tests/support/scripted_device.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

// A bare header: length 8 for the bytes after the length field, and command 3 in the tenth byte.
const Bytes kGetStatusRequest = {0, 0, 0, 8, 1, 0, 0, 0, 0, 3, 0, 0};

// Trace lines, as the operations word them.
const std::string kAttempting = kamvio::trace_line::kOpeningSection;
const std::string kFound = kamvio::trace_line::kSectionFound;
// Written out in full because the code is formatted into the middle of the line. The 2 is ENOENT,
// so this text fits just the cases whose openSectionError is ENOENT.
const std::string kNotFound2 = "could not find the file to map error: 2 \n making new file";
const std::string kCreated = "Created file handle: 2a";  // the scripted section's value
const std::string kInitalizing = kamvio::trace_line::kInitializing;
const std::string kAlready = kamvio::trace_line::kAlreadyInitialized;
const std::string kOpened = kamvio::trace_line::kOpened;
const std::string kNoDriver = kamvio::trace_line::kNoDriver;
const std::string kCouldNotOpen = kamvio::trace_line::kCouldNotOpen;
const std::string kClosing = kamvio::trace_line::kClosing;
const std::string kExitNull = kamvio::trace_line::kExitWithoutHandle;
const std::string kConnected = kamvio::trace_line::kConnected;
const std::string kConnectedNull = kamvio::trace_line::kConnectedWithoutHandle;

// 259 characters still fit the section with their NUL; 260 do not.
const std::string kPath259 = "/dev/" + std::string(254, 'p');
// Five characters of "/dev/" plus 255 make 260, one more than the section takes. Both long paths
// are traced cut to their first 257 characters, so a trace of one with its line ending is 259
// long. The device is still opened with the whole path.
const std::string kPath260 = "/dev/" + std::string(255, 'q');

// Joins the lines expected from successive calls, in order, so a script with several steps can
// state them call by call.
std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The lines of a first KamvioInitialize that creates the section and opens path.
std::vector<std::string> FirstOpen(const std::string& pathLine) {
  // Six lines, with the path as its own argument because the traced text can be shorter than the
  // path that is opened and stored. It assumes that opening the section failed with ENOENT and
  // that a creation succeeded.
  return {kAttempting, kNotFound2, kCreated, kInitalizing, pathLine, kOpened};
}

// The session is process-wide: every test starts from a zeroed one, and the
// handles a test's host made are given back to that same host.
void ZeroSession() {
  // Clears the fields without closing anything, so handles still in use must be closed first, as
  // CloseAndZeroSession does.
  CameraSession& s = Session();
  // A handle left over from another test would make KamvioInitialize keep that device and trace
  // that it is already initialized, instead of opening the path it was given.
  s.deviceHandle = nullptr;
  s.lockHandle = nullptr;
  s.sectionHandle = nullptr;
  s.sharedPath = nullptr;
  // KamvioExit does not reset this value, so without this line a recorded code would show up in
  // the next test.
  s.lastError = 0;
}

void CloseAndZeroSession() {
  CameraSession& s = Session();
  // Fetched at the time of the call, so this has to run while the scripted host that made the
  // handles is still in place.
  const host::HostOps& h = host::Host();
  // Either handle may be null here: KamvioExit clears the device, and several scripts never attach
  // a section.
  if (s.deviceHandle != nullptr) h.closeDevice(s.deviceHandle);
  if (s.sectionHandle != nullptr) h.closeSection(s.sectionHandle);
  ZeroSession();
}

// The host is a member, so it is built before SetUp and outlives TearDown, which needs it to take
// back the device and section handles.
class SessionExports : public ::testing::Test {
 protected:
  void SetUp() override { ZeroSession(); }
  void TearDown() override { CloseAndZeroSession(); }

  // Returns the traces without their line endings, so the expected lists can hold bare text. Each
  // trace is first checked to end in CR LF, which means a missing ending is reported along with
  // the text that lacks it.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& t : host.traces) {
      EXPECT_GE(t.size(), 2u);
      EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << t;
      out.push_back(t.substr(0, t.size() - 2));
    }
    return out;
  }
  // Puts a device handle straight into the session without calling KamvioInitialize. No trace,
  // lock wait or section results from it, so the counts a test checks afterwards belong to the
  // call under test alone.
  void OpenScriptedDevice() { Session().deviceHandle = host.Device(); }

  ScriptedHost host;
};

// --- KamvioInitialize / KamvioExit / KamvioIsKamvioConnected as scripts ----

struct Step {
  // The null and the empty path need separate handling: kInitNull asks for the stored path, while
  // kInit with "" hands over an empty path, which is tried as it stands and fails to open.
  enum Op { kInit, kInitNull, kExit, kConnected } op;
  std::string path;  // kInit only
  int expect;        // result of kInit, kInitNull, kConnected
};

struct ScriptCase {
  const char* name;
  std::optional<std::string> liveSection;  // a section held elsewhere, with this path
  // One code per creation attempt, used up in order, with 0 for success; when the list runs out,
  // creations succeed. With {5, 183} both attempts of the first call fail, and a second call
  // starts over and succeeds at its first attempt, giving the flags true, false, true.
  std::vector<uint32_t> createErrors;
  bool mapFails;
  // The code left behind when no section can be opened. It appears in the trace, so EACCES there
  // reads "error: 13". It plays no part when liveSection is set.
  uint32_t openSectionError;
  std::vector<Step> steps;
  std::vector<std::string> lines;
  // The text in the section after the last step. KamvioExit closes the device but leaves the
  // section attached, so a path is still expected here after an exit, and a later null call can
  // open it again.
  std::optional<std::string> stored;  // nullopt: no section attached
  // Attempts, not successes: a path that fails to open is listed as well. A second
  // KamvioInitialize with a device already open adds nothing here, although it does store its
  // path.
  std::vector<std::string> opens;
  std::vector<bool> creates;          // inheritable flag of each creation attempt
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ScriptCase& row, std::ostream* os) { *os << row.name; }

class SessionScript : public SessionExports, public ::testing::WithParamInterface<ScriptCase> {};

// The steps share one session and one host, so what a step leaves behind is the next one's
// starting point. Results and the lock are checked step by step; traces, opens and creations are
// compared once, over the whole script.
TEST_P(SessionScript, TracesOpensAndStoresExactly) {
  const ScriptCase& c = GetParam();
  if (c.liveSection) {
    host.sectionLive = true;
    // The section has to hold its path before the first step, because KamvioInitialize reads or
    // replaces it during the call.
    std::strcpy(host.sectionBytes, c.liveSection->c_str());
  }
  host.createSectionErrors = c.createErrors;
  host.mapFails = c.mapFails;
  host.openSectionError = c.openSectionError;
  // Opening this path fails, yet it is still stored: the path goes into the section before the
  // device is tried, and the failure does not undo it.
  host.missingDevices = {"/dev/missing"};

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    switch (s.op) {
      case Step::kInit:
        EXPECT_EQ(KamvioInitialize(s.path.c_str()), s.expect) << "step " << i;
        break;
      case Step::kInitNull:
        EXPECT_EQ(KamvioInitialize(nullptr), s.expect) << "step " << i;
        break;
      case Step::kExit:
        KamvioExit();
        break;
      case Step::kConnected:
        EXPECT_EQ(KamvioIsKamvioConnected(), s.expect) << "step " << i;
        break;
    }
    // Checked after each step, so a lock that is not given back is pinned to the call that kept
    // it.
    EXPECT_EQ(host.lockDepth, 0) << "lock still held after step " << i;
  }
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_EQ(host.deviceOpens, c.opens);
  EXPECT_EQ(host.sectionCreates, c.creates);
  EXPECT_EQ(host.unlockedDeviceChanges, 0);
  // Opening and closing send no request, and the scripts ask whether the camera is connected just
  // while no device is open.
  EXPECT_TRUE(host.writes.empty());
  if (c.stored) {
    ASSERT_NE(Session().sectionHandle, nullptr);
    // Compares addresses, not text: the session must point into the mapped section itself, since a
    // private copy would not be seen by others sharing it. The next line compares the text.
    ASSERT_EQ(Session().sharedPath, host.sectionBytes);
    EXPECT_EQ(std::string(host.sectionBytes), *c.stored);
  } else {
    // A failed call must leave neither half behind. If one were set, a later call could take the
    // section for attached and skip creating it.
    EXPECT_EQ(Session().sectionHandle, nullptr);
    EXPECT_EQ(Session().sharedPath, nullptr);
  }
  // A section that was taken and then given up is closed again.
  if (c.mapFails) {
    // The count is taken before TearDown, so the one close comes from KamvioInitialize itself.
    EXPECT_EQ(host.sectionCloses, 1);
  }
}

const std::vector<bool> kOneCreate = {true};
// The first attempt asks for an inheritable handle. If that fails, one more is made without, and
// its error is the one traced when both fail: 183 in the {5, 183} cases, not 5.
const std::vector<bool> kTwoCreates = {true, false};
const std::vector<uint32_t> kNoErrors = {};

// A call that finds the section already attached skips the lines about opening or creating it. In
// BadPathThenGoodPath the second call therefore begins at kInitalizing, and in
// SecondCallKeepsTheDeviceButStoresItsPath it traces just two lines while the stored path changes
// to the new one. A null path with no section to read gives up after the first line and creates
// nothing, because there is no path to store.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionScript,
    ::testing::Values(
        ScriptCase{"FirstCallCreatesTheSectionAndOpens", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}}, FirstOpen("/dev/cam0"), "/dev/cam0", {"/dev/cam0"},
                   kOneCreate},
        ScriptCase{"TracesTheCodeTheOpenLeft", {}, kNoErrors, false, EACCES, {{Step::kInit, "/dev/cam0", 1}},
                   {kAttempting, "could not find the file to map error: 13 \n making new file", kCreated,
                    kInitalizing, "/dev/cam0", kOpened},
                   "/dev/cam0", {"/dev/cam0"}, kOneCreate},
        ScriptCase{"SecondCreationWithoutAttributes", {}, {5, 0}, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}}, FirstOpen("/dev/cam0"), "/dev/cam0", {"/dev/cam0"},
                   kTwoCreates},
        ScriptCase{"BothCreationsFail", {}, {5, 183}, false, ENOENT, {{Step::kInit, "/dev/cam0", 0}},
                   {kAttempting, kNotFound2, "ERROR creating file: 183"}, std::nullopt, {}, kTwoCreates},
        ScriptCase{"FailedCreationStartsOverNextTime", {}, {5, 183}, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 0}, {Step::kInit, "/dev/cam0", 1}},
                   Cat({{kAttempting, kNotFound2, "ERROR creating file: 183"}, FirstOpen("/dev/cam0")}),
                   "/dev/cam0", {"/dev/cam0"}, {true, false, true}},
        ScriptCase{"MapFailureGivesUpTheSection", {}, kNoErrors, true, ENOENT, {{Step::kInit, "/dev/cam0", 0}},
                   {kAttempting, kNotFound2, kCreated}, std::nullopt, {}, kOneCreate},
        ScriptCase{"DeviceDoesNotOpen", {}, kNoErrors, false, ENOENT, {{Step::kInit, "/dev/missing", 0}},
                   {kAttempting, kNotFound2, kCreated, kInitalizing, "/dev/missing", kNoDriver, kCouldNotOpen},
                   "/dev/missing", {"/dev/missing"}, kOneCreate},
        ScriptCase{"NullOpensTheStoredPath", "/dev/stored", kNoErrors, false, ENOENT, {{Step::kInitNull, "", 1}},
                   {kAttempting, kFound, kInitalizing, "/dev/stored", kOpened}, "/dev/stored", {"/dev/stored"},
                   {}},
        ScriptCase{"NullWithoutAnySection", {}, kNoErrors, false, ENOENT, {{Step::kInitNull, "", 0}},
                   {kAttempting}, std::nullopt, {}, {}},
        ScriptCase{"GivenPathReplacesALongerStoredOne", "/dev/a-much-longer-stored-path", kNoErrors, false,
                   ENOENT, {{Step::kInit, "/dev/b", 1}}, {kAttempting, kFound, kInitalizing, "/dev/b", kOpened},
                   "/dev/b", {"/dev/b"}, {}},
        ScriptCase{"EmptyPathKeepsTheStoredOne", "/dev/stored", kNoErrors, false, ENOENT,
                   {{Step::kInit, "", 0}}, {kAttempting, kFound, kInitalizing, "", kNoDriver, kCouldNotOpen},
                   "/dev/stored", {""}, {}},
        ScriptCase{"SecondCallKeepsTheDeviceButStoresItsPath", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}, {Step::kInit, "/dev/cam1", 1}},
                   Cat({FirstOpen("/dev/cam0"), {kAlready, kOpened}}), "/dev/cam1", {"/dev/cam0"}, kOneCreate},
        ScriptCase{"BadPathThenGoodPath", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/missing", 0}, {Step::kInit, "/dev/cam0", 1}},
                   {kAttempting, kNotFound2, kCreated, kInitalizing, "/dev/missing", kNoDriver, kCouldNotOpen,
                    kInitalizing, "/dev/cam0", kOpened},
                   "/dev/cam0", {"/dev/missing", "/dev/cam0"}, kOneCreate},
        ScriptCase{"ExitThenNullReopensTheStoredPath", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}, {Step::kExit, "", 0}, {Step::kInitNull, "", 1}},
                   Cat({FirstOpen("/dev/cam0"), {kClosing, kInitalizing, "/dev/cam0", kOpened}}), "/dev/cam0",
                   {"/dev/cam0", "/dev/cam0"}, kOneCreate},
        ScriptCase{"ExitTwice", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}, {Step::kExit, "", 0}, {Step::kExit, "", 0}},
                   Cat({FirstOpen("/dev/cam0"), {kClosing, kExitNull}}), "/dev/cam0", {"/dev/cam0"}, kOneCreate},
        ScriptCase{"ExitBeforeInitialize", {}, kNoErrors, false, ENOENT, {{Step::kExit, "", 0}}, {kExitNull},
                   std::nullopt, {}, {}},
        ScriptCase{"ConnectedBeforeInitialize", {}, kNoErrors, false, ENOENT, {{Step::kConnected, "", 0}},
                   {kConnectedNull}, std::nullopt, {}, {}},
        ScriptCase{"ConnectedAfterExit", {}, kNoErrors, false, ENOENT,
                   {{Step::kInit, "/dev/cam0", 1}, {Step::kExit, "", 0}, {Step::kConnected, "", 0}},
                   Cat({FirstOpen("/dev/cam0"), {kClosing, kConnectedNull}}), "/dev/cam0", {"/dev/cam0"},
                   kOneCreate},
        ScriptCase{"Path259IsStored", {}, kNoErrors, false, ENOENT, {{Step::kInit, kPath259, 1}},
                   FirstOpen(kPath259.substr(0, 257)), kPath259, {kPath259}, kOneCreate},
        ScriptCase{"Path260IsOpenedButNotStored", {}, kNoErrors, false, ENOENT, {{Step::kInit, kPath260, 1}},
                   FirstOpen(kPath260.substr(0, 257)), "", {kPath260}, kOneCreate},
        ScriptCase{"Path260LeavesTheStoredPath", "/dev/stored", kNoErrors, false, ENOENT,
                   {{Step::kInit, kPath260, 1}}, {kAttempting, kFound, kInitalizing, kPath260.substr(0, 257), kOpened},
                   "/dev/stored", {kPath260}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionExports, InitializeTracesSuccessOnlyAfterReleasingTheLock) {
  ASSERT_EQ(KamvioInitialize("/dev/cam0"), 1);
  // Every line but the last is written under the lock.
  EXPECT_EQ(host.traceLockDepths, (std::vector<int>{1, 1, 1, 1, 1, 0}));
  // One wait and one release cover the whole call, so the section and the device are set up
  // without giving the lock away in between.
  EXPECT_EQ(host.lockWaits, 1);
  EXPECT_EQ(host.lockReleases, 1);
}

TEST_F(SessionExports, ExitFlushesTwiceAndClosesUnderTheLock) {
  ASSERT_EQ(KamvioInitialize("/dev/cam0"), 1);
  // KamvioInitialize takes the lock as well and may have flushed and purged already, so the counts
  // are compared with their values from before the exit.
  const int flushes = host.flushes, purges = host.purges;
  KamvioExit();
  // The lock's own flush and purge, then one more of each.
  EXPECT_EQ(host.flushes - flushes, 2);
  EXPECT_EQ(host.purges - purges, 2);
  EXPECT_EQ(host.deviceCloses, 1);
  EXPECT_EQ(host.unlockedDeviceChanges, 0);
  EXPECT_EQ(host.lockDepth, 0);
  // The cleared handle is what makes a second KamvioExit trace that there is no handle instead of
  // closing the same device twice.
  EXPECT_EQ(Session().deviceHandle, nullptr);
  EXPECT_EQ(host.traceLockDepths.back(), 0);  // "Closing Handle" comes before the lock
}

TEST_F(SessionExports, ConnectedBeforeInitializeNeverTouchesTheLock) {
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_EQ(host.lockWaits, 0);
  // SetUp cleared this field, so a null here shows that the call did not even create the lock.
  EXPECT_EQ(Session().lockHandle, nullptr);
}

// --- KamvioIsKamvioConnected with a device --------------------------------

struct ConnectedCase {
  const char* name;
  // The pieces the device hands out for the request, in order. An empty list means that no answer
  // comes.
  std::vector<Piece> reply;
  int expect;
  // The reply code is read as a signed 16-bit value, so 0xFFFF is expected as -1.
  int expectLastError;
};

void PrintTo(const ConnectedCase& row, std::ostream* os) { *os << row.name; }

class Connected : public SessionExports, public ::testing::WithParamInterface<ConnectedCase> {};

// A payload of the given size. Its content is not compared in these tests; the length is what sets
// the cases apart.
Bytes Filled(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

// The result depends on whether a payload arrives, not on the reply code, and the probe must be a
// single request under a single lock wait.
TEST_P(Connected, ProbesWithOneGetStatus) {
  const ConnectedCase& c = GetParam();
  OpenScriptedDevice();
  // Ties the reply to the exact request bytes; a different request would be noted in mismatches,
  // which is checked below.
  host.Add(kGetStatusRequest, c.reply);
  EXPECT_EQ(KamvioIsKamvioConnected(), c.expect);
  EXPECT_EQ(host.writes, std::vector<Bytes>{kGetStatusRequest});
  EXPECT_TRUE(host.mismatches.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{kConnected});
  EXPECT_EQ(host.lockWaits, 1);
  EXPECT_EQ(host.lockDepth, 0);
  EXPECT_EQ(KamvioGetLastError(), c.expectLastError);
}

// A reply of 3000 payload bytes counts as an answer although it exceeds the 256 kept. A bare
// header, whose length of 8 leaves no payload, counts as no connection even though its code is 0.
// The failures leave the last error at 0, so KamvioGetLastError alone does not tell them from
// success.
INSTANTIATE_TEST_SUITE_P(
    Table, Connected,
    ::testing::Values(ConnectedCase{"Answers", {Piece::Data(Reply(3, 0, Filled(16)))}, 1, 0},
                      ConnectedCase{"PayloadBeyond256IsDrained", {Piece::Data(Reply(3, 0, Filled(3000)))}, 1, 0},
                      ConnectedCase{"ResultCodeOnlyRecorded", {Piece::Data(Reply(3, 0xFFFF, Filled(4)))}, 1, -1},
                      ConnectedCase{"NoPayloadFails", {Piece::Data(ReplyHeader(8, 3, 0))}, 0, 0},
                      ConnectedCase{"NothingWithinTheReadBound", {}, 0, 0},
                      ConnectedCase{"FailedRead", {Piece::Fail()}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A non-zero code stays until another replaces it: the second reply carries 0 and does not clear
// the -1, and neither does KamvioExit. A caller therefore cannot read the value as the outcome of
// the latest call.
TEST_F(SessionExports, LastErrorSurvivesLaterCleanReplies) {
  OpenScriptedDevice();
  host.Add(kGetStatusRequest, {Piece::Data(Reply(3, 0xFFFF, Filled(4)))});
  host.Add(kGetStatusRequest, {Piece::Data(Reply(3, 0, Filled(4)))});
  EXPECT_EQ(KamvioIsKamvioConnected(), 1);
  EXPECT_EQ(KamvioIsKamvioConnected(), 1);
  EXPECT_EQ(KamvioGetLastError(), -1);
  KamvioExit();
  EXPECT_EQ(KamvioGetLastError(), -1);
}

// --- KamvioFlushBuffers ------------------------------------------------------

struct FlushCase {
  const char* name;
  bool device;
  bool purgeFails;
  // 1 when the purge succeeds, otherwise the error code the host left, so a failure here is not
  // reported as 0.
  int expect;
};

void PrintTo(const FlushCase& row, std::ostream* os) { *os << row.name; }

class FlushBuffers : public SessionExports, public ::testing::WithParamInterface<FlushCase> {};

// The flush and the purge are each tried once in all three cases. Even without a device the null
// handle goes to the host, whose refusal supplies the code that is returned.
TEST_P(FlushBuffers, ReturnsThePurgeOrTheHostCode) {
  const FlushCase& c = GetParam();
  if (c.device) OpenScriptedDevice();
  host.purgeFails = c.purgeFails;
  EXPECT_EQ(KamvioFlushBuffers(), c.expect);
  EXPECT_EQ(host.flushes, 1);
  EXPECT_EQ(host.purges, 1);
  EXPECT_EQ(host.lockWaits, 0);  // the export takes no lock
  EXPECT_TRUE(host.traces.empty());
}

// The scripted host leaves EBADF for a missing handle and EIO for its purge.
INSTANTIATE_TEST_SUITE_P(Table, FlushBuffers,
                         ::testing::Values(FlushCase{"Purged", true, false, 1},
                                           FlushCase{"PurgeFails", true, true, EIO},
                                           FlushCase{"NoDevice", false, false, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlushBuffersNative, NoDeviceGivesTheInvalidHandleCode) {
  // This test has no fixture and no scripted host, so it clears the session itself. It opens
  // nothing and has nothing to close afterwards.
  ZeroSession();
  EXPECT_EQ(KamvioFlushBuffers(), static_cast<int>(host::NativeErrorCodes().invalidHandle));
  // Keeps the comparison above from passing on a code of 0, which a caller could not recognise as
  // an error code.
  EXPECT_NE(KamvioFlushBuffers(), 0);
}

// --- no camera lock at all ---------------------------------------------------

TEST_F(SessionExports, WithoutTheLockNothingReachesTheCamera) {
  // Makes the lock impossible to obtain. The calls must then fail before they touch the section or
  // the device, since both are changed under that lock.
  host.lockUnavailable = true;
  EXPECT_EQ(KamvioInitialize("/dev/cam0"), 0);
  EXPECT_TRUE(host.deviceOpens.empty());
  EXPECT_TRUE(host.sectionCreates.empty());
  EXPECT_EQ(Session().deviceHandle, nullptr);

  OpenScriptedDevice();  // as if an earlier call had opened it
  // An answer is ready, so the 0 below can only come from the missing lock and not from a silent
  // camera.
  host.Add(kGetStatusRequest, {Piece::Data(Reply(3, 0, Filled(4)))});
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  EXPECT_TRUE(host.writes.empty());
  // With no lock to be had there is nothing to wait on, so neither call may have reached the wait.
  EXPECT_EQ(host.lockWaits, 0);
}

}  // namespace
