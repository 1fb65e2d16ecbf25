// SPDX-License-Identifier: MIT
// The layout of one exports_fuzz input, shared by the target that reads it
// and by the hand-made inputs that are written in it.
//
// An input is three streams, so that a reply stream can be written as plain
// reply bytes and the choice of calls and read sizes kept apart from it:
//
//   [A] [A bytes: calls] [C] [C bytes: read control] [the rest: reply data]
//
// A and C are single bytes, each taken modulo (bytes left after it + 1).
//
// Calls: an op byte (modulo kOpCount) and its arguments, see Op below. The
// target stops after kMaxCalls calls or when the stream ends.
//
// Read control: one byte per device read, while there are any:
//   kFailRead    the read fails
//   kZeroRead    the read succeeds with 0 bytes
//   2..127       a piece of at most (byte - 1) bytes
//   128..255     as many bytes as asked
// After the control stream ends every read gets as many bytes as asked. A
// read that finds no data left fails, as the host's read bound would.
//
// Argument encodings:
//   str   a length byte L: 0xFF a null pointer, else L % 48 bytes follow
//         (a zero byte among them becomes '/'), NUL-terminated by the target
//   size8 one byte: 0xFF capacity -1, 0xFE a null buffer, else the capacity
//   size16 two bytes, big-endian: 0xFFFF capacity -1, 0xFFFE a null buffer,
//         else the value modulo 8193
#ifndef KAMVIO_FUZZ_EXPORTS_SCRIPT_H
#define KAMVIO_FUZZ_EXPORTS_SCRIPT_H

#include <cstdint>

namespace kamvio::fuzz {

enum Op : uint8_t {
  kIsConnected,        // -
  kGetImageList,       // size8
  kGetFileList,        // str folder, size8
  kGetImageInfo,       // str path, str name
  kGetFileTimestamp,   // str path, str name
  kGetImageData,       // str path, str name, size16   (data type 0)
  kGetImageThumbnail,  // str path, str name, size16   (data type 1)
  kGetThumbnailInfo,   // str path, str name
  kGetFileSize,        // str path, str name
  kStoreFile,          // str path, str name, length byte (0xFF: -1), that many data bytes
  kEraseFile,          // str path, str name
  kGetPropertyNumber,  // str name
  kGetPropertyText,    // str name
  kPicturesTaken,      // -
  kSetProperty,        // str name, isBlock byte, blockLength byte (% 40), blockLength bytes
  kTakePictureSeq,     // -
  kPassThrough,        // -
  kFlushBuffers,       // one byte: odd makes the purge fail
  kGetLastError,       // -
  kOpCount
};

constexpr uint8_t kFailRead = 0;
constexpr uint8_t kZeroRead = 1;
constexpr uint8_t kWholeRead = 0x80;
constexpr uint8_t kNullString = 0xFF;
constexpr int kMaxCalls = 6;

}  // namespace kamvio::fuzz

#endif  // KAMVIO_FUZZ_EXPORTS_SCRIPT_H
