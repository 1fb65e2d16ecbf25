// SPDX-License-Identifier: MIT
// Encoding and decoding of the camera's wire records (see wire.h).
#include "camera/wire.h"

#include <cstring>

namespace kamvio::camera::wire {

// Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more moved left by 24
// would not fit a signed int. Bytes 00 00 01 02 give 258.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  out->insert(out->end(), b, b + 4);
}

// The result is read unsigned and then cast, so FF FF on the wire becomes -1.
Header DecodeHeader(const uint8_t* p) {
  Header h;
  h.length = GetU32(p);
  h.version = p[4];
  h.command = GetU16(p + 8);
  h.result = static_cast<int16_t>(GetU16(p + 10));
  return h;
}

void AppendReplyHeader(std::vector<uint8_t>* out, uint16_t command, int16_t result,
                       uint32_t payloadSize) {
  uint8_t b[kHeaderSize] = {};
  // The length leaves out its own 4 bytes, so it counts the other 8 header bytes plus the payload:
  // a 12-byte payload gives 20 in a packet of 24.
  PutU32(b, 8 + payloadSize);
  b[4] = 1;
  PutU16(b + 8, command);
  PutU16(b + 10, static_cast<uint16_t>(result));
  out->insert(out->end(), b, b + kHeaderSize);
}

// The search stops at width, so a field without a NUL keeps all its bytes and terminated stays
// false; callers have to test that flag before using the text.
FieldText DecodeField(const uint8_t* p, size_t width) {
  FieldText f;
  const void* nul = std::memchr(p, 0, width);
  if (nul == nullptr) {
    f.text.assign(reinterpret_cast<const char*>(p), width);
    return f;
  }
  f.text.assign(reinterpret_cast<const char*>(p),
                static_cast<size_t>(static_cast<const uint8_t*>(nul) - p));
  f.terminated = true;
  return f;
}

bool EncodeField(uint8_t* p, size_t width, const std::string& text) {
  // The extra byte is for the NUL, so a 16-byte field takes at most 15 characters.
  if (text.size() + 1 > width) return false;
  std::memset(p, 0, width);
  std::memcpy(p, text.data(), text.size());
  return true;
}

FileRef DecodeFileRef(const uint8_t* p) {
  FileRef r;
  r.drive = GetU32(p);
  r.path = DecodeField(p + 4, kPathField);
  r.name = DecodeField(p + 4 + kPathField, kNameField);
  return r;
}

// The record is cleared and the drive written before the strings are tested, so on false p is
// partly filled and must be discarded.
bool EncodeFileRef(uint8_t* p, const std::string& path, const std::string& name) {
  std::memset(p, 0, kFileRefSize);
  PutU32(p, kDrive);
  return EncodeField(p + 4, kPathField, path) && EncodeField(p + 4 + kPathField, kNameField, name);
}

BlockRequest DecodeBlockRequest(const uint8_t* p) {
  BlockRequest b;
  b.file = DecodeFileRef(p);
  // The numbers follow the file reference, which takes 4 + 32 + 16 = 52 bytes.
  b.dataType = GetU32(p + 52);
  b.offset = GetU32(p + 56);
  b.length = GetU32(p + 60);
  b.totalSize = GetU32(p + 64);
  return b;
}

void AppendDataDescriptor(std::vector<uint8_t>* out, uint32_t offset, uint32_t count,
                          uint32_t total) {
  AppendU32(out, offset);
  AppendU32(out, count);
  AppendU32(out, total);
}

void AppendThumbnailDescriptor(std::vector<uint8_t>* out, uint32_t height, uint32_t width) {
  AppendU32(out, 2);
  AppendU32(out, height);
  AppendU32(out, width);
  AppendU32(out, 0);
}

bool AppendFileListEntry(std::vector<uint8_t>* out, const std::string& pathWithSlash,
                         const std::string& name, uint32_t size, uint32_t pictureNumber) {
  // The buffer needs no initialiser: EncodeFileRef clears bytes 0-51 and the two PutU32 calls fill
  // 52-59. Building here also leaves out unchanged on failure.
  uint8_t b[kFileListEntrySize];
  if (!EncodeFileRef(b, pathWithSlash, name)) return false;
  PutU32(b + 52, size);
  PutU32(b + 56, pictureNumber);
  out->insert(out->end(), b, b + kFileListEntrySize);
  return true;
}

bool AppendFolderEntry(std::vector<uint8_t>* out, const std::string& name, EntryKind kind,
                       uint32_t size) {
  // Zeroing supplies bytes 40-47, which nothing below writes.
  uint8_t b[kFolderEntrySize] = {};
  if (!EncodeField(b, 32, name)) return false;
  PutU32(b + 32, static_cast<uint32_t>(kind));
  PutU32(b + 36, size);
  out->insert(out->end(), b, b + kFolderEntrySize);
  return true;
}

}  // namespace kamvio::camera::wire
