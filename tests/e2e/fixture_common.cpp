// SPDX-License-Identifier: MIT
#include "tests/e2e/fixture_common.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "camera/image_codec.h"

namespace e2e {
namespace {

struct TempDirs {
  std::vector<std::string> dirs;
  // Runs during static destruction at the end of the process, so a directory stays until then even
  // if its test finished long before.
  ~TempDirs() {
    for (const auto& d : dirs) {
      // The overload taking an error code reports failure without throwing; an exception leaving
      // this destructor would terminate the process.
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
TempDirs g_temp;

}  // namespace

kamvio::camera::CameraOptions OptionsFor(const std::string& cardDir, const CameraSetup& setup) {
  kamvio::camera::CameraOptions options;
  options.dir = cardDir;
  options.mhbs = setup.mhbs;
  options.thumbWidth = setup.thumbWidth;
  options.thumbHeight = setup.thumbHeight;
  options.warn = [](const std::string&) {};
  return options;
}

void AddFaults(kamvio::camera::FaultPlan& plan, const CameraSetup& setup) {
  for (const auto& text : setup.faults) {
    std::string error;
    auto fault = kamvio::camera::ParseFault(text, &error);
    // Faults listed before the bad one are already in the plan when this throws.
    if (!fault) throw std::invalid_argument("bad fault " + text + ": " + error);
    plan.Add(*fault);
  }
}

void RemoveAtExit(const std::string& dir) { g_temp.dirs.push_back(dir); }

Bytes MakeJpeg(int width, int height, const std::function<void(int, int, uint8_t[3])>& rgb) {
  // Widening width first makes the whole product size_t, so it cannot overflow int.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // Rows are packed without padding: at width 320, pixel (2, 1) starts at byte (320 + 2) * 3 =
    // 966.
    for (int x = 0; x < width; ++x) rgb(x, y, &pixels[(static_cast<size_t>(y) * width + x) * 3]);
  }
  Bytes jpeg;
  if (!kamvio::camera::MakeDefaultImageCodec()->EncodeJpeg(pixels.data(), width, height, 95, &jpeg)) {
    throw std::runtime_error("JPEG encoding failed");
  }
  return jpeg;
}

}  // namespace e2e
