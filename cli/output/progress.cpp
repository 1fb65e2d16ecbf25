// SPDX-License-Identifier: MIT
// Progress lines and JSON progress events (see progress.h).
#include "cli/output/progress.h"

#include <chrono>
#include <cstdio>

#include "cli/output/output.h"
#include "cli/os/platform.h"

namespace kamvio::cli {
namespace {

using Clock = std::chrono::steady_clock;

// g_drawn says whether a line is on the terminal that EndProgress must erase. g_last is the
// percentage last shown; -1 matches no clamped value, so the first report gets through.
ProgressMode g_mode = ProgressMode::kOff;
bool g_drawn = false;
int g_last = -1;

// The done counts move only in FileDone, so a file still in transfer adds nothing to them.
struct Batch {
  bool active = false;
  int files = 0;
  uint64_t bytes = 0;
  int doneFiles = 0;
  uint64_t doneBytes = 0;
  Clock::time_point start;
};
Batch g_batch;

std::string Megabytes(uint64_t bytes) {
  char text[32];
  const double mb = static_cast<double>(bytes) / 1e6;
  // Decimal megabytes: 2,100,000 bytes give "2.1 MB" and 23,000,000 give "23 MB".
  std::snprintf(text, sizeof text, mb < 10 ? "%.1f MB" : "%.0f MB", mb);
  return text;
}

double SecondsLeft(uint64_t doneBytes) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - g_batch.start).count();
  // -1 stands for unknown: in the first second, or with no finished bytes, there is no rate to go
  // by.
  if (elapsed < 1 || doneBytes == 0) return -1;
  // Assumes the average rate so far holds: 10 s for 2 MB of 10 MB leaves 10 * 8 / 2 = 40 s. The
  // subtraction is unsigned, so doneBytes must not exceed the batch's total.
  return elapsed * static_cast<double>(g_batch.bytes - doneBytes) / static_cast<double>(doneBytes);
}

void Show(const std::string& label, int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // A repeated percentage is dropped, so frequent callbacks cost no more than about a hundred
  // redraws per file as it advances.
  if (percent == g_last) return;
  g_last = percent;
  if (g_mode == ProgressMode::kJsonEvents) {
    Json o{{"type", "progress"}, {"path", label}, {"percent", percent}};
    if (g_batch.active) {
      o["done_files"] = g_batch.doneFiles;
      o["files"] = g_batch.files;
      o["done_bytes"] = g_batch.doneBytes;
      o["bytes"] = g_batch.bytes;
      const double left = SecondsLeft(g_batch.doneBytes);
      o["seconds_left"] = left < 0 ? Json(nullptr) : Json(static_cast<long long>(left + 0.5));
    }
    EmitJson(o);
    return;
  }
  std::string shown = label;
  if (g_batch.active) {
    shown = BatchStanding(g_batch.doneFiles, g_batch.files, g_batch.doneBytes, g_batch.bytes,
                          SecondsLeft(g_batch.doneBytes)) +
            "  " + label;
  }
  // Re-read the width each time: the terminal may be resized mid-transfer.
  // "\r...\033[K" redraws one line in place and clears what a longer one left.
  std::string line = ProgressLine(shown, percent, platform::TerminalColumns());
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  g_drawn = true;
}

}  // namespace

std::string BatchStanding(int doneFiles, int files, uint64_t doneBytes, uint64_t bytes, double secondsLeft) {
  std::string text = std::to_string(doneFiles) + "/" + std::to_string(files) + ", " + Megabytes(doneBytes) +
                     " of " + Megabytes(bytes);
  if (secondsLeft >= 0) {
    const long long s = static_cast<long long>(secondsLeft + 0.5);
    char left[32];
    // 3725 s reads "1:02:05 left" and 12 s reads "0:12 left".
    if (s >= 3600) {
      std::snprintf(left, sizeof left, "%lld:%02lld:%02lld left", s / 3600, s / 60 % 60, s % 60);
    } else {
      std::snprintf(left, sizeof left, "%lld:%02lld left", s / 60, s % 60);
    }
    text += std::string(", ") + left;
  }
  return text;
}

std::string ProgressLine(const std::string& label, int percent, int columns) {
  const int room = columns - 1;
  char tail[8];
  std::snprintf(tail, sizeof tail, " %3d%%", percent);
  // A space, three digits' width and the percent sign; this holds for 0 to 100, the range Show
  // clamps to.
  const int tailWidth = 5;
  const int labelWidth = static_cast<int>(label.size());
  if (labelWidth + tailWidth > room) {
    // Too narrow even for label and percentage: keep the end of the label,
    // where the file name is.
    int keep = room - tailWidth - 1;
    // With no room for even one label character, the percentage stands alone, without its leading
    // space and cut to the room there is.
    if (keep < 1) return std::string(tail + 1).substr(0, room > 0 ? static_cast<size_t>(room) : 0);
    return "…" + label.substr(label.size() - static_cast<size_t>(keep)) + tail;
  }
  // With 80 columns and a 20-character label, 79 - 20 - 5 - 3 = 51, capped to 30; at 50 percent,
  // 15 of them are filled.
  int barWidth = room - labelWidth - tailWidth - 3;  // " [" and "]"
  if (barWidth > 30) barWidth = 30;
  if (barWidth < 5) return label + tail;
  // Rounds down, so the bar is full only at 100: 99 percent of 30 gives 29.
  int filled = percent * barWidth / 100;
  return label + " [" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(barWidth - filled), ' ') + "]" + tail;
}

void SetProgressMode(ProgressMode mode) { g_mode = mode; }

qxkamvio::Progress FileProgress(const std::string& label) {
  // Starting afresh lets a new file show a percentage that the previous one ended on.
  g_drawn = false;
  g_last = -1;
  if (g_mode == ProgressMode::kOff) return {};
  // The label is captured by copy, so the function can outlive the caller's string.
  return [label](int percent) { Show(label, percent); };
}

void EndProgress() {
  if (g_drawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  g_drawn = false;
  g_last = -1;  // the next line starts afresh
}

bool ProgressOnTerminal() { return g_mode == ProgressMode::kBar; }

void ActivityProgress(const std::string& text) {
  static std::string shown;
  // The same text is drawn again once EndProgress has cleared the line, because g_drawn is then
  // false.
  if (g_mode != ProgressMode::kBar || (g_drawn && text == shown)) return;
  shown = text;
  const int room = platform::TerminalColumns() - 1;
  const std::string line = static_cast<int>(text.size()) > room && room > 0 ? text.substr(0, room) : text;
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  g_drawn = true;
}

void StepProgress(const std::string& what, int done, int total) {
  if (g_mode == ProgressMode::kOff || total <= 0) return;
  // Widened before multiplying, since done * 100 would overflow a 32-bit int above 21,474,836
  // items.
  const int percent = static_cast<int>(int64_t{done} * 100 / total);
  if (percent == g_last) return;  // redrawn once per percent, however many items
  Show(what + " " + std::to_string(done) + "/" + std::to_string(total), percent);
}

BatchProgress::BatchProgress(int files, uint64_t bytes) {
  // Overwrites the one shared batch and starts its clock, so only one BatchProgress may be alive
  // at a time.
  g_batch = Batch{true, files, bytes, 0, 0, Clock::now()};
}

BatchProgress::~BatchProgress() { g_batch.active = false; }

// Prints nothing itself; the new totals appear with the next percentage Show lets through.
void BatchProgress::FileDone(uint64_t bytes) {
  ++g_batch.doneFiles;
  g_batch.doneBytes += bytes;
}

}  // namespace kamvio::cli
