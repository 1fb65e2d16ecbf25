// SPDX-License-Identifier: MIT
// Suggestions for a mistyped word: the closest of the known names.
#ifndef KAMVIO_CLI_SUGGEST_H
#define KAMVIO_CLI_SUGGEST_H

#include <string>
#include <vector>

namespace kamvio::cli {

// The closest of `names` to `typed`, or "" when none is close.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names);

}  // namespace kamvio::cli

#endif
