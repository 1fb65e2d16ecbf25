// SPDX-License-Identifier: MIT
// The end-to-end fixture on Windows: the virtual camera runs in this process
// and serves a named pipe, which the library opens with CreateFileA as it
// would a camera; trace lines are caught from the debug output in-process.
// The named lock and section are shared by the whole Wine prefix, so these
// tests run alone (ctest RESOURCE_LOCK).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "camera/engine.h"
#include "camera/pipe_server_win32.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/fixture_common.h"
#include "tests/windows/trace_capture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

kamvio::testing::TraceCapture* g_capture = nullptr;

class PipeCamera : public VirtualCamera {
 public:
  PipeCamera(const std::string& cardDir, const CameraSetup& setup) {
    static int serial = 0;
    pipe_ = "\\\\.\\pipe\\kamvio-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    engine_ = std::make_unique<kamvio::camera::Engine>(OptionsFor(cardDir, setup));
    AddFaults(engine_->Faults(), setup);
    server_ = std::make_unique<kamvio::camera::PipeServer>(*engine_, pipe_);
    std::string error;
    if (!server_->Start(&error)) throw std::runtime_error("camera: " + error);
  }
  ~PipeCamera() override { Stop(); }
  std::string DevicePath() const override { return pipe_; }
  std::string CardDir() const override { return engine_->Card().Root(); }
  void Stop() override { server_->Stop(); }

 private:
  std::string pipe_;
  std::unique_ptr<kamvio::camera::Engine> engine_;
  std::unique_ptr<kamvio::camera::PipeServer> server_;
};

}  // namespace

std::string MakeTempDir() {
  static int serial = 0;
  const fs::path dir = fs::temp_directory_path() / ("kamvio-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                    std::to_string(++serial));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec)) throw std::runtime_error("cannot create " + dir.string());
  RemoveAtExit(dir.string());
  return dir.string();
}

std::unique_ptr<VirtualCamera> StartCamera(const std::string& cardDir, const CameraSetup& setup) {
  return std::make_unique<PipeCamera>(cardDir, setup);
}

void BeginTraceCapture() {
  if (g_capture == nullptr) g_capture = new kamvio::testing::TraceCapture;  // lives as long as the process
  g_capture->Take();
}

std::vector<std::string> TakeTraces() {
  std::vector<std::string> lines;
  if (g_capture == nullptr) return lines;
  for (std::string& line : g_capture->Take()) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    lines.push_back(std::move(line));
  }
  return lines;
}

// No picture writer here; the POSIX run keeps the artefacts.
std::string SaveArtefact(const std::string&, const uint8_t*, int, int) { return ""; }

void SetReadTimeoutMs(int ms) { SetEnvironmentVariableA("KAMVIO_READ_TIMEOUT_MS", std::to_string(ms).c_str()); }

}  // namespace e2e
