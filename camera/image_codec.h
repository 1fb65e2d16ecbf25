// SPDX-License-Identifier: MIT
// Everything the camera does with image bytes, behind one small interface so
// that another build (Windows) can supply its own implementation. The default
// one uses libturbojpeg for JPEG and libexif for the capture time; the
// Windows one, Windows Imaging Component (image_codec_wic.cpp).
#ifndef KAMVIO_CAMERA_IMAGE_CODEC_H
#define KAMVIO_CAMERA_IMAGE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace kamvio::camera {

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // Width and height from a JPEG's header; false when the bytes are no JPEG.
  virtual bool ReadJpegSize(const uint8_t* data, size_t size, int* width, int* height) = 0;
  // The EXIF capture time (DateTimeOriginal, else DateTime) as broken-down
  // local time (tm_isdst -1); false when there is none or it is malformed.
  virtual bool ReadCaptureTime(const uint8_t* data, size_t size, std::tm* when) = 0;
  // Decodes a JPEG and scales it to exactly width x height, as packed RGB
  // (3 bytes per pixel, rows top to bottom). False when it cannot decode.
  virtual bool DecodeScaledRgb(const uint8_t* data, size_t size, int width, int height,
                               std::vector<uint8_t>* rgb) = 0;
  // Encodes packed RGB as a JPEG of the given quality (1..100).
  virtual bool EncodeJpeg(const uint8_t* rgb, int width, int height, int quality,
                          std::vector<uint8_t>* jpeg) = 0;
};

std::unique_ptr<ImageCodec> MakeDefaultImageCodec();

// Parses an EXIF date and time, "YYYY:MM:DD HH:MM:SS", into broken-down local
// time (tm_isdst -1); false when the text is not one.
bool ParseExifDateTime(const char* text, std::tm* when);

// Packed RGB to 4:2:2 UYVY (per pixel pair: Cb, Y0, Cr, Y1), full-range JFIF
// YCbCr with the chroma bias 127 that the library's conversion subtracts; the
// pair's chroma is the mean of its two pixels. width must be even.
void RgbToUyvy127(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* uyvy);

}  // namespace kamvio::camera

#endif
