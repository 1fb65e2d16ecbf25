// SPDX-License-Identifier: MIT
// The wire records of the command set, each encoded or decoded in one place.
// All integers are big-endian on the wire; strings travel as they are, in
// fixed-width NUL-terminated fields.
#ifndef QXKAMVIO_PROTOCOL_RECORDS_H
#define QXKAMVIO_PROTOCOL_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace kamvio {

inline constexpr uint32_t kDrive = 2;
inline constexpr size_t kPathField = 32;  // with its NUL: at most 31 characters
inline constexpr size_t kNameField = 16;  // with its NUL: at most 15 characters
inline constexpr size_t kTagField = 4;

// True when text fits a field of width bytes with its NUL. A string that does
// not fit is refused rather than cut: a cut name addresses another file.
bool FitsField(const char* text, size_t width);
// True when path and name both fit a FileRef.
bool FitsFileRef(const char* path, const char* name);

// FileRef: u32 drive, 32-byte path, 16-byte name.
inline constexpr size_t kFileRefSize = 52;
// Clears all 52 bytes, then fills them. False (nothing written) when path or
// name is null or does not fit.
bool EncodeFileRef(uint8_t* out, const char* path, const char* name);

// BlockRequest: FileRef, u32 dataType, offset, length, totalSize.
inline constexpr size_t kBlockRequestSize = 68;
struct BlockRequest {
  const char* path;
  const char* name;
  uint32_t dataType;
  uint32_t offset;
  uint32_t length;
  uint32_t totalSize;
};
bool EncodeBlockRequest(uint8_t* out, const BlockRequest& request);

// DataDescriptor: 8 bytes not read, then u32 totalSize.
inline constexpr size_t kDataDescriptorSize = 12;
struct DataDescriptor {
  uint32_t totalSize;
};
DataDescriptor DecodeDataDescriptor(const uint8_t* in);

// ThumbnailDescriptor: 4 bytes not read, u32 height, u32 width, 4 not read.
inline constexpr size_t kThumbnailDescriptorSize = 16;
struct ThumbnailDescriptor {
  uint32_t height;
  uint32_t width;
};
ThumbnailDescriptor DecodeThumbnailDescriptor(const uint8_t* in);

// FileListEntry: FileRef, u32 length, 4 bytes not read. Strings are the
// field's bytes up to the first NUL, never beyond the field.
inline constexpr size_t kFileListEntrySize = 60;
struct FileListEntry {
  char path[kPathField + 1];
  char name[kNameField + 1];
  uint32_t length;
};
FileListEntry DecodeFileListEntry(const uint8_t* in);

// FolderEntry: 48 bytes starting with the NUL-terminated name.
inline constexpr size_t kFolderEntrySize = 48;
struct FolderEntry {
  char name[kFolderEntrySize + 1];
};
FolderEntry DecodeFolderEntry(const uint8_t* in);

// Copies at most four characters of a tag or property name into a 4-byte
// field; bytes after a shorter name's end are 0.
void EncodeTag(uint8_t* out, const char* tag);

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_RECORDS_H
