// SPDX-License-Identifier: MIT
// File listings: the camera's files and one folder's entries as packed
// NUL-terminated strings.
#ifndef QXKAMVIO_CATALOGUE_LISTINGS_H
#define QXKAMVIO_CATALOGUE_LISTINGS_H

#include <cstdint>

#include "protocol/records.h"

namespace kamvio {

inline constexpr int32_t kAllFilesArea = 0x41000;
inline constexpr int32_t kFolderArea = 0x3000;

// Entry index of an all-files reply area: its path (slashes turned into
// backslashes) and its name. path holds 33 bytes, name 17.
void KamvioGetFileInfo(const uint8_t* area, int32_t index, char* path, char* name);

}  // namespace kamvio

#endif  // QXKAMVIO_CATALOGUE_LISTINGS_H
