// SPDX-License-Identifier: MIT
// info: what the camera keeps about one file.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_table.h"

namespace kamvio::cli {

// Builds the row for one FILE argument, whose text the three lambdas share through a shared_ptr
// that outlives this call. The options lambda fills it, usage refuses text that does not parse,
// and run counts on that check having been made. Run asks the camera once, then builds the text
// lines and the JSON object side by side and emits them together.
CommandRow InfoCommand() {
  auto file = std::make_shared<std::string>();
  CommandRow row;
  row.name = "info";
  row.help = "Size, dimensions, picture number, date and time of FILE";
  row.options = [file](CLI::App& c) {
    c.add_option("FILE", *file, "Camera file, e.g. DCIM/100KAMVI/IMG_0001.JPG")->required();
  };
  row.usage = [file](const CLI::App&) {
    CameraFile f;
    std::string error;
    return ParseCameraFile(*file, &f, &error) ? "" : error;
  };
  row.run = [file](Camera* camera) {
    CameraFile f;
    std::string error;
    // The result is not checked: usage has already parsed the same text.
    ParseCameraFile(*file, &f, &error);
    const std::string shown = DisplayPath(f);
    qxkamvio::FileInfo info;
    try {
      info = camera->session.Info(shown);
    } catch (const qxkamvio::CameraError& e) {
      return Report(FromCameraError(e, shown, "info-failed", "the camera did not answer"));
    }
    Json o{{"type", "info"}, {"path", shown}, {"size", info.size}};
    std::vector<std::string> lines = {"file: " + shown, "size: " + std::to_string(info.size)};
    // For a file that is not an image the three keys are absent from the JSON, not null.
    if (info.isImage) {
      lines.push_back("width: " + std::to_string(info.width));
      lines.push_back("height: " + std::to_string(info.height));
      lines.push_back("picture number: " + std::to_string(info.pictureNumber));
      o["width"] = info.width;
      o["height"] = info.height;
      o["number"] = info.pictureNumber;
    }
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                        "Saturday"};
    const qxkamvio::Timestamp& t = info.captured;
    char text[80];
    // The index is tested before the table is read: 3 prints Wednesday, 7 or -1 prints "?".
    std::snprintf(text, sizeof text, "date: %04d-%02d-%02d %02d:%02d:%02d %s", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.dayOfWeek >= 0 && t.dayOfWeek < 7 ? kDays[t.dayOfWeek] : "?");
    lines.push_back(text);
    // The buffer can be reused because push_back has copied the first text into a string.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    o["captured"] = text;
    EmitLines(lines, o);
    return kOk;
  };
  return row;
}

}  // namespace kamvio::cli
