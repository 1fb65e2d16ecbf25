// SPDX-License-Identifier: MIT
// status and counts: what the camera is and holds.
#include <string>
#include <vector>

#include "cli/command_table.h"

namespace kamvio::cli {

// The listing is the one part this command must have. Model, counts and mhbs each sit in their own
// try block, so a failed read drops only its own lines and keys and the command still returns kOk.
CommandRow StatusCommand() {
  CommandRow row;
  row.name = "status";
  row.help = "Is the camera there? File and picture counts, block limit";
  row.run = [](Camera* camera) {
    // Runs outside the try blocks: if it throws, the exception leaves the lambda before anything
    // is printed.
    const CardListing card = ListCard(*camera);
    Json o{{"type", "status"}, {"connected", true}, {"camera", camera->where}};
    std::vector<std::string> lines = {"camera: connected (" + camera->where + ")"};
    try {
      const std::string model = camera->session.TextProperty("scpn");
      if (!model.empty()) {
        lines.push_back("model: " + model);
        o["model"] = model;
      }
    } catch (const std::exception&) {
    }
    lines.push_back("files: " + std::to_string(card.total));
    o["files"] = card.total;
    // With a total of 120 and Missing() of 20, files is 120 and listed is 100.
    o["listed"] = card.total - card.Missing();
    if (card.Missing() > 0) {
      lines.push_back("files the library cannot list: " + std::to_string(card.Missing()) +
                      " (see kamvio ls; an import reaches them in rounds)");
    }
    try {
      // Fetched once before either line is added, so a failure leaves out both lines and never
      // just one.
      const qxkamvio::Counts counts = camera->session.GetCounts();
      lines.push_back("pictures taken: " + std::to_string(counts.taken));
      lines.push_back("pictures remaining: " + std::to_string(counts.remaining));
      o["pictures_taken"] = counts.taken;
      o["pictures_remaining"] = counts.remaining;
    } catch (const std::exception&) {
    }
    try {
      const uint32_t mhbs = camera->session.Property("mhbs");
      lines.push_back("mhbs: " + std::to_string(mhbs));
      o["mhbs"] = mhbs;
    } catch (const std::exception&) {
    }
    // Text and JSON are gathered side by side and handed over together, so a new value has to be
    // added to both.
    EmitLines(lines, o);
    return kOk;
  };
  return row;
}

CommandRow CountsCommand() {
  CommandRow row;
  row.name = "counts";
  row.help = "Pictures taken and pictures that still fit";
  row.run = [](Camera* camera) {
    qxkamvio::Counts counts;
    try {
      // Here the counts are the whole answer, so unlike in status a CameraError is reported and
      // its result becomes the exit code.
      counts = camera->session.GetCounts();
    } catch (const qxkamvio::CameraError& e) {
      return Report(FromCameraError(e, "", "counts-failed", "cannot read the picture counts"));
    }
    Json o{{"type", "counts"}, {"pictures_taken", counts.taken}, {"pictures_remaining", counts.remaining}};
    EmitLines({"pictures taken: " + std::to_string(counts.taken),
               "pictures remaining: " + std::to_string(counts.remaining)},
              o);
    return kOk;
  };
  return row;
}

}  // namespace kamvio::cli
