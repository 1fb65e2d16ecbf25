// SPDX-License-Identifier: MIT
// The USB transport of the virtual camera (Linux): the camera as a USB
// still-image function through FunctionFS, so that a board with a USB device
// controller (or dummy_udc in a test kernel) is a camera any computer can
// plug in.
//
// DIR is where `mount -t functionfs NAME DIR` mounted the function. Start
// writes the descriptors (interface class 6/1/1, one bulk IN and one bulk
// OUT endpoint, 64-byte packets at full speed and 512 at high speed) and the
// interface string to DIR/ep0; once DIR/ep1 exists the gadget may be bound
// to a UDC. ep0 answers the still-image class requests (GET_DEVICE_STATUS,
// DEVICE_RESET, CANCEL) and stalls the rest; DEVICE_RESET drops what the
// camera holds of an unfinished request, as a camera starts afresh.
//
// The bus is the camera's one link: bulk OUT (ep2) feeds one engine
// connection, bulk IN (ep1) carries its replies. A reply is one transfer:
// whole packets as its pieces come (a fault's delays kept), then a short
// last packet, or a zero-length packet after a whole number of them, so a
// host that reads with a bigger buffer than the reply sees where it ends.
// A link the engine closes (the drop fault) is an unplug: every FunctionFS
// file is closed, which unbinds the gadget; the function is then set up
// again, ready for the next bind. A host reset or unplug ends the link too.
#ifndef KAMVIO_CAMERA_FUNCTIONFS_SERVER_H
#define KAMVIO_CAMERA_FUNCTIONFS_SERVER_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "camera/engine.h"

namespace kamvio::camera {

class FunctionFsServer {
 public:
  FunctionFsServer(Engine& engine, std::string dir);
  ~FunctionFsServer();
  FunctionFsServer(const FunctionFsServer&) = delete;
  FunctionFsServer& operator=(const FunctionFsServer&) = delete;

  // Writes the descriptors and starts serving on background threads. False
  // with *error set when DIR is not a FunctionFS mount we can use.
  bool Start(std::string* error);
  // Ends every transfer in progress and closes the function (the gadget
  // unbinds).
  void Stop();

 private:
  bool OpenFunction(std::string* error);  // ep0 with descriptors, ep1, ep2
  void CloseFunction();
  void ServeLoop();
  void Ep0Loop();
  void HandleSetup(const void* request);
  bool SendReply(const EngineOutput& out, CameraConnection* conn, bool* unplug);
  bool Pause(uint32_t ms);  // false once Stop was called
  void Interrupt(std::thread& thread, std::atomic<bool>& done);
  void StopEp0();

  Engine& engine_;
  std::string dir_;
  int ep0_ = -1, in_ = -1, out_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ep0Stop_{false}, ep0Done_{false}, serveDone_{false};
  std::atomic<uint32_t> resets_{0};  // Device Reset Requests, ep0 thread
  uint32_t resetsSeen_ = 0;          // the serve thread's
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  std::thread ep0Thread_, serveThread_;
  bool started_ = false;
};

}  // namespace kamvio::camera

#endif
