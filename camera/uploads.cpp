// SPDX-License-Identifier: MIT
// WriteFileData: uploads, block by block. A block at offset 0 starts a file
// (a temporary one, see Storage::BeginUpload); each further block must follow
// the last at the same total; the last byte commits the file under its name.
// A refused block drops the upload and its temporary file, and its code is
// the outcome of the link's next GetStatus; an accepted block leaves none.
// Unfinished uploads belong to their link and go when it closes.
#include <cstdint>
#include <string>

#include "camera/commands.h"
#include "camera/result_codes.h"

namespace kamvio::camera {

namespace {

constexpr size_t kMaxUploadsPerLink = 16;

}  // namespace

int16_t Handlers::WriteFileData(Exchange& x) {
  auto& uploads = x.link.uploads_;
  std::string key;
  auto refuse = [&](int16_t rc) {
    if (!key.empty()) uploads.erase(key);  // removes the temporary file
    return rc;
  };
  if (x.size < wire::kBlockRequestSize) return refuse(code::kBadRequest);
  wire::BlockRequest block = wire::DecodeBlockRequest(x.payload);
  key = block.file.path.text + '\n' + block.file.name.text;
  const uint8_t* data = x.payload + wire::kBlockRequestSize;
  const size_t n = x.size - wire::kBlockRequestSize;
  const uint32_t packetSize = static_cast<uint32_t>(x.size + wire::kHeaderSize);

  if (x.fault.refuseCode) return refuse(*x.fault.refuseCode);
  if (x.fault.resultCode) return refuse(*x.fault.resultCode);
  if (packetSize > x.camera.properties_.Number("mhbs")) return refuse(code::kWriteTooLarge);
  if (block.length != n) return refuse(code::kBadRequest);
  int16_t rc = code::kOk;
  if (block.dataType != 0) return refuse(code::kBadParameter);
  if (!FileRefUsable(block.file, &rc)) return refuse(rc);

  auto it = uploads.find(key);
  if (block.offset == 0) {
    // A block at offset 0 starts the file afresh, dropping an unfinished try.
    if (it != uploads.end()) uploads.erase(it);
    if (uploads.size() >= kMaxUploadsPerLink) return refuse(code::kStorageError);
    CameraConnection::UploadState state;
    rc = x.camera.storage_.BeginUpload(block.file.path.text, block.file.name.text, &state.file);
    if (rc != code::kOk) return refuse(rc);
    state.total = block.totalSize;
    it = uploads.emplace(key, std::move(state)).first;
  } else if (it == uploads.end() || block.offset != it->second.received ||
             block.totalSize != it->second.total) {
    return refuse(code::kWriteOrder);
  }
  CameraConnection::UploadState& up = it->second;
  if (uint64_t{block.offset} + n > up.total) return refuse(code::kWriteTooLarge);
  rc = up.file->Append(data, n);
  if (rc != code::kOk) return refuse(rc);
  up.received += static_cast<uint32_t>(n);
  if (up.received == up.total) {
    rc = up.file->Commit();
    uploads.erase(it);
    if (rc != code::kOk) return rc;
  }
  x.report = false;  // accepted
  return code::kOk;
}

}  // namespace kamvio::camera
