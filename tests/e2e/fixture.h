// SPDX-License-Identifier: MIT
// What an end-to-end test needs from its host: a virtual camera on a fresh
// card reached through a device path, the trace lines the library wrote, and
// JPEG fixtures. One implementation per host, both serving the camera engine
// inside the test process (POSIX: on a Unix socket; Windows: on a named
// pipe); the tests themselves are shared.
#ifndef QXKAMVIO_TESTS_E2E_FIXTURE_H
#define QXKAMVIO_TESTS_E2E_FIXTURE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

struct CameraSetup {
  uint32_t mhbs = 4096;
  int thumbWidth = 54;
  int thumbHeight = 40;
  // Faults in the camera's command-line syntax, e.g. "result:cmd=0x42,nth=2,code=5".
  std::vector<std::string> faults;
};

class VirtualCamera {
 public:
  virtual ~VirtualCamera() = default;
  // The path to hand to KamvioInitialize.
  virtual std::string DevicePath() const = 0;
  // The card folder on this host; tests may put files there before use.
  virtual std::string CardDir() const = 0;
  // Closes the camera's side of every link.
  virtual void Stop() = 0;
};

// Starts a camera on cardDir (which must exist).
std::unique_ptr<VirtualCamera> StartCamera(const std::string& cardDir, const CameraSetup& setup);

// A fresh private directory, removed at the end of the test process.
std::string MakeTempDir();

// Starts collecting the library's trace lines; TakeTraces returns the lines
// written since (without CR LF) and starts over.
void BeginTraceCapture();
std::vector<std::string> TakeTraces();

// A JPEG of width x height whose pixel (x, y) has the colour rgb(x, y).
Bytes MakeJpeg(int width, int height, const std::function<void(int x, int y, uint8_t rgb[3])>& rgb);

// Writes a 24-bit picture (rows of blue-green-red pixels) where a person can
// look at it, if this host can; returns the path or "".
std::string SaveArtefact(const std::string& name, const uint8_t* bgr, int width, int height);

// The host's read bound for a silent camera, for the next KamvioInitialize.
void SetReadTimeoutMs(int ms);

}  // namespace e2e

#endif
