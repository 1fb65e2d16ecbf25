// SPDX-License-Identifier: MIT
// Byte helpers the tests share: data that shows a dropped, doubled or
// shifted byte, and text in a fixed-width wire field.
#ifndef QXKAMVIO_TESTS_SUPPORT_BYTES_H
#define QXKAMVIO_TESTS_SUPPORT_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kamvio::testing {

// n bytes where neighbours differ and the sequence does not repeat every 256
// bytes, so a block taken from the wrong offset does not compare equal.
// Different seeds give different data.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// s in a NUL-padded field of `width` bytes, cut to fit.
inline std::vector<uint8_t> Text(const std::string& s, size_t width) {
  std::vector<uint8_t> b(width, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), width));
  return b;
}

}  // namespace kamvio::testing

#endif
