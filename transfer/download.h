// SPDX-License-Identifier: MIT
// Downloading a file or its thumbnail in blocks of the camera's "mhbs" size.
#ifndef QXKAMVIO_TRANSFER_DOWNLOAD_H
#define QXKAMVIO_TRANSFER_DOWNLOAD_H

#include <cstdint>

#include "QxKamvio.h"

namespace kamvio {

// size: in, the buffer's capacity; out, the total the camera reported (not
// written when the transfer is abandoned). 1 when every block arrived with
// result code 0, else 0.
int DownloadFileData(int32_t dataType, const char* path, const char* name, uint8_t* buffer, int32_t* size,
                     int32_t* height, int32_t* width, ProgressCallback progress);

}  // namespace kamvio

#endif  // QXKAMVIO_TRANSFER_DOWNLOAD_H
