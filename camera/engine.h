// SPDX-License-Identifier: MIT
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
// Where it lives: engine.cpp builds the camera and keeps its caches;
// connection.cpp assembles requests and shapes replies with faults; the
// commands are rows of one table (commands.h) with their handlers in
// commands.cpp and uploads.cpp; check mode is in channel_check.cpp.
//
// What belongs to a link rather than to the camera: the deferred outcome of
// EraseFile and WriteFileData (answered to that link's next GetStatus, with
// reply command 0xFFBC), a PrepareCapture waiting for its TakePicture, and
// unfinished uploads (removed when the link closes).
//
// Threads: any number of connections may be fed from different threads; the
// engine serialises the camera's work. One connection must not be fed from
// two threads at once.
//
// Check mode (options.checkChannel) models the one physical channel of a
// real camera, which every connection shares. The channel is busy from the
// header of a request until its reply goes out (the transport calls
// Delivered() just before the last piece), and between the blocks of a
// ReadFileData transfer that has not reached the end of its item (the
// library holds the camera lock across them). A request whose header arrives
// on another connection while the channel is busy is a lock violation: it is
// counted and reported through the warning output. A busy connection whose
// peer has gone (SetPeerGone) frees the channel, as a killed process's
// transfer ends on a real camera; one whose peer still looks alive is a
// suspect, and a violation when it sends again, or is still there 200 ms
// later, with its peer alive. A request that gets no immediate reply (EraseFile,
// WriteFileData) is not judged and leaves the channel as it is: its sender
// goes on once the bytes are in the socket, so when the camera reads them
// tells nothing about when they were sent; nor is a request from a link
// whose client has gone, which the camera may read after the client died.
//
//   idle --request header--> exchange --reply built--> replying
//   replying --Delivered()--> idle, or transfer when the item goes on
//   exchange --no reply (silence)--> idle
//   transfer --the same link's next request--> exchange
//   any busy state --its link closes or its peer is gone--> idle
#ifndef KAMVIO_CAMERA_ENGINE_H
#define KAMVIO_CAMERA_ENGINE_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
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
  uint32_t stallMs = 0;  // then read nothing from the link for this long
};

class Engine;
struct Handlers;  // the command handlers (commands.h)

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
  // Check mode: the transport is about to send the last piece of the last
  // Feed's output (after that the client may go on at once).
  void Delivered();
  // Check mode: tells whether the client has hung up; asked only while this
  // link keeps the channel busy and another link starts a request. May be
  // called from another link's thread.
  void SetPeerGone(std::function<bool()> peerGone) { peerGone_ = std::move(peerGone); }

 private:
  friend class Engine;
  friend struct Handlers;
  explicit CameraConnection(Engine& engine) : engine_(engine) {}
  void HandlePacket(EngineOutput* out);
  // Runs the request through its row of the command table; false when the
  // command gets no immediate reply.
  bool Dispatch(const wire::Header& header, const uint8_t* payload, size_t size,
                const FaultDecision& fault, std::vector<uint8_t>* reply);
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
  uint64_t id_ = 0;                      // for check-mode reports
  std::function<bool()> peerGone_;       // set before the first Feed
  bool moreToCome_ = false;              // the last ReadFileData left part of its item
  bool started_ = false;                 // the request being assembled was judged (check mode)
  uint16_t lastCommand_ = 0;             // of its last judged request; guarded by channelMutex_
};

// Counts of check mode, since the engine started.
struct ChannelReport {
  uint64_t requests = 0;
  uint64_t violations = 0;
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

  ChannelReport Channel();

  // Every whole request received (when options.recordRequests is set).
  std::vector<std::vector<uint8_t>> Requests() const;
  void ClearRequests();

 private:
  friend class CameraConnection;
  friend struct Handlers;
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

  // Check mode's channel model (see the chart above).
  enum class ChannelState { kIdle, kExchange, kReplying, kReplyingMore, kTransfer };
  void ChannelRequestStarts(CameraConnection* link, uint16_t command);
  void ChannelRequestDone(CameraConnection* link, bool replied, bool moreToCome);
  void ChannelDelivered(CameraConnection* link);
  void ChannelClosed(CameraConnection* link);
  void SettleSuspects(const CameraConnection* active);  // channelMutex_ held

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
  mutable std::mutex channelMutex_;  // guards the fields below
  uint64_t nextLinkId_ = 1;
  CameraConnection* channelOwner_ = nullptr;  // the link keeping the channel busy
  ChannelState channelState_ = ChannelState::kIdle;
  ChannelReport channel_;
  struct Suspect {
    const CameraConnection* link;  // removed from here before the link is freed
    std::chrono::steady_clock::time_point deadline;
    std::string what;
  };
  std::list<Suspect> suspects_;
};

}  // namespace kamvio::camera

#endif
