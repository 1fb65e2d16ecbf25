// SPDX-License-Identifier: MIT
// The command codes of the camera protocol.
#ifndef QXKAMVIO_PROTOCOL_COMMANDS_H
#define QXKAMVIO_PROTOCOL_COMMANDS_H

#include <cstdint>

namespace kamvio {

enum class CommandCode : uint16_t {
  GetStatus = 0x03,
  GetProperty = 0x11,
  SetProperty = 0x12,
  PrepareCapture = 0x1E,
  TakePicture = 0x30,
  QueryFiles = 0x40,
  ReadFileData = 0x42,
  EraseFile = 0x43,
  GetPictureCounts = 0x44,
  WriteFileData = 0x47,
  QueryFileTag = 0x48,
  QueryFolder = 0x4A,
};

// The reply command that carries the outcome of a pending EraseFile or
// WriteFileData (the 16-bit complement of EraseFile).
inline constexpr uint16_t kPendingOutcomeReply = 0xFFBC;

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_COMMANDS_H
