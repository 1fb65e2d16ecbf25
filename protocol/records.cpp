// SPDX-License-Identifier: MIT
#include "protocol/records.h"

#include <cstring>

#include "protocol/framing.h"

namespace kamvio {
namespace {

// The field's text: its bytes up to the first NUL, never beyond width.
void CopyFieldText(char* out, const uint8_t* field, size_t width) {
  // out needs width + 1 bytes, since a field with no NUL is copied whole.
  const void* nul = std::memchr(field, 0, width);
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  std::memcpy(out, field, length);
  out[length] = '\0';
}

}  // namespace

bool FitsField(const char* text, size_t width) {
  // strnlen stops at width, so 31 characters fit a 32-byte field and 32 don't.
  return text != nullptr && strnlen(text, width) < width;
}

bool FitsFileRef(const char* path, const char* name) {
  return FitsField(path, kPathField) && FitsField(name, kNameField);
}

bool EncodeFileRef(uint8_t* out, const char* path, const char* name) {
  if (!FitsFileRef(path, name)) return false;
  std::memset(out, 0, kFileRefSize);
  PutLongAt(out, kDrive);
  std::memcpy(out + 4, path, std::strlen(path));
  std::memcpy(out + 36, name, std::strlen(name));
  return true;
}

bool EncodeBlockRequest(uint8_t* out, const BlockRequest& r) {
  // This comes before the string check, so a refused request leaves out zeroed.
  std::memset(out, 0, kBlockRequestSize);
  if (!EncodeFileRef(out, r.path, r.name)) return false;
  PutLongAt(out + 52, r.dataType);
  PutLongAt(out + 56, r.offset);
  PutLongAt(out + 60, r.length);
  PutLongAt(out + 64, r.totalSize);
  return true;
}

DataDescriptor DecodeDataDescriptor(const uint8_t* in) { return DataDescriptor{SwapLongAt(in + 8)}; }

ThumbnailDescriptor DecodeThumbnailDescriptor(const uint8_t* in) {
  return ThumbnailDescriptor{SwapLongAt(in + 4), SwapLongAt(in + 8)};
}

FileListEntry DecodeFileListEntry(const uint8_t* in) {
  FileListEntry entry;
  // The drive in the first four bytes is skipped.
  CopyFieldText(entry.path, in + 4, kPathField);
  CopyFieldText(entry.name, in + 36, kNameField);
  entry.length = SwapLongAt(in + 52);
  return entry;
}

FolderEntry DecodeFolderEntry(const uint8_t* in) {
  FolderEntry entry;
  CopyFieldText(entry.name, in, kFolderEntrySize);
  return entry;
}

void EncodeTag(uint8_t* out, const char* tag) {
  std::memset(out, 0, kTagField);
  if (tag == nullptr) return;
  // A 4-character tag fills the field and leaves no NUL.
  for (size_t i = 0; i < kTagField && tag[i] != '\0'; ++i) out[i] = static_cast<uint8_t>(tag[i]);
}

}  // namespace kamvio
