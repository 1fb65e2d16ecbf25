// The virtual camera's protocol engine (see engine.h): request assembly,
// one handler per command, and the application of injected faults.
#include "camera/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "camera/result_codes.h"

namespace kamvio::camera {

namespace {

using wire::GetU32;

constexpr size_t kStatusSize = 16;
constexpr size_t kMaxUploadsPerLink = 16;
// Image files are read whole to find their size and capture time; larger
// files are not treated as pictures.
constexpr uint64_t kMaxImageFile = 64ull * 1024 * 1024;
constexpr size_t kMaxCacheEntries = 64;
// Estimate of one picture's size while the card holds none.
constexpr uint64_t kDefaultPictureSize = 64 * 1024;

std::string Hex(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

uint8_t Bcd(int v) {
  v = ((v % 100) + 100) % 100;
  return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

bool LocalTime(std::time_t t, std::tm* out) {
#if defined(_WIN32)
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

// Wire strings that are not NUL-terminated inside their field are refused.
bool FileRefUsable(const wire::FileRef& ref, int16_t* rc) {
  if (ref.drive != wire::kDrive) {
    *rc = code::kBadParameter;
    return false;
  }
  if (!ref.path.terminated || !ref.name.terminated) {
    *rc = code::kBadPath;
    return false;
  }
  return true;
}

}  // namespace

std::string ValidateOptions(const CameraOptions& o) {
  if (o.dir.empty()) return "no card folder given";
  Storage probe(o.dir, nullptr);
  if (!probe.Valid()) return "the card folder '" + o.dir + "' is not a directory";
  if (o.mhbs < 81 || o.mhbs > wire::kMaxPacket) {
    return "mhbs must lie between 81 and " + std::to_string(wire::kMaxPacket);
  }
  if (o.thumbWidth < 2 || o.thumbWidth > 4096 || o.thumbWidth % 2 != 0) {
    return "the thumbnail width must be even, 2 to 4096";
  }
  if (o.thumbHeight < 1 || o.thumbHeight > 4096) return "the thumbnail height must be 1 to 4096";
  if (o.captureWidth < 16 || o.captureWidth > 8192 || o.captureHeight < 16 ||
      o.captureHeight > 8192) {
    return "the capture size must be 16 to 8192 pixels each way";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Engine

Engine::Engine(CameraOptions options, std::unique_ptr<ImageCodec> codec)
    : options_(std::move(options)),
      codec_(codec ? std::move(codec) : MakeDefaultImageCodec()),
      storage_(options_.dir, [this](const std::string& m) { Warn(m); }),
      properties_(options_.mhbs) {
  std::string problem = ValidateOptions(options_);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

Engine::~Engine() = default;

std::unique_ptr<CameraConnection> Engine::Connect() {
  std::unique_ptr<CameraConnection> link(new CameraConnection(*this));
  std::lock_guard<std::mutex> lock(channelMutex_);
  link->id_ = nextLinkId_++;
  return link;
}

ChannelReport Engine::Channel() {
  std::lock_guard<std::mutex> lock(channelMutex_);
  SettleSuspects(nullptr);
  ChannelReport report = channel_;
  report.violations += suspects_.size();  // still open after the camera stopped
  return report;
}

void Engine::ChannelRequestStarts(CameraConnection* link, uint16_t command) {
  if (!options_.checkChannel) return;
  std::lock_guard<std::mutex> lock(channelMutex_);
  SettleSuspects(link);
  ++channel_.requests;
  // A request without an immediate reply lets its sender go on once the
  // bytes are in the socket, so when the camera reads it says nothing about
  // when it was sent: it is not judged, and it does not take the channel.
  if (command == wire::kWriteFileData || command == wire::kEraseFile) return;
  // Nor is one from a client that has gone: it was sent before it died, and
  // the camera may read it late.
  if (link->peerGone_ && link->peerGone_()) return;
  CameraConnection* owner = channelOwner_;
  if (owner != nullptr && owner != link) {
    std::string what = "link " + std::to_string(link->id_) + " started a request (command " +
                       Hex(command) + ") while link " + std::to_string(owner->id_) + " (command " +
                       Hex(owner->lastCommand_) + ")" +
                       (channelState_ == ChannelState::kTransfer ? " was between the blocks of a transfer"
                                                                 : " had an exchange in flight");
    if (!owner->peerGone_ || !owner->peerGone_()) {
      // A killed holder's link may still look open for a moment after the
      // lock it held was freed: a violation only if it sends again, or is
      // still there 200 ms on, with its client alive.
      suspects_.push_back(Suspect{owner, std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                                  std::move(what)});
    }
  }
  channelOwner_ = link;
  channelState_ = ChannelState::kExchange;
  link->lastCommand_ = command;
}

void Engine::SettleSuspects(const CameraConnection* active) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = suspects_.begin(); it != suspects_.end();) {
    const CameraConnection* link = it->link;
    if (link->peerGone_ && link->peerGone_()) {
      // Dead after all: even a request of its own read now was sent before
      // it died, while it still held the lock.
      it = suspects_.erase(it);
    } else if (link == active || now > it->deadline) {
      // The first few say what happened; the count tells the rest.
      if (++channel_.violations <= 10) Warn("check: " + it->what);
      it = suspects_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::ChannelRequestDone(CameraConnection* link, bool replied, bool moreToCome) {
  if (!options_.checkChannel) return;
  std::lock_guard<std::mutex> lock(channelMutex_);
  if (channelOwner_ != link) return;  // another link broke in; that was counted
  if (replied) {
    channelState_ = moreToCome ? ChannelState::kReplyingMore : ChannelState::kReplying;
  } else if (moreToCome) {
    channelState_ = ChannelState::kTransfer;
  } else {
    channelOwner_ = nullptr;
    channelState_ = ChannelState::kIdle;
  }
}

void Engine::ChannelDelivered(CameraConnection* link) {
  if (!options_.checkChannel) return;
  std::lock_guard<std::mutex> lock(channelMutex_);
  if (channelOwner_ != link) return;
  if (channelState_ == ChannelState::kReplying) {
    channelOwner_ = nullptr;
    channelState_ = ChannelState::kIdle;
  } else if (channelState_ == ChannelState::kReplyingMore) {
    channelState_ = ChannelState::kTransfer;
  }
}

void Engine::ChannelClosed(CameraConnection* link) {
  std::lock_guard<std::mutex> lock(channelMutex_);
  // Gone soon after another link broke in: it was dead, not ignoring the lock.
  const auto now = std::chrono::steady_clock::now();
  suspects_.remove_if([&](const Suspect& s) { return s.link == link && now <= s.deadline; });
  SettleSuspects(nullptr);
  if (channelOwner_ != link) return;
  channelOwner_ = nullptr;
  channelState_ = ChannelState::kIdle;
}

void Engine::Warn(const std::string& message) const {
  if (options_.warn) {
    options_.warn(message);
  } else {
    std::cerr << "kamvio-camera: " << message << std::endl;
  }
}

uint32_t Engine::Property(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_.Number(name);
}

std::vector<std::vector<uint8_t>> Engine::Requests() const {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return requests_;
}

void Engine::ClearRequests() {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  requests_.clear();
}

const Engine::ImageInfo& Engine::Info(const CardFile& file) {
  std::string key = Storage::Fingerprint(file);
  auto it = infoCache_.find(key);
  if (it != infoCache_.end()) return it->second;
  if (infoCache_.size() >= kMaxCacheEntries) infoCache_.clear();
  ImageInfo info;
  std::vector<uint8_t> bytes;
  if (file.size <= kMaxImageFile && Storage::ReadAll(file, &bytes) == code::kOk) {
    info.isJpeg = codec_->ReadJpegSize(bytes.data(), bytes.size(), &info.width, &info.height);
    info.hasCaptureTime = info.isJpeg &&
                          codec_->ReadCaptureTime(bytes.data(), bytes.size(), &info.captureTime);
  }
  return infoCache_.emplace(key, info).first->second;
}

const std::vector<uint8_t>* Engine::Thumbnail(const CardFile& file) {
  std::string key = Storage::Fingerprint(file);
  auto it = thumbCache_.find(key);
  if (it != thumbCache_.end()) return &it->second;
  if (file.size > kMaxImageFile) return nullptr;
  std::vector<uint8_t> bytes, rgb, uyvy;
  if (Storage::ReadAll(file, &bytes) != code::kOk ||
      !codec_->DecodeScaledRgb(bytes.data(), bytes.size(), options_.thumbWidth,
                               options_.thumbHeight, &rgb)) {
    return nullptr;
  }
  RgbToUyvy127(rgb.data(), options_.thumbWidth, options_.thumbHeight, &uyvy);
  if (thumbCache_.size() >= kMaxCacheEntries) thumbCache_.clear();
  return &thumbCache_.emplace(key, std::move(uyvy)).first->second;
}

int16_t Engine::QueryFiles(const uint8_t* p, size_t n, std::vector<uint8_t>* payload) {
  std::vector<CardFile> files;
  if (n == 8) {
    if (GetU32(p) != 1 || GetU32(p + 4) != 0) return code::kBadParameter;
    files = storage_.ListFiles();
  } else if (n == 4 + wire::kFileRefSize) {
    if (GetU32(p) != 0) return code::kBadParameter;
    wire::FileRef ref = wire::DecodeFileRef(p + 4);
    int16_t rc = code::kOk;
    if (!FileRefUsable(ref, &rc)) return rc;
    CardFile file;
    rc = storage_.FindFile(ref.path.text, ref.name.text, &file);
    if (rc != code::kOk) return rc;
    files.push_back(file);
  } else {
    return code::kBadRequest;
  }
  wire::AppendU32(payload, static_cast<uint32_t>(files.size()));
  for (const CardFile& f : files) {
    // The library joins path and name without a separator.
    std::string path = f.folder.empty() ? "" : f.folder + "/";
    wire::AppendFileListEntry(payload, path, f.name, static_cast<uint32_t>(f.size),
                              Storage::PictureNumber(f.name));
  }
  return code::kOk;
}

int16_t Engine::QueryFolder(const uint8_t* p, size_t n, std::vector<uint8_t>* payload) {
  if (n != 4 + wire::kPathField) return code::kBadRequest;
  if (GetU32(p) != wire::kDrive) return code::kBadParameter;
  wire::FieldText path = wire::DecodeField(p + 4, wire::kPathField);
  if (!path.terminated) return code::kBadPath;
  std::vector<FolderItem> items;
  int16_t rc = storage_.ListFolder(path.text, &items);
  if (rc != code::kOk) return rc;
  wire::AppendU32(payload, static_cast<uint32_t>(items.size()));
  for (const FolderItem& item : items) {
    wire::AppendFolderEntry(payload, item.name,
                            item.isFolder ? wire::EntryKind::kFolder : wire::EntryKind::kFile,
                            static_cast<uint32_t>(item.size));
  }
  return code::kOk;
}

int16_t Engine::QueryFileTag(const uint8_t* p, size_t n, std::vector<uint8_t>* payload) {
  if (n != wire::kFileRefSize + 4) return code::kBadRequest;
  wire::FileRef ref = wire::DecodeFileRef(p);
  std::string tag(reinterpret_cast<const char*>(p + wire::kFileRefSize), 4);
  if (tag != "imht" && tag != "imwd" && tag != "impn" && tag != "date" && tag != "time") {
    return code::kUnknownTag;
  }
  int16_t rc = code::kOk;
  if (!FileRefUsable(ref, &rc)) return rc;
  CardFile file;
  rc = storage_.FindFile(ref.path.text, ref.name.text, &file);
  if (rc != code::kOk) return rc;

  uint32_t kind = 1;  // 1: a number, 2: BCD bytes
  uint32_t value = 0;
  if (tag == "impn") {
    value = Storage::PictureNumber(file.name);
  } else if (tag == "imht" || tag == "imwd") {
    const ImageInfo& info = Info(file);
    if (!info.isJpeg) return code::kNotAnImage;
    value = static_cast<uint32_t>(tag == "imht" ? info.height : info.width);
  } else {
    const ImageInfo& info = Info(file);
    std::tm when{};
    if (info.hasCaptureTime) {
      when = info.captureTime;
    } else {
      std::time_t mtime = 0;
      if (!Storage::ModificationTime(file.hostPath, &mtime) || !LocalTime(mtime, &when)) {
        return code::kStorageError;
      }
    }
    kind = 2;
    uint8_t b[4] = {0, 0, 0, 0};
    if (tag == "date") {
      b[1] = Bcd(when.tm_mon + 1);
      b[2] = Bcd(when.tm_mday);
      b[3] = Bcd(when.tm_year + 1900);
    } else {
      b[1] = Bcd(when.tm_hour);
      b[2] = Bcd(when.tm_min);
      b[3] = Bcd(when.tm_sec);
    }
    value = GetU32(b);
  }
  wire::AppendU32(payload, kind);
  payload->insert(payload->end(), tag.begin(), tag.end());
  wire::AppendU32(payload, 4);
  wire::AppendU32(payload, value);
  return code::kOk;
}

int16_t Engine::ReadFileData(const uint8_t* p, size_t n, uint32_t shortBy,
                             std::vector<uint8_t>* payload) {
  if (n != wire::kBlockRequestSize) return code::kBadRequest;
  wire::BlockRequest req = wire::DecodeBlockRequest(p);
  if (req.dataType > 1) return code::kBadParameter;
  int16_t rc = code::kOk;
  if (!FileRefUsable(req.file, &rc)) return rc;
  CardFile file;
  rc = storage_.FindFile(req.file.path.text, req.file.name.text, &file);
  if (rc != code::kOk) return rc;

  const std::vector<uint8_t>* thumb = nullptr;
  uint64_t total = file.size;
  if (req.dataType == 1) {
    thumb = Thumbnail(file);
    if (thumb == nullptr) return code::kNotAnImage;
    total = thumb->size();
  }
  if (req.offset > total) return code::kBadParameter;
  uint64_t count = std::min<uint64_t>({req.length, total - req.offset, properties_.Number("mhbs")});
  count -= std::min<uint64_t>(count, shortBy);

  std::vector<uint8_t> data;
  if (thumb != nullptr) {
    data.assign(thumb->begin() + static_cast<std::ptrdiff_t>(req.offset),
                thumb->begin() + static_cast<std::ptrdiff_t>(req.offset + count));
  } else {
    rc = Storage::ReadAt(file, req.offset, static_cast<size_t>(count), &data);
    if (rc != code::kOk) return rc;
  }
  wire::AppendDataDescriptor(payload, req.offset, static_cast<uint32_t>(data.size()),
                             static_cast<uint32_t>(total));
  if (req.dataType == 1) {
    wire::AppendThumbnailDescriptor(payload, static_cast<uint32_t>(options_.thumbHeight),
                                    static_cast<uint32_t>(options_.thumbWidth));
  }
  payload->insert(payload->end(), data.begin(), data.end());
  return code::kOk;
}

int16_t Engine::PictureCounts(std::vector<uint8_t>* payload) {
  uint64_t used = 0, imageBytes = 0;
  uint32_t pictures = 0;
  for (const CardFile& f : storage_.ListFiles()) {
    used += f.size;
    if (Storage::IsImageName(f.name)) {
      ++pictures;
      imageBytes += f.size;
    }
  }
  uint64_t average = pictures > 0 ? std::max<uint64_t>(1, imageBytes / pictures) : kDefaultPictureSize;
  uint64_t free = options_.cardCapacity > used ? options_.cardCapacity - used : 0;
  wire::AppendU32(payload, pictures);
  wire::AppendU32(payload, static_cast<uint32_t>(std::min<uint64_t>(free / average, 0xFFFFFFFFu)));
  return code::kOk;
}

int16_t Engine::TakePicture() {
  const int w = options_.captureWidth, h = options_.captureHeight;
  uint64_t used = 0;
  uint32_t pictures = 0;
  for (const CardFile& f : storage_.ListFiles()) {
    used += f.size;
    pictures += Storage::IsImageName(f.name) ? 1 : 0;
  }
  // A gradient whose blue level changes from picture to picture, so that
  // consecutive captures differ.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      px[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      px[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      px[2] = static_cast<uint8_t>((pictures * 53 + 64) % 256);
    }
  }
  std::vector<uint8_t> jpeg;
  int quality = static_cast<int>(properties_.Number("iqlt"));
  if (!codec_->EncodeJpeg(rgb.data(), w, h, quality, &jpeg)) return code::kGeneralError;
  if (used + jpeg.size() > options_.cardCapacity) return code::kCardFull;
  CardFile stored;
  return storage_.StorePicture(jpeg, &stored);
}

// ---------------------------------------------------------------------------
// CameraConnection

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
      engine_.ChannelRequestStarts(this, wire::DecodeHeader(packet_.data()).command);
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
  if (engine_.options_.recordRequests) {
    std::lock_guard<std::mutex> lock(engine_.requestsMutex_);
    engine_.requests_.push_back(packet_);
  }
  wire::Header header = wire::DecodeHeader(packet_.data());
  FaultDecision fault = engine_.faults_.OnRequest(header.command);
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
  if (fault.resultCode) wire::PutU16(reply.data() + 10, static_cast<uint16_t>(*fault.resultCode));
  Emit(std::move(reply), fault, out);
}

void CameraConnection::Emit(std::vector<uint8_t> reply, const FaultDecision& fault,
                            EngineOutput* out) {
  if (fault.dropAfter) dropBudget_ = *fault.dropAfter;
  if (dropBudget_) {
    if (reply.size() >= *dropBudget_) {
      reply.resize(static_cast<size_t>(*dropBudget_));
      closed_ = true;
    } else {
      *dropBudget_ -= reply.size();
    }
  }
  size_t piece = fault.pieceSize > 0 ? fault.pieceSize : std::max<size_t>(reply.size(), 1);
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
  Engine& e = engine_;
  const uint16_t command = header.command;
  const bool deferred = command == wire::kEraseFile || command == wire::kWriteFileData;
  if (header.version != 1) {
    if (deferred) {
      pending_ = code::kBadRequest;
      return false;
    }
    wire::AppendReplyHeader(reply, command, code::kBadRequest, 0);
    return true;
  }

  std::vector<uint8_t> body;
  int16_t rc = code::kOk;
  uint16_t replyCommand = command;
  switch (command) {
    case wire::kGetStatus: {
      if (pending_) {
        replyCommand = wire::kPendingOutcome;
        rc = *pending_;
        pending_.reset();
      }
      uint8_t status[kStatusSize] = {};
      wire::PutU32(status + 4, 1);  // protocol revision
      wire::PutU32(status + 8, static_cast<uint32_t>(uploads_.size()));
      wire::PutU32(status + 12, e.properties_.Number("btlv"));
      body.assign(status, status + kStatusSize);
      break;
    }
    case wire::kGetProperty:
      if (size == 4) {
        rc = e.properties_.Get(std::string(reinterpret_cast<const char*>(payload), 4), &body);
      } else {
        rc = size == 0 ? code::kBadParameter : code::kBadRequest;
      }
      break;
    case wire::kSetProperty: {
      std::string name(reinterpret_cast<const char*>(payload), std::min<size_t>(size, 4));
      if (size == 8) {
        rc = e.properties_.SetNumber(name, GetU32(payload + 4));
      } else if (size == 36) {
        rc = e.properties_.SetText(name, payload + 4, 32);
      } else {
        rc = code::kBadRequest;
      }
      break;
    }
    case wire::kPrepareCapture:
      if (size != 4) {
        rc = code::kBadRequest;
      } else if (GetU32(payload) != 1) {
        rc = code::kBadParameter;
      } else {
        prepared_ = true;
      }
      break;
    case wire::kTakePicture:
      if (size != 8) {
        rc = code::kBadRequest;
      } else if (!prepared_) {
        rc = code::kNotPrepared;
      } else {
        prepared_ = false;
        rc = e.TakePicture();
      }
      break;
    case wire::kQueryFiles:
      rc = e.QueryFiles(payload, size, &body);
      // A failed query still carries a count, of 0.
      if (rc != code::kOk && size == 4 + wire::kFileRefSize) {
        body.clear();
        wire::AppendU32(&body, 0);
      }
      break;
    case wire::kReadFileData:
      rc = e.ReadFileData(payload, size, fault.shortBy, &body);
      if (rc == code::kOk) {
        // The holder asks for the rest under the same hold of the lock.
        moreToCome_ = uint64_t{GetU32(body.data())} + GetU32(body.data() + 4) < GetU32(body.data() + 8);
      } else {
        // The reader expects the descriptors whatever happens; a total of 0
        // and no data tell it to stop.
        body.clear();
        wire::AppendDataDescriptor(&body, 0, 0, 0);
        if (size == wire::kBlockRequestSize && GetU32(payload + 52) != 0) {
          wire::AppendThumbnailDescriptor(&body, 0, 0);
        }
      }
      break;
    case wire::kEraseFile:
      if (fault.resultCode) {
        pending_ = *fault.resultCode;  // reported as failed, so not done
      } else if (size != wire::kFileRefSize) {
        pending_ = code::kBadRequest;
      } else {
        wire::FileRef ref = wire::DecodeFileRef(payload);
        int16_t erc = code::kOk;
        pending_ = FileRefUsable(ref, &erc) ? e.storage_.Erase(ref.path.text, ref.name.text) : erc;
      }
      return false;
    case wire::kWriteFileData:
      WriteBlock(payload, size, static_cast<uint32_t>(size + wire::kHeaderSize), fault);
      return false;
    case wire::kGetPictureCounts:
      rc = e.PictureCounts(&body);
      break;
    case wire::kQueryFileTag:
      rc = e.QueryFileTag(payload, size, &body);
      if (rc != code::kOk) body.clear();
      break;
    case wire::kQueryFolder:
      rc = e.QueryFolder(payload, size, &body);
      if (rc != code::kOk) body.clear();
      break;
    default:
      rc = code::kUnknownCommand;
      break;
  }
  wire::AppendReplyHeader(reply, replyCommand, rc, static_cast<uint32_t>(body.size()));
  reply->insert(reply->end(), body.begin(), body.end());
  return true;
}

void CameraConnection::WriteBlock(const uint8_t* payload, size_t size, uint32_t packetSize,
                                  const FaultDecision& fault) {
  std::string key;
  auto refuse = [&](int16_t rc) {
    if (!key.empty()) uploads_.erase(key);  // removes the temporary file
    pending_ = rc;
  };
  if (size < wire::kBlockRequestSize) return refuse(code::kBadRequest);
  wire::BlockRequest block = wire::DecodeBlockRequest(payload);
  key = block.file.path.text + '\n' + block.file.name.text;
  const uint8_t* data = payload + wire::kBlockRequestSize;
  const size_t n = size - wire::kBlockRequestSize;

  if (fault.refuseCode) return refuse(*fault.refuseCode);
  if (fault.resultCode) return refuse(*fault.resultCode);
  if (packetSize > engine_.properties_.Number("mhbs")) return refuse(code::kWriteTooLarge);
  if (block.length != n) return refuse(code::kBadRequest);
  int16_t rc = code::kOk;
  if (block.dataType != 0) return refuse(code::kBadParameter);
  if (!FileRefUsable(block.file, &rc)) return refuse(rc);

  auto it = uploads_.find(key);
  if (block.offset == 0) {
    // A block at offset 0 starts the file afresh, dropping an unfinished try.
    if (it != uploads_.end()) uploads_.erase(it);
    if (uploads_.size() >= kMaxUploadsPerLink) return refuse(code::kStorageError);
    UploadState state;
    rc = engine_.storage_.BeginUpload(block.file.path.text, block.file.name.text, &state.file);
    if (rc != code::kOk) return refuse(rc);
    state.total = block.totalSize;
    it = uploads_.emplace(key, std::move(state)).first;
  } else if (it == uploads_.end() || block.offset != it->second.received ||
             block.totalSize != it->second.total) {
    return refuse(code::kWriteOrder);
  }
  UploadState& up = it->second;
  if (uint64_t{block.offset} + n > up.total) return refuse(code::kWriteTooLarge);
  rc = up.file->Append(data, n);
  if (rc != code::kOk) return refuse(rc);
  up.received += static_cast<uint32_t>(n);
  if (up.received == up.total) {
    rc = up.file->Commit();
    uploads_.erase(it);
    if (rc != code::kOk) pending_ = rc;
  }
}

}  // namespace kamvio::camera
