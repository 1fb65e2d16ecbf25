// Progress bar state and drawing.
#include "cli/progress.h"

#include <cstdio>

namespace kamvio::cli {
namespace {

// Used on the CLI's one thread only: the library calls back on the thread
// that started the transfer.
bool g_enabled = false;
bool g_drawn = false;
int g_last = -1;
std::string g_label;

void KAMVIO_CALL Draw(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == g_last) return;
  g_last = percent;
  constexpr int kWidth = 30;
  int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r%-24.24s [%.*s%*s] %3d%%", g_label.c_str(), filled,
               "##############################", kWidth - filled, "", percent);
  std::fflush(stderr);
  g_drawn = true;
}

}  // namespace

void EnableProgress(bool enabled) { g_enabled = enabled; }

ProgressCallback BeginProgress(const std::string& label) {
  g_label = label;
  g_drawn = false;
  g_last = -1;
  return g_enabled ? &Draw : nullptr;
}

void EndProgress() {
  if (g_drawn) std::fputc('\n', stderr);
  g_drawn = false;
}

}  // namespace kamvio::cli
