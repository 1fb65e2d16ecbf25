// SPDX-License-Identifier: MIT
// The Windows host on real Win32 objects, in one process: the device channel
// on a named pipe (bounded reads, purge failing as pipes do), the named lock
// and section, and the session exports with their exact trace lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QxKamvio.h"
#include "host/host.h"
#include "session/session.h"
#include "tests/windows/pipe_peer.h"
#include "tests/windows/trace_capture.h"

using namespace kamvio;
using namespace kamvio::testing;

namespace {

const host::HostOps& H() { return host::NativeHost(); }

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // literals.
  ScopedEnv(const char* name, const char* value) : name_(name) { SetEnvironmentVariableA(name, value); }
  // Passing nullptr deletes the variable; a value it had before the test is not put back.
  ~ScopedEnv() { SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

// True when another thread can take the named mutex right now.
bool MutexFreeForOthers(const char* name) {
  bool free = false;
  // The probe needs its own thread because a Win32 mutex is recursive: a wait on the thread that
  // owns it would succeed and show nothing.
  std::thread other([&] {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (m == nullptr) return;
    const DWORD r = WaitForSingleObject(m, 0);
    // The zero timeout makes the wait a poll. An abandoned mutex is also granted to the waiter, so
    // that result counts as free and needs the same release.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      free = true;
      ReleaseMutex(m);
    }
    CloseHandle(m);
  });
  other.join();
  return free;
}

std::string UniqueObjectName(const char* what) {
  return std::string("QxKamvioTest") + what + std::to_string(GetCurrentProcessId());
}

// The GetStatus request and a reply with a 4-byte payload.
const Bytes kGetStatus = {0, 0, 0, 8, 1, 0, 0, 0, 0, 3, 0, 0};
// The first four bytes count what follows them: 12 here makes 4 + 12 = 16 bytes, a 12-byte header
// and four of payload. The request's 8 makes 12 bytes, a header alone.
const Bytes kStatusReply = {0, 0, 0, 12, 1, 0, 0, 0, 0, 3, 0, 0, 'o', 'k', '!', '!'};

}  // namespace

// --- device channel ------------------------------------------------------------

TEST(Win32Device, PipeReadsDeliverWhatIsWaitingAndWritesArriveWhole) {
  PipePeer peer(UniquePipeName("device"));
  ASSERT_TRUE(peer.ok());
  // The pipe instance exists from the peer's constructor on, so the client can open it first.
  // Accept then finds it connected already and returns at once, which lets a single thread play
  // both ends.
  host::Device* device = H().openDevice(peer.name().c_str());
  ASSERT_NE(device, nullptr) << H().lastError();
  ASSERT_TRUE(peer.Accept());

  const Bytes request(700, 0x5A);
  // The 700 bytes fit in the pipe's 65536-byte buffer, so this write can finish although nobody
  // reads until the next step on the same thread.
  ASSERT_TRUE(H().write(device, request.data(), static_cast<uint32_t>(request.size())));
  Bytes arrived(700);
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(peer.handle(), arrived.data(), 700, &got, nullptr));
  EXPECT_EQ(got, 700u);
  EXPECT_EQ(arrived, request);

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(peer.handle(), "abcde", 5, &written, nullptr));
  char area[16] = {};
  // A start value that no read here can give shows that the count was really stored.
  uint32_t n = 99;
  // Fewer bytes waiting than asked: the read returns them, it does not wait.
  ASSERT_TRUE(H().read(device, area, 12, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(area, 5), "abcde");
  H().closeDevice(device);
}

TEST(Win32Device, ReadOfASilentPipeEndsAtTheBound) {
  ScopedEnv bound("KAMVIO_READ_TIMEOUT_MS", "200");
  PipePeer peer(UniquePipeName("silent"));
  ASSERT_TRUE(peer.ok());
  host::Device* device = H().openDevice(peer.name().c_str());
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(peer.Accept());
  char area[12];
  // The 99 must become 0: a read that times out still has to store its count.
  uint32_t n = 99;
  EXPECT_FALSE(H().read(device, area, sizeof area, &n));
  EXPECT_EQ(H().lastError(), static_cast<uint32_t>(ERROR_TIMEOUT));
  EXPECT_EQ(n, 0u);

  // A camera that hangs up fails the read at once.
  peer.Hangup();
  // The bound of 200 ms still applies here, so a code other than ERROR_TIMEOUT is what tells the
  // broken connection from a silent one.
  EXPECT_FALSE(H().read(device, area, sizeof area, &n));
  EXPECT_NE(H().lastError(), static_cast<uint32_t>(ERROR_TIMEOUT));
  EXPECT_FALSE(H().write(device, "x", 1));
  H().closeDevice(device);
}

