// SPDX-License-Identifier: MIT
// One exchange function per command. Each builds its request in a local
// buffer and runs the transaction pattern; strings that do not fit their
// wire fields are refused (nothing is sent, the result is 0).
//
// stored (optional): the payload bytes that landed in buffer, so callers
// never read what did not arrive.
#ifndef QXKAMVIO_PROTOCOL_EXCHANGES_H
#define QXKAMVIO_PROTOCOL_EXCHANGES_H

#include <cstdint>

#include "protocol/commands.h"
#include "protocol/records.h"
#include "protocol/transaction.h"

namespace kamvio {

inline constexpr int32_t kSetPropertyBlockMax = 32;

int GetPropertyExchange(CameraSession& session, const char* name, void* buffer, int32_t capacity,
                        int32_t* stored = nullptr);
// 1 when the request was written, the reply header read and its result is 0.
int SetPropertyExchange(CameraSession& session, const char* name, int isBlock, const void* value,
                        int32_t blockLength);
// The reply header is read and a failed read ignored; nonzero when written.
int PrepareCaptureExchange(CameraSession& session);
// 1 when the request was written and the reply header read with result 0.
int TakePictureExchange(CameraSession& session);
// name null: all files (path ignored); else the one file path/name.
int QueryFilesExchange(CameraSession& session, const char* path, const char* name, void* buffer,
                       int32_t capacity, int32_t* stored = nullptr);
// Writes the request and reads nothing: nonzero when written.
int EraseFileExchange(CameraSession& session, const char* path, const char* name);
int GetPictureCountsExchange(CameraSession& session, void* buffer, int32_t capacity, int32_t* stored = nullptr);
int QueryFileTagExchange(CameraSession& session, const char* path, const char* name, const char* tag,
                         void* buffer, int32_t capacity, int32_t* stored = nullptr);
int QueryFolderExchange(CameraSession& session, const char* path, void* buffer, int32_t capacity,
                        int32_t* stored = nullptr);

// Request builders shared by the transfer loops; each returns the packet's
// total length, or 0 when a string does not fit.
inline constexpr uint32_t kReadFileDataRequestSize = 80;
uint32_t BuildReadFileDataRequest(uint8_t* out, const BlockRequest& block);
// out holds 80 + block.length bytes; the data are copied after the header.
uint32_t BuildWriteFileDataRequest(uint8_t* out, const BlockRequest& block, const void* data);

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_EXCHANGES_H
