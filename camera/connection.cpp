// SPDX-License-Identifier: MIT
// One link of the virtual camera (see engine.h): request assembly from the
// pieces a transport delivers, the run of one request through its row of the
// command table (commands.h), and fault shaping of the reply: a replaced
// result code, pieces, delays, a link dropped after so many bytes.
#include <algorithm>
#include <mutex>

#include "camera/commands.h"
#include "camera/engine.h"
#include "camera/result_codes.h"

namespace kamvio::camera {

using wire::GetU32;

CameraConnection::~CameraConnection() { engine_.ChannelClosed(this); }  // uploads remove their temporary files

void CameraConnection::Delivered() { engine_.ChannelDelivered(this); }

EngineOutput CameraConnection::Feed(const uint8_t* data, size_t size) {
  EngineOutput out;
  while (size > 0 && !closed_) {
    if (packet_.size() < 4) {
      size_t take = std::min(size, 4 - packet_.size());
      packet_.insert(packet_.end(), data, data + take);
      data += take;
      size -= take;
      if (packet_.size() < 4) break;
      uint32_t length = GetU32(packet_.data());
      if (length < 8 || length > wire::kMaxPacket - 4) {
        // The framing is lost: say so if anyone listens, then hang up.
        std::vector<uint8_t> reply;
        wire::AppendReplyHeader(&reply, 0, code::kBadRequest, 0);
        out.pieces.push_back(ReplyPiece{std::move(reply), 0});
        closed_ = true;
        break;
      }
      packet_.reserve(length + 4);
    }
    size_t need = GetU32(packet_.data()) + 4 - packet_.size();
    size_t take = std::min(size, need);
    packet_.insert(packet_.end(), data, data + take);
    data += take;
    size -= take;
    if (!started_ && packet_.size() >= wire::kHeaderSize) {
      started_ = true;  // judged once its command is known
      const uint16_t command = wire::DecodeHeader(packet_.data()).command;
      engine_.ChannelRequestStarts(this, command);
      out.stallMs = std::max(out.stallMs, engine_.faults_.OnRequestStart(command));
    }
    if (take == need) {
      HandlePacket(&out);
      packet_.clear();
      started_ = false;
    }
  }
  out.close = closed_;
  return out;
}

void CameraConnection::HandlePacket(EngineOutput* out) {
  // Recording comes before the fault decision, so silenced requests are kept too.
  if (engine_.options_.recordRequests) {
    std::lock_guard<std::mutex> lock(engine_.requestsMutex_);
    engine_.requests_.push_back(packet_);
  }
  wire::Header header = wire::DecodeHeader(packet_.data());
  FaultDecision fault = engine_.faults_.OnRequest(header.command);
  // The handler does not run here, so the card and any pending outcome stay as they were.
  if (fault.silence) {
    engine_.ChannelRequestDone(this, false, false);
    return;
  }
  std::vector<uint8_t> reply;
  bool answered;
  moreToCome_ = false;
  {
    std::lock_guard<std::mutex> lock(engine_.mutex_);
    answered = Dispatch(header, packet_.data() + wire::kHeaderSize,
                        packet_.size() - wire::kHeaderSize, fault, &reply);
  }
  engine_.ChannelRequestDone(this, answered && !reply.empty(), moreToCome_);
  if (!answered) {
    // No reply of its own, but a drop fault still counts down from here.
    if (fault.dropAfter) Emit({}, fault, out);
    return;
  }
  // The handler has already run: only the reported code changes, while its effects and the reply's
  // body stand. Deferred commands returned above, so their stored outcome is not replaced.
  if (fault.resultCode) wire::PutU16(reply.data() + 10, static_cast<uint16_t>(*fault.resultCode));
  Emit(std::move(reply), fault, out);
}

void CameraConnection::Emit(std::vector<uint8_t> reply, const FaultDecision& fault,
                            EngineOutput* out) {
  // The budget belongs to the link and lasts across requests. With dropAfter 100, a 60-byte reply
  // leaves 40; a second 60-byte reply is cut to 40 and closes the link.
  if (fault.dropAfter) dropBudget_ = *fault.dropAfter;
  if (dropBudget_) {
    // Equality closes as well, so a budget of 0 drops the link even on an empty reply.
    if (reply.size() >= *dropBudget_) {
      reply.resize(static_cast<size_t>(*dropBudget_));
      closed_ = true;
    } else {
      *dropBudget_ -= reply.size();
    }
  }
  size_t piece = fault.pieceSize > 0 ? fault.pieceSize : std::max<size_t>(reply.size(), 1);
  // The first piece waits delayMs and later ones pieceDelayMs: 25 bytes with pieceSize 10 go out
  // as 10, 10 and 5.
  uint32_t delay = fault.delayMs;
  for (size_t pos = 0; pos < reply.size(); pos += piece) {
    size_t n = std::min(piece, reply.size() - pos);
    ReplyPiece p;
    p.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(pos),
                   reply.begin() + static_cast<std::ptrdiff_t>(pos + n));
    p.delayMs = delay;
    out->pieces.push_back(std::move(p));
    delay = fault.pieceDelayMs;
  }
}

bool CameraConnection::Dispatch(const wire::Header& header, const uint8_t* payload, size_t size,
                                const FaultDecision& fault, std::vector<uint8_t>* reply) {
  const CommandRow* row = FindCommand(header.command);
  // The version is checked before the unknown-command case, so a request wrong in both ways gets
  // kBadRequest.
  if (header.version != 1) {
    if (row != nullptr && row->deferred) {
      pending_ = code::kBadRequest;
      return false;
    }
    wire::AppendReplyHeader(reply, header.command, code::kBadRequest, 0);
    return true;
  }
  if (row == nullptr) {
    wire::AppendReplyHeader(reply, header.command, code::kUnknownCommand, 0);
    return true;
  }

  Exchange x{engine_, *this, payload, size, fault, {}, header.command};
  const int16_t rc = row->handler(x);
  if (row->deferred) {
    // There is one slot per link: a second reported outcome overwrites one that no GetStatus has
    // collected yet.
    if (x.report) pending_ = rc;
    return false;
  }
  moreToCome_ = x.moreToCome;
  wire::AppendReplyHeader(reply, x.replyCommand, rc, static_cast<uint32_t>(x.body.size()));
  reply->insert(reply->end(), x.body.begin(), x.body.end());
  return true;
}

}  // namespace kamvio::camera
