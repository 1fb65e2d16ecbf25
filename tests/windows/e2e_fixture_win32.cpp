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
#include "camera/faults.h"
#include "camera/image_codec.h"
#include "camera/pipe_server_win32.h"
#include "tests/e2e/fixture.h"
#include "tests/windows/trace_capture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Removes every directory this process made, at exit.
struct TempDirs {
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  }
};
TempDirs g_temp;

kamvio::testing::TraceCapture* g_capture = nullptr;

class PipeCamera : public VirtualCamera {
 public:
  PipeCamera(const std::string& cardDir, const CameraSetup& setup) {
    static int serial = 0;
    pipe_ = "\\\\.\\pipe\\kamvio-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    kamvio::camera::CameraOptions options;
    options.dir = cardDir;
    options.mhbs = setup.mhbs;
    options.thumbWidth = setup.thumbWidth;
    options.thumbHeight = setup.thumbHeight;
    options.warn = [](const std::string&) {};
    engine_ = std::make_unique<kamvio::camera::Engine>(options);
    for (const auto& text : setup.faults) {
      std::string error;
      auto fault = kamvio::camera::ParseFault(text, &error);
      if (!fault) throw std::invalid_argument("bad fault " + text + ": " + error);
      engine_->Faults().Add(*fault);
    }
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
  g_temp.dirs.push_back(dir.string());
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

Bytes MakeJpeg(int width, int height, const std::function<void(int, int, uint8_t[3])>& rgb) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) rgb(x, y, &pixels[(static_cast<size_t>(y) * width + x) * 3]);
  }
  Bytes jpeg;
  if (!kamvio::camera::MakeDefaultImageCodec()->EncodeJpeg(pixels.data(), width, height, 95, &jpeg)) {
    throw std::runtime_error("JPEG encoding failed");
  }
  return jpeg;
}

// No picture writer here; the POSIX run keeps the artefacts.
std::string SaveArtefact(const std::string&, const uint8_t*, int, int) { return ""; }

void SetReadTimeoutMs(int ms) { SetEnvironmentVariableA("KAMVIO_READ_TIMEOUT_MS", std::to_string(ms).c_str()); }

}  // namespace e2e
