// SPDX-License-Identifier: MIT
// What a fuzz target hands its replay driver: the hand-made inputs that reach
// deep paths, each with a name. The driver runs them, then many inputs that it
// derives from them with a fixed-seed generator.
#ifndef KAMVIO_FUZZ_REPLAY_H
#define KAMVIO_FUZZ_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kamvio::fuzz {

using Bytes = std::vector<uint8_t>;

struct Seed {
  std::string name;
  Bytes input;
};

// Defined once per target, beside its entry point.
std::vector<Seed> Seeds();

// Big-endian pieces for writing seeds.
inline void PutU16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
inline void PutU32(Bytes* out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
// text, then zero fill to width (text longer than width is cut, unterminated).
inline void PutField(Bytes* out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) out->push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}
inline void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// A packet: the 12-byte header (version 1) and its payload.
inline Bytes Packet(uint16_t command, int16_t result, const Bytes& payload) {
  Bytes b;
  PutU32(&b, static_cast<uint32_t>(8 + payload.size()));
  b.insert(b.end(), {1, 0, 0, 0});
  PutU16(&b, command);
  PutU16(&b, static_cast<uint16_t>(result));
  Append(&b, payload);
  return b;
}

}  // namespace kamvio::fuzz

#endif  // KAMVIO_FUZZ_REPLAY_H