TEST(Win32Device, PipeCannotBePurgedButFlushes) {
  PipePeer peer(UniquePipeName("purge"));
  ASSERT_TRUE(peer.ok());
  host::Device* device = H().openDevice(peer.name().c_str());
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(peer.Accept());
  // Nothing has been written yet, so the flush has no unread bytes to wait for.
  EXPECT_TRUE(H().flush(device));
  EXPECT_EQ(H().purge(device), 0);
  EXPECT_EQ(H().lastError(), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  H().closeDevice(device);
}

TEST(Win32Device, WithoutADeviceEveryCallFailsWithInvalidHandle) {
  const uint32_t invalid = host::NativeErrorCodes().invalidHandle;
  EXPECT_EQ(invalid, 6u);
  char area[4];
  uint32_t n = 7;
  // The code is cleared before each call, so the 6 read afterwards must come from that call and
  // not from the one before it.
  SetLastError(0);
  EXPECT_FALSE(H().flush(nullptr));
  EXPECT_EQ(H().lastError(), invalid);
  SetLastError(0);
  EXPECT_EQ(H().purge(nullptr), 0);
  EXPECT_EQ(H().lastError(), invalid);
  SetLastError(0);
  EXPECT_FALSE(H().write(nullptr, "x", 1));
  EXPECT_EQ(H().lastError(), invalid);
  SetLastError(0);
  EXPECT_FALSE(H().read(nullptr, area, sizeof area, &n));
  EXPECT_EQ(H().lastError(), invalid);
  EXPECT_EQ(n, 0u);
}

TEST(Win32Device, OpeningAMissingDeviceLeavesTheHostCode) {
  // No server has created this pipe name, so the open fails with the system's own code 2, which
  // must still be readable after openDevice has returned.
  EXPECT_EQ(H().openDevice("\\\\.\\pipe\\kamvio-nobody-listens"), nullptr);
  EXPECT_EQ(H().lastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

// --- named section ---------------------------------------------------------------

TEST(Win32Section, CreationIsJudgedByTheErrorCodeAndTheSectionVanishesWithItsHolders) {
  const std::string name = UniqueObjectName("Section");
  // The name contains the process id and nothing has created it yet, so opening must fail and
  // leave a nonzero code.
  EXPECT_EQ(H().openSection(name.c_str()), nullptr);
  const uint32_t absent = H().lastError();
  EXPECT_NE(absent, 0u);

  SetLastError(ERROR_INVALID_PARAMETER);  // stale code from an earlier call
  // Creating a name that exists also returns a usable section, so only the code tells the two
  // cases apart: 0 for a new one, 183 for one already there. A stale code left standing here would
  // make a new section look like an old one.
  host::Section* first = H().createSection(name.c_str(), 260, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(H().lastError(), 0u);
  auto* view = static_cast<uint8_t*>(H().mapSection(first, 260));
  ASSERT_NE(view, nullptr);
  // A new section must start zeroed, so a reader that maps it before anything is written finds an
  // empty string.
  for (int i = 0; i < 260; ++i) ASSERT_EQ(view[i], 0) << "byte " << i;

  host::Section* again = H().createSection(name.c_str(), 260, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(H().lastError(), host::NativeErrorCodes().alreadyExists);
  EXPECT_EQ(host::NativeErrorCodes().alreadyExists, 183u);
  H().closeSection(again);

  host::Section* opened = H().openSection(name.c_str());
  ASSERT_NE(opened, nullptr);
  auto* other = static_cast<char*>(H().mapSection(opened, 260));
  ASSERT_NE(other, nullptr);
  // The count of 13 is the 12 characters of the path plus its NUL. The bytes are written through
  // one view and read through the other, which shows that both handles name the same memory.
  std::memcpy(view, "\\\\.\\pipe\\cam", 13);
  EXPECT_STREQ(other, "\\\\.\\pipe\\cam");

  EXPECT_NE(H().sectionValue(first), 0u);

  // A mapped view holds a reference to its section, so both views are unmapped and both handles
  // closed before the name is expected to be gone.
  UnmapViewOfFile(view);
  UnmapViewOfFile(other);
  H().closeSection(first);
  H().closeSection(opened);
  EXPECT_EQ(H().openSection(name.c_str()), nullptr);
}

// --- named lock ---------------------------------------------------------------------

TEST(Win32Lock, RecursiveForItsThreadAndTakenOverWhenItsHolderEnds) {
  const std::string name = UniqueObjectName("Lock");
  EXPECT_EQ(H().openLock(name.c_str()), nullptr);
  host::Lock* lock = H().createLock(name.c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(H().openLock(name.c_str()), nullptr);

  // Ownership is counted: two waits need two releases. After the first release the count is still
  // 1 and other threads stay locked out; the second frees the mutex, and a third fails because
  // this thread no longer owns it.
  H().waitLock(lock);
  H().waitLock(lock);
  EXPECT_TRUE(H().releaseLock(lock));
  EXPECT_FALSE(MutexFreeForOthers(name.c_str()));
  EXPECT_TRUE(H().releaseLock(lock));
  EXPECT_TRUE(MutexFreeForOthers(name.c_str()));
  EXPECT_FALSE(H().releaseLock(lock));  // not ours any more

  // A holder thread that ends without releasing: the next wait owns it.
  std::thread holder([&] { H().waitLock(lock); });
  // The join makes sure that the holder has ended, which is what turns its mutex into an abandoned
  // one.
  holder.join();
  // This wait must take the abandoned mutex as its own and not treat it as an error; the probe
  // below then finds it held, and one release frees it.
  H().waitLock(lock);
  EXPECT_FALSE(MutexFreeForOthers(name.c_str()));
  EXPECT_TRUE(H().releaseLock(lock));
  EXPECT_TRUE(MutexFreeForOthers(name.c_str()));
}

// --- trace line -----------------------------------------------------------------------

TEST(Win32Trace, DebugOutputCarriesTheLineExactly) {
  TraceCapture capture;
  // The text is longer than a trace line may be: of the 300 characters 257 are kept and CR LF is
  // added, 259 in all. The empty message below still gives a line of CR LF alone.
  const std::string text(300, 'q');
  SetLastError(ERROR_ALREADY_EXISTS);
  TraceMessage(text.c_str());
  EXPECT_EQ(H().lastError(), 183u);  // a trace between a call and its code
  TraceMessage("");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{std::string(257, 'q') + "\r\n", "\r\n"}));
}

// --- the session exports on real objects ------------------------------------------------

TEST(Win32Session, ExportsOnANamedPipeTraceExactly) {
  TraceCapture capture;
  // The session's state is shared by the whole process, and the mapping lines expected below
  // appear only when the section is first set up. An earlier open would change the trace.
  ASSERT_EQ(Session().sectionHandle, nullptr) << "no other test may open the session";

  // With no device open the flush gives 6, ERROR_INVALID_HANDLE, and traces nothing, so the list
  // below holds one line for two calls.
  EXPECT_EQ(KamvioFlushBuffers(), 6);
  EXPECT_EQ(KamvioIsKamvioConnected(), 0);
  // The comparison is exact, spelling included, so these strings can change only together with the
  // library's own text.
  EXPECT_EQ(capture.Take(), (std::vector<std::string>{"KamvioIsKamvioConnected--driverHanedle is NULL\r\n"}));

  {
    PipePeer peer(UniquePipeName("session"));
    ASSERT_TRUE(peer.ok());
    std::string path = peer.name();
    ASSERT_EQ(KamvioInitialize(path.c_str()), 1);
    ASSERT_TRUE(peer.Accept());
    ASSERT_NE(Session().sectionHandle, nullptr);
    char created[64];
    // The handle's value differs from run to run, so the expected line is built from the session's
    // own section.
    std::snprintf(created, sizeof created, "Created file handle: %x\r\n",
                  static_cast<unsigned>(H().sectionValue(Session().sectionHandle)));
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{
                                  "Attempting to open a file mapping\r\n",
                                  "could not find the file to map error: 2 \n making new file\r\n",
                                  created,
                                  "KamvioInitialize::Initalizing The handle\r\n",
                                  path + "\r\n",
                                  "KamvioInitialize::Initalizing Camera Opened Sucessfully\r\n",
                              }));
    EXPECT_STREQ(Session().sharedPath, path.c_str());
    EXPECT_TRUE(MutexFreeForOthers(kLockName));

    // Serving starts only after Accept: on a pipe without a client the thread's first read would
    // fail and end its loop.
    peer.Serve([](const Bytes&) { return kStatusReply; });
    // The purge fails on a pipe; the exchange goes on regardless.
    EXPECT_NE(KamvioIsKamvioConnected(), 0);
    EXPECT_NE(KamvioIsKamvioConnected(), 0);
    EXPECT_EQ(KamvioFlushBuffers(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(MutexFreeForOthers(kLockName));
    EXPECT_EQ(capture.Take(),
              (std::vector<std::string>{"KamvioIsKamvioConnected\r\n", "KamvioIsKamvioConnected\r\n"}));

    // KamvioExit has to come before Join: closing the client's end is what makes the serving
    // thread's read fail and its loop stop. The other way round, Join would wait forever.
    KamvioExit();
    peer.Join();
    // Two requests arrived for the two status calls; KamvioFlushBuffers sent none.
    EXPECT_EQ(peer.requests, (std::vector<Bytes>{kGetStatus, kGetStatus}));
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{"KamvioExit::Closing Handle\r\n"}));
    EXPECT_EQ(KamvioFlushBuffers(), 6);
  }

  {
    // A silent camera: the exchange fails at the read bound and frees the lock.
    ScopedEnv bound("KAMVIO_READ_TIMEOUT_MS", "300");
    PipePeer peer(UniquePipeName("silent-session"));
    ASSERT_TRUE(peer.ok());
    // Serve is not called for this peer, so the open succeeds but no request is read or answered.
    ASSERT_EQ(KamvioInitialize(peer.name().c_str()), 1);
    ASSERT_TRUE(peer.Accept());
    // The file mapping lines are missing this time because the section set up in the first block
    // is still in use.
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{
                                  "KamvioInitialize::Initalizing The handle\r\n",
                                  peer.name() + "\r\n",
                                  "KamvioInitialize::Initalizing Camera Opened Sucessfully\r\n",
                              }));
    // The device is open, so the call goes on to a real exchange and returns 0 only when the 300
    // ms have passed. Its trace line is therefore the plain one, not the one about a NULL handle.
    EXPECT_EQ(KamvioIsKamvioConnected(), 0);
    EXPECT_TRUE(MutexFreeForOthers(kLockName));
    // The silent camera never read the request either: closing must not
    // wait for it to.
    KamvioExit();
    // The second call finds the handle already cleared and only traces that.
    KamvioExit();
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{
                                  "KamvioIsKamvioConnected\r\n",
                                  "KamvioExit::Closing Handle\r\n",
                                  "KamvioExit::Attempt to close Handle but the handle is NULL\r\n",
                              }));
  }

  // A path that does not open: failure, traced, and the lock is free.
  std::string missing = UniquePipeName("missing");
  // UniquePipeName makes just a string, and no PipePeer creates the pipe behind it.
  EXPECT_EQ(KamvioInitialize(missing.c_str()), 0);
  EXPECT_EQ(capture.Take(), (std::vector<std::string>{
                                "KamvioInitialize::Initalizing The handle\r\n",
                                missing + "\r\n",
                                "Unable to get handle to usbscan driver\r\n",
                                "KamvioInitialize::Initalizing ERROR Could not open camera\r\n",
                            }));
  EXPECT_TRUE(MutexFreeForOthers(kLockName));
}
