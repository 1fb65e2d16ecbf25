// SPDX-License-Identifier: MIT
// The far end of a named pipe for tests of the Windows host: one pipe
// instance that a client (the library) connects to, and a thread that reads
// whole requests and answers them from a script, or stays silent.
#ifndef QXKAMVIO_TESTS_WINDOWS_PIPE_PEER_H
#define QXKAMVIO_TESTS_WINDOWS_PIPE_PEER_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kamvio::testing {

using Bytes = std::vector<uint8_t>;

// A name no other test process uses.
inline std::string UniquePipeName(const char* what) {
  static int serial = 0;
  return std::string("\\\\.\\pipe\\kamvio-") + what + "-" + std::to_string(GetCurrentProcessId()) +
         "-" + std::to_string(++serial);
}

class PipePeer {
 public:
  // Answers one request: its bytes in, the reply out (empty: no reply).
  using Responder = std::function<Bytes(const Bytes& request)>;

  explicit PipePeer(std::string name) : name_(std::move(name)) {
    pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                             1, 65536, 65536, 0, nullptr);
  }
  ~PipePeer() {
    if (thread_.joinable()) thread_.join();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  const std::string& name() const { return name_; }
  HANDLE handle() const { return pipe_; }

  // Waits for the client (which may have connected already).
  bool Accept() {
    if (ConnectNamedPipe(pipe_, nullptr)) return true;
    return GetLastError() == ERROR_PIPE_CONNECTED;
  }

  // Serves whole requests until the client leaves: each is a 12-byte header
  // whose first four bytes (big-endian) count the bytes after them, then its
  // payload. The serving thread records each request and writes the reply.
  void Serve(Responder responder) {
    thread_ = std::thread([this, responder] {
      for (;;) {
        Bytes request(12);
        if (!ReadAll(request.data(), 12)) break;
        const uint32_t length = (uint32_t{request[0]} << 24) | (uint32_t{request[1]} << 16) |
                                (uint32_t{request[2]} << 8) | uint32_t{request[3]};
        if (length > 8) {
          request.resize(4 + length);
          if (!ReadAll(request.data() + 12, length - 8)) break;
        }
        requests.push_back(request);
        const Bytes reply = responder(request);
        DWORD written = 0;
        if (!reply.empty() &&
            !WriteFile(pipe_, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) {
          break;
        }
      }
    });
  }

  // Ends the connection from this side.
  void Hangup() { DisconnectNamedPipe(pipe_); }

  // Joins the serving thread (the client must have closed its end).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Bytes> requests;  // written by the serving thread; read after Join()

 private:
  bool ReadAll(uint8_t* area, uint32_t count) {
    while (count > 0) {
      DWORD got = 0;
      if (!ReadFile(pipe_, area, count, &got, nullptr) || got == 0) return false;
      area += got;
      count -= got;
    }
    return true;
  }

  std::string name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

}  // namespace kamvio::testing

#endif  // QXKAMVIO_TESTS_WINDOWS_PIPE_PEER_H
