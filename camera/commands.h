// SPDX-License-Identifier: MIT
// The virtual camera's commands as one table: each row names a command code,
// the handler that answers it, and whether the command is deferred (it gets
// no immediate reply; its outcome is answered to the link's next GetStatus,
// with reply command 0xFFBC). To add a command, write its handler and add a
// row; the connection (connection.cpp) finds the row, runs the handler with
// the engine's mutex held, and builds the reply from what it left behind.
//
// Handlers live in commands.cpp, except WriteFileData in uploads.cpp.
#ifndef KAMVIO_CAMERA_COMMANDS_H
#define KAMVIO_CAMERA_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/engine.h"
#include "camera/faults.h"
#include "camera/wire.h"

namespace kamvio::camera {

// One whole request on its way through its handler.
struct Exchange {
  Engine& camera;
  CameraConnection& link;
  const uint8_t* payload;  // what follows the header
  size_t size;
  const FaultDecision& fault;
  // Left by the handler for the reply:
  std::vector<uint8_t> body;  // the reply's payload
  uint16_t replyCommand;      // the request's command, or 0xFFBC for a pending outcome
  bool moreToCome = false;    // a ReadFileData block that did not reach the end of its item
  bool report = true;         // deferred: false when the request leaves no outcome to report
};

// Returns the result code: the reply's, or for a deferred command the
// outcome for the next GetStatus (unless the handler cleared x.report).
using Handler = int16_t (*)(Exchange& x);

struct CommandRow {
  uint16_t code;
  Handler handler;
  bool deferred;
};

// The row of a command, or nullptr for one this camera does not know.
const CommandRow* FindCommand(uint16_t code);
bool IsDeferred(uint16_t code);

// The handlers; they reach into the engine and the link, whose friends they are.
struct Handlers {
  static int16_t GetStatus(Exchange& x);
  static int16_t GetProperty(Exchange& x);
  static int16_t SetProperty(Exchange& x);
  static int16_t PrepareCapture(Exchange& x);
  static int16_t TakePicture(Exchange& x);
  static int16_t QueryFiles(Exchange& x);
  static int16_t ReadFileData(Exchange& x);
  static int16_t EraseFile(Exchange& x);
  static int16_t WriteFileData(Exchange& x);
  static int16_t GetPictureCounts(Exchange& x);
  static int16_t QueryFileTag(Exchange& x);
  static int16_t QueryFolder(Exchange& x);
};

// Wire strings that are not NUL-terminated inside their field are refused;
// so is a drive other than the card's. Sets *rc to the refusal.
bool FileRefUsable(const wire::FileRef& ref, int16_t* rc);

}  // namespace kamvio::camera

#endif
