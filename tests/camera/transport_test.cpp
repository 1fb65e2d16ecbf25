// SPDX-License-Identifier: MIT
// The transports: TestCamera over a Unix socket, the in-process link, and
// the kamvio-camera program itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "camera/in_process.h"
#include "camera/test_camera.h"
#include "camera_test_support.h"

namespace fs = std::filesystem;
using namespace camtest;
using kamvio::camera::CameraOptions;
using kamvio::camera::FaultKind;

namespace {

// Runs the camera behind a Unix socket, an in-process link and a separate process, and checks that
// requests, replies, faults and shutdown get through. The socket tests share a connect helper,
// which returns -1 on failure, and a reader that gathers a wanted number of bytes. A status
// request is 12 bytes and its reply 28, 12 of header and 16 of payload, which explains the byte
// counts below. The program test must see the listening line before it connects.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated; a
  // longer path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until n bytes arrived, the peer closed, or 5 s passed.
Bytes ReadSome(int fd, size_t n) {
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop look at the deadline again; a timeout or an interrupted poll just
    // goes round.
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    // Asks for no more than is missing, so bytes beyond n stay in the socket for the next call.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

TEST(SocketTransport, TestCameraAnswersAndLogsRequests) {
  TempDir card;
  CameraOptions options;
  options.dir = card.Path();
  kamvio::camera::TestCamera camera(options);
  ASSERT_TRUE(fs::exists(camera.SocketPath()));

  int fd = Connect(camera.SocketPath());
  ASSERT_GE(fd, 0);
  const Bytes status = Request(0x03);
  // Sent in two pieces; the reply comes once the request is whole.
  ASSERT_EQ(::send(fd, status.data(), 5, MSG_NOSIGNAL), 5);
  // Gives the camera time to take in the first 5 bytes before the other 7 are sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(fd, status.data() + 5, 7, MSG_NOSIGNAL), 7);
  std::vector<Reply> replies = ParseReplies(ReadSome(fd, 28));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].command, 0x03);
  EXPECT_EQ(replies[0].payload.size(), 16u);
  // The log holds whole requests: two sends, one entry.
  EXPECT_EQ(camera.Requests(), std::vector<Bytes>{status});

  // A second client is served alongside the first.
  int fd2 = Connect(camera.SocketPath());
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(::send(fd2, status.data(), status.size(), MSG_NOSIGNAL), 12);
  EXPECT_EQ(ReadSome(fd2, 28).size(), 28u);
  EXPECT_EQ(camera.Requests().size(), 2u);
  camera.ClearRequests();
  EXPECT_TRUE(camera.Requests().empty());

  // A dropped link reads as end of stream.
  camera.Faults().Add({FaultKind::kDropAfter, 0x03, 1, false, 0, 0});
  ASSERT_EQ(::send(fd, status.data(), status.size(), MSG_NOSIGNAL), 12);
  EXPECT_TRUE(ReadSome(fd, 28).empty());

  const std::string path = camera.SocketPath();
  camera.Stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  ::close(fd);
  ::close(fd2);
}

TEST(InProcessTransport, ReadsHonourDelaysTimeoutsAndEndOfStream) {
  TempDir card;
  CameraOptions options;
  options.dir = card.Path();
  kamvio::camera::Engine engine(options);
  kamvio::camera::InProcessLink link(engine);
  const Bytes status = Request(0x03);
  uint8_t buf[64];
  size_t got = 0;

  EXPECT_FALSE(link.Read(buf, sizeof buf, &got, 10)) << "nothing asked, nothing to read";
  // The 300 ms delay outlasts the 20 ms read, which must fail without losing the reply: the next
  // reads get 5 and then 23 of its 28 bytes.
  engine.Faults().Add({FaultKind::kDelay, 0x03, 1, false, 300, 0});
  ASSERT_TRUE(link.Write(status.data(), status.size()));
  EXPECT_FALSE(link.Read(buf, sizeof buf, &got, 20)) << "the reply is not due yet";
  ASSERT_TRUE(link.Read(buf, 5, &got, 2000));
  EXPECT_EQ(got, 5u);  // never more than asked
  ASSERT_TRUE(link.Read(buf, sizeof buf, &got, 2000));
  EXPECT_EQ(got, 23u);

  engine.Faults().Add({FaultKind::kDropAfter, 0x03, 1, false, 4, 0});
  ASSERT_TRUE(link.Write(status.data(), status.size()));
  ASSERT_TRUE(link.Read(buf, sizeof buf, &got, 2000));
  EXPECT_EQ(got, 4u);
  // True with zero bytes means the stream has ended, whereas a timeout returns false.
  ASSERT_TRUE(link.Read(buf, sizeof buf, &got, 2000));
  EXPECT_EQ(got, 0u) << "end of stream";
  EXPECT_FALSE(link.Write(status.data(), status.size()));
  link.Close();
  EXPECT_FALSE(link.Read(buf, sizeof buf, &got, 10));
}

TEST(CameraProgram, ListensServesAndStopsOnSigterm) {
  TempDir card, run;
  const std::string socketPath = run / "cam.sock";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execl(KAMVIO_CAMERA_BINARY, "kamvio-camera", "--dir", card.Path().c_str(), "--socket",
            socketPath.c_str(), "--fault", "result:cmd=0x03,code=0x1234", nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  // Reading the line also waits until the program is listening. The parent has closed its write
  // end, so if the child exits early the read sees end of file instead of blocking for good.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(err[0], &c, 1) == 1) line += c;
  EXPECT_EQ(line, "listening on " + socketPath + "\n");

  int fd = Connect(socketPath);
  ASSERT_GE(fd, 0);
  const Bytes status = Request(0x03);
  ASSERT_EQ(::send(fd, status.data(), status.size(), MSG_NOSIGNAL), 12);
  std::vector<Reply> replies = ParseReplies(ReadSome(fd, 28));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, 0x1234) << "--fault reached the engine";

  ::kill(pid, SIGTERM);
  int status_ = 0;
  ASSERT_EQ(::waitpid(pid, &status_, 0), pid);
  // An uncaught SIGTERM would end the process by signal and fail here, so the program has to
  // handle it and exit with 0.
  EXPECT_TRUE(WIFEXITED(status_));
  EXPECT_EQ(WEXITSTATUS(status_), 0);
  EXPECT_FALSE(fs::exists(socketPath));
  ::close(fd);
  ::close(err[0]);
}

}  // namespace
