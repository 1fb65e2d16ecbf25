// SPDX-License-Identifier: MIT
// Helpers for the virtual camera's tests (see camera_test_support.h).
#include "camera_test_support.h"

#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/bytes.h"

namespace fs = std::filesystem;

namespace camtest {

// Supplies the camera tests with files on disk and with protocol bytes in both directions.
// Fixtures go into a private directory that lives as long as its TempDir, and JPEGs are encoded in
// memory, with an EXIF segment spliced in on request. Requests are composed from small big-endian
// and fixed-width pieces, fed to a connection, and the output pieces are joined and split into
// Reply values again. Malformed replies are recorded as test failures here, so callers only check
// contents.
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/camtest-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(templ).string();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> HostNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// EXIF block (with its "Exif\0\0" header) holding DateTimeOriginal.
Bytes ExifWithTime(const std::string& when) {
  ExifData* exif = exif_data_new();
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  ExifEntry* entry = exif_entry_new();
  // The entry must belong to a content block before it is initialised, because libexif takes the
  // byte order from the parent data.
  exif_content_add_entry(exif->ifd[EXIF_IFD_EXIF], entry);
  exif_entry_initialize(entry, EXIF_TAG_DATE_TIME_ORIGINAL);
  // The entry was sized for the standard 20-byte "YYYY:MM:DD HH:MM:SS\0".
  std::memset(entry->data, 0, entry->size);
  // Copying at most size - 1 bytes keeps the final NUL from the memset, even for an overlong text.
  std::memcpy(entry->data, when.c_str(), std::min<size_t>(when.size(), entry->size - 1));
  // The content block holds its own reference, so this drops only the one from exif_entry_new.
  exif_entry_unref(entry);
  unsigned char* data = nullptr;
  unsigned int size = 0;
  exif_data_save_data(exif, &data, &size);
  Bytes out(data, data + size);
  free(data);
  exif_data_unref(exif);
  return out;
}

}  // namespace

Bytes MakeJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b, const std::string& exifTime,
               int quality) {
  Bytes rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows, and 4:4:4 keeps chroma at full resolution.
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) != 0) {
    throw std::runtime_error("tjCompress2 failed");
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  if (exifTime.empty()) return jpeg;
  // An APP1 segment right after the start-of-image marker.
  Bytes exif = ExifWithTime(exifTime);
  // A JPEG segment length counts its own two bytes but not the FF E1 marker, and is stored high
  // byte first.
  size_t segment = exif.size() + 2;
  Bytes app1 = {0xFF, 0xE1, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

void PutU32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Reads big-endian. EXPECT_LE only records the failure, so the explicit return is what prevents a
// read past the end.
uint32_t U32At(const Bytes& b, size_t offset) {
  EXPECT_LE(offset + 4, b.size());
  if (offset + 4 > b.size()) return 0;
  return (uint32_t{b[offset]} << 24) | (uint32_t{b[offset + 1]} << 16) |
         (uint32_t{b[offset + 2]} << 8) | b[offset + 3];
}

Bytes Field(const std::string& text, size_t width) { return kamvio::testing::Text(text, width); }

Bytes FileRef(const std::string& path, const std::string& name) {
  Bytes b;
  PutU32(&b, 2);
  return Concat({b, Field(path, 32), Field(name, 16)});
}

// The length field counts what follows it: 8 header bytes plus the payload. An empty request is
// therefore 12 bytes long with length 8.
Bytes Request(uint16_t command, const Bytes& payload) {
  Bytes b;
  PutU32(&b, static_cast<uint32_t>(8 + payload.size()));
  b.insert(b.end(), {1, 0, 0, 0, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command), 0, 0});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes BlockRequest(const std::string& path, const std::string& name, uint32_t dataType,
                   uint32_t offset, uint32_t length, uint32_t total) {
  Bytes b = FileRef(path, name);
  PutU32(&b, dataType);
  PutU32(&b, offset);
  PutU32(&b, length);
  PutU32(&b, total);
  return b;
}

std::vector<Reply> ParseReplies(const Bytes& bytes) {
  std::vector<Reply> replies;
  size_t pos = 0;
  while (pos + 12 <= bytes.size()) {
    Reply r;
    r.length = U32At(bytes, pos);
    r.version = bytes[pos + 4];
    r.command = static_cast<uint16_t>((bytes[pos + 8] << 8) | bytes[pos + 9]);
    r.result = static_cast<int16_t>((bytes[pos + 10] << 8) | bytes[pos + 11]);
    EXPECT_GE(r.length, 8u);
    EXPECT_LE(pos + 4 + r.length, bytes.size()) << "reply cut short";
    // The expectations above don't stop the loop. Returning here avoids an inverted payload range
    // for lengths under 8 and a read past the buffer for a cut reply.
    if (r.length < 8 || pos + 4 + r.length > bytes.size()) return replies;
    r.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 12),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4 + r.length));
    pos += 4 + r.length;
    replies.push_back(std::move(r));
  }
  EXPECT_EQ(pos, bytes.size()) << "trailing bytes after the last reply";
  return replies;
}

Bytes Flatten(const kamvio::camera::EngineOutput& out) {
  Bytes all;
  for (const auto& p : out.pieces) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
  return all;
}

Reply Exchange(kamvio::camera::CameraConnection& conn, const Bytes& request) {
  std::vector<Reply> replies = ParseReplies(Flatten(conn.Feed(request.data(), request.size())));
  EXPECT_EQ(replies.size(), 1u);
  // Without a reply the caller gets a default Reply, whose version 0 and command 0 match no real
  // answer.
  return replies.empty() ? Reply{} : replies[0];
}

void Send(kamvio::camera::CameraConnection& conn, const Bytes& request) {
  kamvio::camera::EngineOutput out = conn.Feed(request.data(), request.size());
  EXPECT_TRUE(out.pieces.empty());
  EXPECT_FALSE(out.close);
}

}  // namespace camtest
