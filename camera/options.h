// SPDX-License-Identifier: MIT
// Settings of one virtual camera, shared by the command line, TestCamera and
// the in-process transport.
#ifndef KAMVIO_CAMERA_OPTIONS_H
#define KAMVIO_CAMERA_OPTIONS_H

#include <cstdint>
#include <functional>
#include <string>

namespace kamvio::camera {

struct CameraOptions {
  std::string dir;              // the card: a host folder (DIR/DCIM/100KAMVI/IMG_0001.JPG)
  uint32_t mhbs = 4096;         // initial "mhbs", the block limit (81 .. wire::kMaxPacket)
  int thumbWidth = 54;          // thumbnail size in pixels; the width must be even (UYVY pairs)
  int thumbHeight = 40;
  uint64_t cardCapacity = 256ull * 1024 * 1024;  // bytes, for the "pictures that still fit" count
  int captureWidth = 640;       // size of the pictures TakePicture generates
  int captureHeight = 480;
  // Where warnings go (names that cannot be listed, and the like). Unset:
  // standard error, prefixed "kamvio-camera: ".
  std::function<void(const std::string&)> warn;
  // Keep a copy of every whole request (TestCamera turns this on).
  bool recordRequests = false;
  // Check mode: count requests that break into another link's exchange or
  // transfer (see engine.h).
  bool checkChannel = false;
};

// Empty when the options can serve a camera, else what is wrong with them.
std::string ValidateOptions(const CameraOptions& options);

}  // namespace kamvio::camera

#endif
