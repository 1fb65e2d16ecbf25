// SPDX-License-Identifier: MIT
// Result codes that the virtual camera puts in a reply header's result field
// (and in the deferred outcome of EraseFile and WriteFileData). 0 is success;
// every failure has its own code so a test can tell which check refused it.
// All codes are positive 16-bit values in the 0x2000 range, where a camera of
// this protocol keeps its own codes.
#ifndef KAMVIO_CAMERA_RESULT_CODES_H
#define KAMVIO_CAMERA_RESULT_CODES_H

#include <cstdint>

namespace kamvio::camera::code {

constexpr int16_t kOk = 0;
constexpr int16_t kGeneralError = 0x2001;      // an internal failure with no better code
constexpr int16_t kUnknownCommand = 0x2002;    // the command field names no command
constexpr int16_t kBadRequest = 0x2003;        // wrong payload size, bad version, absurd length
constexpr int16_t kNotPrepared = 0x2005;       // TakePicture without a PrepareCapture before it
constexpr int16_t kNoSuchFile = 0x2009;        // the file does not exist (or is hidden / outside the card)
constexpr int16_t kBadParameter = 0x200A;      // a field holds a value the command cannot use
constexpr int16_t kNoSuchFolder = 0x200B;      // the folder does not exist
constexpr int16_t kUnknownProperty = 0x200C;   // GetProperty/SetProperty with an unknown name
constexpr int16_t kReadOnlyProperty = 0x200D;  // SetProperty on a property that cannot be set
constexpr int16_t kPropertyForm = 0x200E;      // number form for a text property or block form for a number
constexpr int16_t kUnknownTag = 0x200F;        // QueryFileTag with a tag the camera does not keep
constexpr int16_t kNotAnImage = 0x2010;        // imht/imwd/thumbnail of a file that is no decodable JPEG
constexpr int16_t kBadPath = 0x2011;           // a path or name that is malformed or leaves the card
constexpr int16_t kWriteOrder = 0x2012;        // WriteFileData block at the wrong offset or with a changed total
constexpr int16_t kWriteTooLarge = 0x2013;     // WriteFileData packet above "mhbs" or data past totalSize
constexpr int16_t kStorageError = 0x2014;      // the host file system refused a read, write or rename
constexpr int16_t kCardFull = 0x2015;          // no room for another picture

}  // namespace kamvio::camera::code

#endif
