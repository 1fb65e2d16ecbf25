// SPDX-License-Identifier: MIT
// The command set: request layouts and the reply each exchange reads.
#include "protocol/exchanges.h"

#include <cstring>

namespace kamvio {
namespace {

// A request under construction: header then payload, in one local buffer.
class Request {
 public:
  // payloadSize can be at most 68, the room in bytes_ after the header. Payload bytes the caller
  // doesn't set go out as zeros. The header's length leaves out its own four bytes: a 4-byte
  // payload gives length 12 in a 16-byte packet.
  Request(CommandCode command, uint32_t payloadSize) : size_(kHeaderSize + payloadSize) {
    std::memset(bytes_, 0, sizeof bytes_);
    PacketHeader header;
    InitPacketHeader(&header, 8 + payloadSize, static_cast<uint16_t>(command), 0);
    std::memcpy(bytes_, &header, kHeaderSize);
  }
  uint8_t* payload() { return bytes_ + kHeaderSize; }
  // The transaction points into bytes_, so this Request must outlive the RunTransaction call that
  // uses it.
  Transaction Make(ReplyRead reply, void* buffer = nullptr, int32_t capacity = 0, int32_t* stored = nullptr) {
    Transaction t;
    t.request = bytes_;
    t.requestSize = size_;
    t.reply = reply;
    t.buffer = buffer;
    t.capacity = capacity;
    t.stored = stored;
    return t;
  }

