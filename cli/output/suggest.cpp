// SPDX-License-Identifier: MIT
// Suggestions for a mistyped word (see suggest.h).
#include "cli/output/suggest.h"

#include <algorithm>

namespace kamvio::cli {
namespace {

// Edits (insert, delete, change, swap of neighbours) from a to b.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one, as people type it.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestName(const std::string& typed, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 3;  // more than two edits away is no suggestion
  for (const std::string& name : names) {
    size_t d = EditDistance(typed, name);
    // A prefix ("capt") is as good as one edit.
    if (name.compare(0, typed.size(), typed) == 0 && !typed.empty()) d = std::min<size_t>(d, 1);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace kamvio::cli
