// Progress bar drawing and JSON progress events (see progress.h).
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/output.h"

namespace kamvio::cli {
namespace {

// Used on the CLI's one thread only: the library calls back on the thread
// that started the transfer.
ProgressMode g_mode = ProgressMode::kOff;
bool g_drawn = false;
int g_last = -1;
std::string g_label;

int TerminalColumns() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void KAMVIO_CALL OnProgress(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == g_last) return;
  g_last = percent;
  if (g_mode == ProgressMode::kJsonEvents) {
    EmitJson(Json{{"type", "progress"}, {"path", g_label}, {"percent", percent}});
    return;
  }
  // Re-read the width each time: the terminal may be resized mid-transfer.
  // "\r...\033[K" redraws one line in place and clears what a longer one left.
  std::string line = ProgressLine(g_label, percent, TerminalColumns());
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  g_drawn = true;
}

}  // namespace

std::string ProgressLine(const std::string& label, int percent, int columns) {
  // One column stays free so that the cursor never wraps. With 80 columns room is 79: a label of
  // 20 would leave 51 for the bar, capped at 30; a label of 60 leaves 11; a label of 70 leaves 1,
  // below the minimum of 5, so the bar is dropped.
  const int room = columns - 1;
  char tail[8];
  std::snprintf(tail, sizeof tail, " %3d%%", percent);
  const int tailWidth = 5;
  const int labelWidth = static_cast<int>(label.size());
  if (labelWidth + tailWidth > room) {
    // Too narrow even for label and percentage: keep the end of the label,
    // where the file name is.
    int keep = room - tailWidth - 1;
    // No room for even one character of the label: only the percentage remains, without its
    // leading space and cut to the room there is, down to an empty string.
    if (keep < 1) return std::string(tail + 1).substr(0, room > 0 ? static_cast<size_t>(room) : 0);
    return "…" + label.substr(label.size() - static_cast<size_t>(keep)) + tail;
  }
  int barWidth = room - labelWidth - tailWidth - 3;  // " [" and "]"
  if (barWidth > 30) barWidth = 30;
  if (barWidth < 5) return label + tail;
  int filled = percent * barWidth / 100;
  return label + " [" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(barWidth - filled), ' ') + "]" + tail;
}

void SetProgressMode(ProgressMode mode) { g_mode = mode; }

ProgressCallback BeginProgress(const std::string& label) {
  g_label = label;
  g_drawn = false;
  g_last = -1;
  return g_mode == ProgressMode::kOff ? nullptr : &OnProgress;
}

void EndProgress() {
  if (g_drawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  g_drawn = false;
}

}  // namespace kamvio::cli