 private:
  uint8_t bytes_[kHeaderSize + 68];  // the largest fixed request
  uint32_t size_;
};

// A refusal returns before RunTransaction can zero the count, so it is zeroed here and callers
// don't see a stale one.
int Refused(int32_t* stored) {
  if (stored != nullptr) *stored = 0;
  return 0;
}

}  // namespace

int GetPropertyExchange(CameraSession& session, const char* name, void* buffer, int32_t capacity,
                        int32_t* stored) {
  Request request(CommandCode::GetProperty, name != nullptr ? 4 : 0);
  if (name != nullptr) EncodeTag(request.payload(), name);
  return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
}

// A number is four bytes in host order at value, sent big-endian, and blockLength is ignored; a
// block goes out byte for byte.
int SetPropertyExchange(CameraSession& session, const char* name, int isBlock, const void* value,
                        int32_t blockLength) {
  if (name == nullptr) return 0;
  if (isBlock == 0 && value == nullptr) return 0;
  if (isBlock != 0 && (blockLength < 0 || blockLength > kSetPropertyBlockMax ||
                       (blockLength > 0 && value == nullptr))) {
    return 0;  // a cut block would set a different value
  }
  // A block takes its full 32 bytes on the wire: a 5-byte block is followed by 27 zeros, and its
  // length isn't sent.
  Request request(CommandCode::SetProperty, isBlock == 0 ? 8 : 4 + kSetPropertyBlockMax);
  EncodeTag(request.payload(), name);
  if (isBlock == 0) {
    uint32_t number;
    std::memcpy(&number, value, sizeof number);
    PutLongAt(request.payload() + 4, number);
  } else if (blockLength > 0) {
    std::memcpy(request.payload() + 4, value, static_cast<size_t>(blockLength));
  }
  PacketHeader reply{};
  Transaction t = request.Make(ReplyRead::kHeader);
  t.replyHeader = &reply;
  if (!RunTransaction(session, t)) return 0;
  // RunTransaction returning 1 says only that the header arrived; the camera's verdict is in
  // result.
  return reply.result == 0 ? 1 : 0;
}

int PrepareCaptureExchange(CameraSession& session) {
  Request request(CommandCode::PrepareCapture, 4);
  PutLongAt(request.payload(), 1);
  // Only a failed lock or write gives 0 here; a nonzero result code in the reply still lands in
  // lastError.
  return RunTransaction(session, request.Make(ReplyRead::kHeaderIgnored));
}

int TakePictureExchange(CameraSession& session) {
  Request request(CommandCode::TakePicture, 8);
  PacketHeader reply{};
  Transaction t = request.Make(ReplyRead::kHeader);
  t.replyHeader = &reply;
  if (!RunTransaction(session, t)) return 0;
  return reply.result == 0 ? 1 : 0;
}

int QueryFilesExchange(CameraSession& session, const char* path, const char* name, void* buffer,
                       int32_t capacity, int32_t* stored) {
  // The first long is 1 for all files and 0 for a single one, where the file reference follows it
  // at offset 4.
  if (name == nullptr) {
    Request request(CommandCode::QueryFiles, 8);
    PutLongAt(request.payload(), 1);
    return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
  }
  Request request(CommandCode::QueryFiles, 4 + kFileRefSize);
  if (!EncodeFileRef(request.payload() + 4, path, name)) return Refused(stored);
  return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
}

int EraseFileExchange(CameraSession& session, const char* path, const char* name) {
  Request request(CommandCode::EraseFile, kFileRefSize);
  if (!EncodeFileRef(request.payload(), path, name)) return 0;
  // A 1 means only that the request went out; the outcome comes in a separate reply,
  // kPendingOutcomeReply, which isn't read here.
  return RunTransaction(session, request.Make(ReplyRead::kNone));
}

int GetPictureCountsExchange(CameraSession& session, void* buffer, int32_t capacity, int32_t* stored) {
  Request request(CommandCode::GetPictureCounts, 0);
  return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
}

int QueryFileTagExchange(CameraSession& session, const char* path, const char* name, const char* tag,
                         void* buffer, int32_t capacity, int32_t* stored) {
  // The tag follows the 52-byte file reference, so the payload is 56 bytes; a null tag is sent as
  // four zeros.
  Request request(CommandCode::QueryFileTag, kFileRefSize + kTagField);
  if (!EncodeFileRef(request.payload(), path, name)) return Refused(stored);
  EncodeTag(request.payload() + kFileRefSize, tag);
  return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
}

int QueryFolderExchange(CameraSession& session, const char* path, void* buffer, int32_t capacity,
                        int32_t* stored) {
  // The copy below relies on this check: path is non-null and at most 31 characters, so the zeroed
  // field keeps its NUL.
  if (!FitsField(path, kPathField)) return Refused(stored);
  Request request(CommandCode::QueryFolder, 4 + kPathField);
  PutLongAt(request.payload(), kDrive);
  std::memcpy(request.payload() + 4, path, std::strlen(path));
  return RunTransaction(session, request.Make(ReplyRead::kHeaderAndPayload, buffer, capacity, stored));
}

// The block is encoded straight into out, which must hold 80 bytes. The length 76 is the 8 header
// bytes after the length field plus the 68-byte block.
uint32_t BuildReadFileDataRequest(uint8_t* out, const BlockRequest& block) {
  if (!EncodeBlockRequest(out + kHeaderSize, block)) return 0;
  PacketHeader header;
  InitPacketHeader(&header, 76, static_cast<uint16_t>(CommandCode::ReadFileData), 0);
  std::memcpy(out, &header, kHeaderSize);
  return kReadFileDataRequestSize;
}

// The length counts the data too: 1000 data bytes give a length of 1076 and a return of 1080. data
// may be null when block.length is 0.
uint32_t BuildWriteFileDataRequest(uint8_t* out, const BlockRequest& block, const void* data) {
  if (!EncodeBlockRequest(out + kHeaderSize, block)) return 0;
  PacketHeader header;
  InitPacketHeader(&header, 76 + block.length, static_cast<uint16_t>(CommandCode::WriteFileData), 0);
  std::memcpy(out, &header, kHeaderSize);
  if (block.length > 0) std::memcpy(out + kReadFileDataRequestSize, data, block.length);
  return kReadFileDataRequestSize + block.length;
}

}  // namespace kamvio
