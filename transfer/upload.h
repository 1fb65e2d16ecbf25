// SPDX-License-Identifier: MIT
// Uploading a file in blocks, and the poll that collects the camera's
// pending outcome of an upload block or an erase.
#ifndef QXKAMVIO_TRANSFER_UPLOAD_H
#define QXKAMVIO_TRANSFER_UPLOAD_H

#include <cstdint>

#include "QxKamvio.h"

namespace kamvio {

bool PollPendingResult(int32_t* outcome);
int UploadFileData(const char* path, const char* name, const uint8_t* data, int32_t length,
                   ProgressCallback progress);

}  // namespace kamvio

#endif  // QXKAMVIO_TRANSFER_UPLOAD_H
