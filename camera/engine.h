// The virtual camera's protocol engine, independent of any transport.
//
// An Engine is one camera: its card, its properties, its fault plan. Each
// client link gets a CameraConnection, which is fed the bytes that arrive in
// whatever pieces the transport delivers; it assembles whole request packets
// and, only once a request has fully arrived, answers it. The answer is a
// list of pieces, each with a delay to wait before sending it, and possibly
// the instruction to close the link afterwards; the transport carries them
// out.
//
// What belongs to a link rather than to the camera: the deferred outcome of
// EraseFile and WriteFileData (answered to that link's next GetStatus, with
// reply command 0xFFBC), a PrepareCapture waiting for its TakePicture, and
// unfinished uploads (removed when the link closes).
//
// Threads: any number of connections may be fed from different threads; the
// engine serialises the camera's work. One connection must not be fed from
// two threads at once.
#ifndef KAMVIO_CAMERA_ENGINE_H
#define KAMVIO_CAMERA_ENGINE_H

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/faults.h"
#include "camera/image_codec.h"
#include "camera/options.h"
#include "camera/properties.h"
#include "camera/storage.h"
#include "camera/wire.h"

namespace kamvio::camera {

struct ReplyPiece {
  std::vector<uint8_t> bytes;
  uint32_t delayMs = 0;  // wait this long before sending the piece
};

struct EngineOutput {
  std::vector<ReplyPiece> pieces;
  bool close = false;  // close the link once the pieces are sent
};

class Engine;

class CameraConnection {
 public:
  ~CameraConnection();
  CameraConnection(const CameraConnection&) = delete;
  CameraConnection& operator=(const CameraConnection&) = delete;

  // Takes the next bytes from the client; answers every request they
  // complete. After the camera has decided to close, further bytes are
  // ignored and close stays set.
  EngineOutput Feed(const uint8_t* data, size_t size);
  bool Closed() const { return closed_; }

 private:
  friend class Engine;
  explicit CameraConnection(Engine& engine) : engine_(engine) {}
  void HandlePacket(EngineOutput* out);
  bool Dispatch(const wire::Header& header, const uint8_t* payload, size_t size,
                const FaultDecision& fault, std::vector<uint8_t>* reply);
  void WriteBlock(const uint8_t* payload, size_t size, uint32_t packetSize,
                  const FaultDecision& fault);
  void Emit(std::vector<uint8_t> reply, const FaultDecision& fault, EngineOutput* out);

  struct UploadState {
    std::unique_ptr<Upload> file;
    uint32_t total = 0;
    uint32_t received = 0;
  };

  Engine& engine_;
  std::vector<uint8_t> packet_;      // the request being assembled
  std::optional<int16_t> pending_;   // outcome for the next GetStatus
  bool prepared_ = false;            // PrepareCapture seen, TakePicture not yet
  std::map<std::string, UploadState> uploads_;  // by "folder\nname" as sent
  std::optional<uint64_t> dropBudget_;  // reply bytes left before the link is dropped
  bool closed_ = false;
};

class Engine {
 public:
  // Throws std::invalid_argument when the options cannot serve a camera.
  explicit Engine(CameraOptions options, std::unique_ptr<ImageCodec> codec = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::unique_ptr<CameraConnection> Connect();

  FaultPlan& Faults() { return faults_; }
  // The card. Tests may read it at any time; changes are best made while no
  // request is being served.
  Storage& Card() { return storage_; }
  const CameraOptions& Options() const { return options_; }
  uint32_t Property(const std::string& name) const;

  // Every whole request received (when options.recordRequests is set).
  std::vector<std::vector<uint8_t>> Requests() const;
  void ClearRequests();

 private:
  friend class CameraConnection;
  struct ImageInfo {
    bool isJpeg = false;
    int width = 0, height = 0;
    bool hasCaptureTime = false;
    std::tm captureTime{};
  };
  // Both caches are keyed by Storage::Fingerprint.
  const ImageInfo& Info(const CardFile& file);
  const std::vector<uint8_t>* Thumbnail(const CardFile& file);
  void Warn(const std::string& message) const;

  // Command handlers; each returns the result code and appends the payload.
  int16_t QueryFiles(const uint8_t* p, size_t n, std::vector<uint8_t>* payload);
  int16_t QueryFolder(const uint8_t* p, size_t n, std::vector<uint8_t>* payload);
  int16_t QueryFileTag(const uint8_t* p, size_t n, std::vector<uint8_t>* payload);
  int16_t ReadFileData(const uint8_t* p, size_t n, uint32_t shortBy, std::vector<uint8_t>* payload);
  int16_t PictureCounts(std::vector<uint8_t>* payload);
  int16_t TakePicture();

  CameraOptions options_;
  std::unique_ptr<ImageCodec> codec_;
  Storage storage_;
  FaultPlan faults_;
  mutable std::mutex mutex_;  // guards everything below and all use of storage_ and codec_
  PropertyTable properties_;
  std::map<std::string, ImageInfo> infoCache_;
  std::map<std::string, std::vector<uint8_t>> thumbCache_;
  mutable std::mutex requestsMutex_;
  std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace kamvio::camera

#endif
