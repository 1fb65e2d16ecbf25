// SPDX-License-Identifier: MIT
// Helpers for the virtual camera's tests: a private temporary card folder,
// JPEG fixtures made on the fly (libturbojpeg, EXIF added with libexif), and
// request/reply bytes written out by hand, independently of camera/wire.h.
#ifndef KAMVIO_TESTS_CAMERA_SUPPORT_H
#define KAMVIO_TESTS_CAMERA_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "camera/engine.h"

namespace camtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const Bytes& bytes);  // creates parent folders
Bytes ReadFile(const std::string& path);
// Names in a host folder (hidden ones included), sorted.
std::vector<std::string> HostNames(const std::string& dir);

// A JPEG of one flat colour; with exifTime ("YYYY:MM:DD HH:MM:SS") it carries
// an EXIF DateTimeOriginal.
Bytes MakeJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b,
               const std::string& exifTime = "", int quality = 100);

// Wire pieces.
void PutU32(Bytes* out, uint32_t v);
uint32_t U32At(const Bytes& b, size_t offset);
Bytes Field(const std::string& text, size_t width);  // text, NUL, zero fill
Bytes FileRef(const std::string& path, const std::string& name);
Bytes Request(uint16_t command, const Bytes& payload = {});
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes BlockRequest(const std::string& path, const std::string& name, uint32_t dataType,
                   uint32_t offset, uint32_t length, uint32_t total);

struct Reply {
  uint32_t length = 0;
  uint8_t version = 0;
  uint16_t command = 0;
  int16_t result = 0;
  Bytes payload;
};
// Splits the concatenation of reply bytes into replies (fails the test on
// trailing garbage).
std::vector<Reply> ParseReplies(const Bytes& bytes);
Bytes Flatten(const kamvio::camera::EngineOutput& out);

// Feeds one request and returns the single reply it produced.
Reply Exchange(kamvio::camera::CameraConnection& conn, const Bytes& request);
// Feeds a request that has no immediate reply, checks there is none.
void Send(kamvio::camera::CameraConnection& conn, const Bytes& request);

}  // namespace camtest

#endif
