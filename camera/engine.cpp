// SPDX-License-Identifier: MIT
// The virtual camera's engine (see engine.h): construction, the request
// record, and the caches of what the card's images hold. A link's requests
// are assembled and answered in connection.cpp through the command table
// (commands.h); uploads are in uploads.cpp, check mode in channel_check.cpp.
#include "camera/engine.h"

#include <iostream>
#include <stdexcept>

#include "camera/result_codes.h"

namespace kamvio::camera {

namespace {

// Image files are read whole to find their size and capture time; larger
// files are not treated as pictures.
constexpr uint64_t kMaxImageFile = 64ull * 1024 * 1024;
// The limit applies to each cache separately. A full cache is emptied whole instead of evicting
// single entries.
constexpr size_t kMaxCacheEntries = 64;

}  // namespace

// Returns the first problem found, or an empty string when the options are usable.
std::string ValidateOptions(const CameraOptions& o) {
  if (o.dir.empty()) return "no card folder given";
  Storage probe(o.dir, nullptr);
  if (!probe.Valid()) return "the card folder '" + o.dir + "' is not a directory";
  if (o.mhbs < 81 || o.mhbs > wire::kMaxPacket) {
    return "mhbs must lie between 81 and " + std::to_string(wire::kMaxPacket);
  }
  // UYVY stores pixels in pairs that share their colour samples, so a row needs an even width.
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
  // This runs after the members are built, so Storage and PropertyTable receive options not yet
  // checked. They read options_, which is declared first; the parameter has been moved from by
  // then.
  std::string problem = ValidateOptions(options_);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

Engine::~Engine() = default;

std::unique_ptr<CameraConnection> Engine::Connect() {
  // The constructor is private to its friends, so std::make_unique could not call it. The link
  // keeps a reference to this engine and calls it from its destructor, so the engine must outlive
  // its links.
  std::unique_ptr<CameraConnection> link(new CameraConnection(*this));
  std::lock_guard<std::mutex> lock(channelMutex_);
  link->id_ = nextLinkId_++;
  return link;
}

void Engine::Warn(const std::string& message) const {
  if (options_.warn) {
    options_.warn(message);
  } else {
    std::cerr << "kamvio-camera: " << message << std::endl;
  }
}

// Takes mutex_, which is not recursive: calling this from a handler, where the mutex is already
// held, would deadlock.
uint32_t Engine::Property(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_.Number(name);
}

// Returns a copy made under the lock, so recording can go on while the caller reads it.
std::vector<std::vector<uint8_t>> Engine::Requests() const {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return requests_;
}

void Engine::ClearRequests() {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  requests_.clear();
}

// Call with mutex_ held. The reference lasts only until a later call empties the cache, so copy
// what must be kept. An unreadable or oversized file is cached too, with isJpeg false, and is not
// read again while its entry remains.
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

// Call with mutex_ held. Unlike Info, failures are not cached: they return nullptr and are tried
// again on the next call. The pointer holds until the cache is emptied.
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
  // Emptying waits until decoding has succeeded, so a bad file costs no cached thumbnails. The
  // 65th distinct picture clears the 64 held and becomes the only entry.
  if (thumbCache_.size() >= kMaxCacheEntries) thumbCache_.clear();
  return &thumbCache_.emplace(key, std::move(uyvy)).first->second;
}

}  // namespace kamvio::camera
