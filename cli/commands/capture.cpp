// capture: take a picture. The new file's path alone goes to standard
// output, so `kamvio get "$(kamvio capture)"` works; its size is a detail.
#include <set>
#include <string>

#include "cli/command_table.h"

namespace kamvio::cli {

CommandRow CaptureCommand() {
  CommandRow row;
  row.name = "capture";
  row.help = "Take a picture and print the new file's path (its size with -v or --json)";
  row.run = [](Camera* camera) {
    std::string made;
    try {
      made = camera->session.Capture();
    } catch (const qxkamvio::CameraError& e) {
      return Report(FromCameraError(e, "", "capture-failed", e.what()));
    }
    Json o{{"type", "captured"}, {"camera", made}};
    uint64_t size = 0;
    Failure ignored;
    if (FileSize(*camera, FromListed(made), &size, &ignored)) {
      o["size"] = size;
      Detail(made + ": " + std::to_string(size) + " bytes");
    }
    Emit(made, o);
    return kOk;
  };
  row.otherWords = {{"shoot", "capture"}, {"snap", "capture"}};
  return row;
}

}  // namespace kamvio::cli
