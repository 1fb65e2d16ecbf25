// SPDX-License-Identifier: MIT
// The camera's own reading of the packet format: the 12-byte header and the
// records inside request and reply payloads. Each record has one decode and
// one encode function here, so no other camera file does offset arithmetic.
// Every decode checks the bytes it is given; all integers are big-endian.
#ifndef KAMVIO_CAMERA_WIRE_H
#define KAMVIO_CAMERA_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kamvio::camera::wire {

constexpr size_t kHeaderSize = 12;
constexpr size_t kFileRefSize = 52;
constexpr size_t kPathField = 32;
constexpr size_t kNameField = 16;
constexpr size_t kBlockRequestSize = 68;
constexpr size_t kDataDescriptorSize = 12;
constexpr size_t kThumbnailDescriptorSize = 16;
constexpr size_t kFileListEntrySize = 60;
constexpr size_t kFolderEntrySize = 48;
constexpr uint32_t kDrive = 2;

// Largest packet (header included) the camera accepts; a request that
// announces more is a framing error. It also bounds the "mhbs" property.
constexpr uint32_t kMaxPacket = 1024 * 1024 + 80;

enum Command : uint16_t {
  kGetStatus = 0x03,
  kGetProperty = 0x11,
  kSetProperty = 0x12,
  kPrepareCapture = 0x1E,
  kTakePicture = 0x30,
  kQueryFiles = 0x40,
  kReadFileData = 0x42,
  kEraseFile = 0x43,
  kGetPictureCounts = 0x44,
  kWriteFileData = 0x47,
  kQueryFileTag = 0x48,
  kQueryFolder = 0x4A,
};
// Reply command that carries the deferred outcome of EraseFile/WriteFileData.
constexpr uint16_t kPendingOutcome = 0xFFBC;

uint32_t GetU32(const uint8_t* p);
uint16_t GetU16(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t v);
void PutU16(uint8_t* p, uint16_t v);
void AppendU32(std::vector<uint8_t>* out, uint32_t v);

struct Header {
  uint32_t length = 0;  // bytes after the length field: 8 + payload
  uint8_t version = 0;
  uint16_t command = 0;
  int16_t result = 0;
};
// Needs kHeaderSize bytes.
Header DecodeHeader(const uint8_t* p);
// A reply header for a payload of payloadSize bytes: version 1, reserved 0.
void AppendReplyHeader(std::vector<uint8_t>* out, uint16_t command, int16_t result,
                       uint32_t payloadSize);

// A string field as it arrived: the bytes before the first NUL. A field with
// no NUL inside its width is not a valid string (terminated == false).
struct FieldText {
  std::string text;
  bool terminated = false;
};
FieldText DecodeField(const uint8_t* p, size_t width);
// Writes text and zero fill; false (and nothing written) when text plus its
// NUL does not fit.
bool EncodeField(uint8_t* p, size_t width, const std::string& text);

struct FileRef {
  uint32_t drive = kDrive;
  FieldText path;
  FieldText name;
};
FileRef DecodeFileRef(const uint8_t* p);  // needs kFileRefSize bytes
bool EncodeFileRef(uint8_t* p, const std::string& path, const std::string& name);

struct BlockRequest {
  FileRef file;
  uint32_t dataType = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t totalSize = 0;
};
BlockRequest DecodeBlockRequest(const uint8_t* p);  // needs kBlockRequestSize bytes

// Bytes 0-3: offset of the block, 4-7: data bytes in this reply, 8-11: total.
void AppendDataDescriptor(std::vector<uint8_t>* out, uint32_t offset, uint32_t count,
                          uint32_t total);
// Bytes 0-3: bytes per pixel (2), 4-7: height, 8-11: width, 12-15: 0.
void AppendThumbnailDescriptor(std::vector<uint8_t>* out, uint32_t height, uint32_t width);

// FileRef (path carries its trailing '/'), size, picture number.
bool AppendFileListEntry(std::vector<uint8_t>* out, const std::string& pathWithSlash,
                         const std::string& name, uint32_t size, uint32_t pictureNumber);

// Name field (32 bytes), 32-35: kind (1 folder, 2 file), 36-39: file size,
// 40-47: zero.
enum class EntryKind : uint32_t { kFolder = 1, kFile = 2 };
bool AppendFolderEntry(std::vector<uint8_t>* out, const std::string& name, EntryKind kind,
                       uint32_t size);

}  // namespace kamvio::camera::wire

#endif
