// SPDX-License-Identifier: MIT
// Named-pipe transport (see pipe_server_win32.h).
//
// A pipe cannot be purged, so nothing here may answer early: the engine
// answers a request only once it has fully arrived, and the replies go out
// in the order and pieces it gives.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "camera/pipe_server_win32.h"

#include <algorithm>
#include <vector>

namespace kamvio::camera {

namespace {

constexpr DWORD kBufferSize = 64 * 1024;

HANDLE AsHandle(void* h) { return static_cast<HANDLE>(h); }

HANDLE NewInstance(const std::string& name, bool first) {
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeA(name.c_str(), openMode,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
}

// One overlapped operation's event, reused for each operation of a link.
class Overlapped {
 public:
  Overlapped() { ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov_.hEvent != nullptr) CloseHandle(ov_.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  bool ok() const { return ov_.hEvent != nullptr; }
  OVERLAPPED* Reset() {
    HANDLE event = ov_.hEvent;
    ov_ = OVERLAPPED{};
    ov_.hEvent = event;
    ResetEvent(event);
    return &ov_;
  }
  // Finishes an operation that was started with `started` (the call's
  // result): waits for it or for stop; false when it failed or stop came
  // first (the operation is then cancelled and waited for).
  bool Finish(HANDLE file, BOOL started, HANDLE stop, DWORD* transferred) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ov_.hEvent, stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(file);
      GetOverlappedResult(file, &ov_, transferred, TRUE);
      return false;
    }
    return GetOverlappedResult(file, &ov_, transferred, FALSE) != FALSE;
  }

 private:
  OVERLAPPED ov_{};
};

bool WriteAll(HANDLE pipe, const uint8_t* data, size_t size, Overlapped* ov, HANDLE stop) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kBufferSize));
    DWORD written = 0;
    const BOOL started = WriteFile(pipe, data, chunk, nullptr, ov->Reset());
    if (!ov->Finish(pipe, started, stop, &written) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

PipeServer::PipeServer(Engine& engine, std::string name) : engine_(engine), name_(std::move(name)) {}

PipeServer::~PipeServer() { Stop(); }

bool PipeServer::Start(std::string* error) {
  if (started_) return true;
  if (name_.rfind("\\\\.\\pipe\\", 0) != 0 || name_.size() <= 9 || name_.size() > 256) {
    *error = "pipe name '" + name_ + "' is not of the form \\\\.\\pipe\\NAME";
    return false;
  }
  // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name in use on Windows; Wine
  // ignores it, so a live server is looked for first as well.
  if (WaitNamedPipeA(name_.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    *error = "another camera already serves '" + name_ + "'";
    return false;
  }
  HANDLE first = NewInstance(name_, true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error = code == ERROR_ACCESS_DENIED ? "another camera already serves '" + name_ + "'"
                                         : "cannot create pipe '" + name_ + "': error " + std::to_string(code);
    return false;
  }
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr) {
    *error = "cannot create an event: error " + std::to_string(GetLastError());
    CloseHandle(first);
    return false;
  }
  started_ = true;
  acceptThread_ = std::thread([this, first] { AcceptLoop(first); });
  return true;
}

void PipeServer::Stop() {
  if (!started_) return;
  started_ = false;
  SetEvent(AsHandle(stop_));
  acceptThread_.join();
  Reap(true);
  CloseHandle(AsHandle(stop_));
  stop_ = nullptr;
}

void PipeServer::Reap(bool all) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void PipeServer::AcceptLoop(void* firstInstance) {
  HANDLE instance = AsHandle(firstInstance);
  Overlapped ov;
  while (ov.ok() && instance != INVALID_HANDLE_VALUE) {
    Reap(false);
    DWORD ignored = 0;
    const BOOL started = ConnectNamedPipe(instance, ov.Reset());
    // ERROR_PIPE_CONNECTED: the client came before we asked.
    const bool connected = (!started && GetLastError() == ERROR_PIPE_CONNECTED) ||
                           ov.Finish(instance, started, AsHandle(stop_), &ignored);
    if (WaitForSingleObject(AsHandle(stop_), 0) == WAIT_OBJECT_0) break;
    if (!connected) {
      // A client that came and went before we saw it: listen again (paced,
      // should the failure repeat).
      DisconnectNamedPipe(instance);
      if (WaitForSingleObject(AsHandle(stop_), 10) == WAIT_OBJECT_0) break;
      continue;
    }
    // The next instance waits before this link is served, so a client that
    // reconnects finds one.
    HANDLE next = NewInstance(name_, false);
    auto client = std::make_unique<Client>();
    client->pipe = instance;
    Client* raw = client.get();
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      clients_.push_back(std::move(client));
      raw->thread = std::thread([this, raw] { Serve(raw); });
    }
    instance = next;
  }
  if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
}

void PipeServer::Serve(Client* client) {
  HANDLE pipe = AsHandle(client->pipe);
  HANDLE stop = AsHandle(stop_);
  std::unique_ptr<CameraConnection> conn = engine_.Connect();
  std::vector<uint8_t> buffer(kBufferSize);
  Overlapped ov;
  bool open = ov.ok();
  while (open) {
    DWORD got = 0;
    const BOOL started = ReadFile(pipe, buffer.data(), kBufferSize, nullptr, ov.Reset());
    if (!ov.Finish(pipe, started, stop, &got) || got == 0) break;
    EngineOutput out = conn->Feed(buffer.data(), got);
    for (size_t i = 0; i < out.pieces.size() && open; ++i) {
      const ReplyPiece& piece = out.pieces[i];
      if (piece.delayMs > 0 &&
          WaitForSingleObject(stop, std::min<uint32_t>(piece.delayMs, 3600000)) == WAIT_OBJECT_0) {
        open = false;
        break;
      }
      // The client may go on as soon as the last byte is out (check mode).
      if (i + 1 == out.pieces.size()) conn->Delivered();
      open = WriteAll(pipe, piece.bytes.data(), piece.bytes.size(), &ov, stop);
    }
    if (out.close) open = false;
  }
  conn.reset();  // drops unfinished uploads before the client can see the hang-up
  // Closing (not disconnecting) lets the client still read what was sent.
  CloseHandle(pipe);
  client->done = true;
}

}  // namespace kamvio::camera
