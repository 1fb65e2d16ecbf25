// SPDX-License-Identifier: MIT
// Unix-domain socket transport (see socket_server.h).
#include "camera/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kamvio::camera {

namespace {

// Accepts clients on a Unix socket in one thread and serves each in a thread of its own, which
// feeds received bytes to an engine connection and sends the reply pieces back with their delays.
// A pipe ends the waits: Stop writes one byte that is never read, so every poll on the pipe
// returns. Stop joins the accept thread before it shuts down the client sockets, so no new client
// can slip in between.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Fails unless the path and its closing NUL both fit in sun_path: with an array of 108 bytes, the
// longest path is 107.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into an error return instead of a SIGPIPE.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SocketServer::SocketServer(Engine& engine, std::string path)
    : engine_(engine), path_(std::move(path)) {}

SocketServer::~SocketServer() { Stop(); }

bool SocketServer::Start(std::string* error) {
  if (started_) return true;
  sockaddr_un addr;
  if (!FillAddress(path_, &addr)) {
    *error = "socket path '" + path_ + "' is empty or too long";
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is refused like any other file
  // that is not a socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "'" + path_ + "' exists and is not a socket";
      return false;
    }
    // A socket file outlives the process that bound it, and bind fails while it exists. Connecting
    // tells the two cases apart: success means a server is listening, a refusal that the file is a
    // leftover to remove.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = "another camera already listens on '" + path_ + "'";
      return false;
    }
    ::unlink(path_.c_str());
  }
  // Created before the accept thread starts, because that thread and the client threads poll it.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    *error = Errno("pipe");
    return false;
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each failure stores its message before the cleanup below, whose calls could change errno. Only
  // a failed listen removes the path, since by then bind has created it; after a failed bind the
  // file may belong to someone else.
  if (listenFd_ < 0) {
    *error = Errno("socket");
  } else if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = Errno(("bind " + path_).c_str());
  } else if (::listen(listenFd_, 16) != 0) {
    *error = Errno("listen");
    ::unlink(path_.c_str());
  } else {
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  listenFd_ = stopPipe_[0] = stopPipe_[1] = -1;
  return false;
}

void SocketServer::Stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit Stop. The flag has
  // no lock, so Start and Stop must not run at the same time.
  if (!started_) return;
  started_ = false;
  // The pipe stays readable, so every wait on it ends now and later.
  char b = 1;
  while (::write(stopPipe_[1], &b, 1) < 0 && errno == EINTR) {
  }
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& c : clients_) ::shutdown(c->fd, SHUT_RDWR);  // wakes a blocked send
  }
  Reap(true);
  ::close(listenFd_);
  ::unlink(path_.c_str());
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  listenFd_ = stopPipe_[0] = stopPipe_[1] = -1;
}

// Doubles as an interruptible sleep: false once timeoutMs has passed, true as soon as the server
// is stopping.
bool SocketServer::WaitForStop(int timeoutMs) {
  pollfd p{stopPipe_[0], POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void SocketServer::Reap(bool all) {
  // Joining with the mutex held cannot deadlock, because Serve never takes it.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      ::close((*it)->fd);  // closed only after its thread ended, so Stop never hits a reused fd
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // The one-second limit lets finished clients be reaped even when nobody new connects.
    int rc = ::poll(p, 2, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    Reap(false);
    if (rc <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    // Moving the unique_ptr into the list leaves the Client where it is, so raw stays valid for
    // the thread.
    Client* raw = client.get();
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.push_back(std::move(client));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void SocketServer::Serve(Client* client) {
  std::unique_ptr<CameraConnection> conn = engine_.Connect();
  const int fd = client->fd;  // closed only after this thread ends (Reap)
  // Lets the engine ask whether the client has hung up. The zero timeout means the check never
  // blocks, and it reads no data from the socket.
  conn->SetPeerGone([fd] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
  std::vector<uint8_t> buffer(64 * 1024);
  bool open = true;
  while (open) {
    pollfd p[2] = {{client->fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Stop is tested before the socket, so waiting input does not delay the shutdown.
    if (rc < 0 || p[1].revents != 0) break;
    ssize_t n = ::recv(client->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    EngineOutput out = conn->Feed(buffer.data(), static_cast<size_t>(n));
    for (size_t i = 0; i < out.pieces.size() && open; ++i) {
      const ReplyPiece& piece = out.pieces[i];
      // The cap of one hour also keeps the value within int: a delay of 5000000 ms becomes
      // 3600000.
      if (piece.delayMs > 0 && WaitForStop(static_cast<int>(std::min<uint32_t>(piece.delayMs, 3600000)))) {
        open = false;
        break;
      }
      // The client may go on as soon as the last byte is out, so the
      // exchange ends just before it is sent, not after.
      if (i + 1 == out.pieces.size()) conn->Delivered();
      open = SendAll(client->fd, piece.bytes.data(), piece.bytes.size());
    }
    // Applied after the loop, so the pieces that came with the close are sent first.
    if (out.close) open = false;
    // A camera busy elsewhere reads nothing: the client's writes back up.
    if (open && out.stallMs > 0 && WaitForStop(static_cast<int>(std::min<uint32_t>(out.stallMs, 3600000)))) {
      open = false;
    }
  }
  conn.reset();  // drops unfinished uploads before the client can see the hang-up
  ::shutdown(client->fd, SHUT_RDWR);
  // Set last, so when the accept thread reaps this client, the join has almost nothing to wait
  // for.
  client->done = true;
}

}  // namespace kamvio::camera
