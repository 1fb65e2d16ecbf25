// SPDX-License-Identifier: MIT
// The parts of image handling that need no image library: the EXIF time
// text and the RGB to UYVY conversion of thumbnails. Every codec shares them.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera/image_codec.h"

namespace kamvio::camera {

namespace {

// Rounds before it limits, since chroma can fall just outside a byte: two pure yellow pixels give
// Cb 127 - 127.5 = -0.5, which rounds to -1 and is stored as 0.
uint8_t Clamp(double v) {
  long r = std::lround(v);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

}  // namespace

bool ParseExifDateTime(const char* text, std::tm* when) {
  int y, mo, d, h, mi, s;
  char tail;
  // tail catches trailing text: a seventh conversion makes the count 7, so only a string that ends
  // right after the seconds yields 6.
  if (std::sscanf(text, "%4d:%2d:%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
    return false;
  }
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 ||
      mi < 0 || s < 0) {
    return false;
  }
  // Reached only after the checks above, so a rejected text leaves *when as it was.
  std::memset(when, 0, sizeof *when);
  when->tm_year = y - 1900;
  when->tm_mon = mo - 1;
  when->tm_mday = d;
  when->tm_hour = h;
  when->tm_min = mi;
  when->tm_sec = s;
  when->tm_isdst = -1;
  return true;
}

void RgbToUyvy127(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* uyvy) {
  uyvy->assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 2, 0);
  uint8_t* out = uyvy->data();
  for (int y = 0; y < height; ++y) {
    // An even width fills exactly width * 2 output bytes per row, which lets out run on without
    // being reset for each row.
    for (int x = 0; x + 1 < width; x += 2) {
      const uint8_t* p = rgb + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
      double cb = 0, cr = 0, luma[2];
      for (int i = 0; i < 2; ++i) {
        double r = p[i * 3], g = p[i * 3 + 1], b = p[i * 3 + 2];
        luma[i] = 0.299 * r + 0.587 * g + 0.114 * b;
        cb += -0.168736 * r - 0.331264 * g + 0.5 * b;
        cr += 0.5 * r - 0.418688 * g - 0.081312 * b;
      }
      *out++ = Clamp(127.0 + cb / 2);
      *out++ = Clamp(luma[0]);
      *out++ = Clamp(127.0 + cr / 2);
      *out++ = Clamp(luma[1]);
    }
  }
}

}  // namespace kamvio::camera
