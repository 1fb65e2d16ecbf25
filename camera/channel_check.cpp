// SPDX-License-Identifier: MIT
// Check mode of the virtual camera (see the chart in engine.h): all links
// share the one channel of a real camera, and a request that starts on one
// link while another keeps the channel busy is a violation of the camera lock.
#include <chrono>
#include <cstdio>
#include <string>

#include "camera/commands.h"
#include "camera/engine.h"

namespace kamvio::camera {

namespace {

std::string Hex(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

}  // namespace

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
  if (IsDeferred(command)) return;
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

}  // namespace kamvio::camera
