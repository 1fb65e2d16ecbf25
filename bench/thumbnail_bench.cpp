// Thumbnail colour conversion: the table-driven conversion against a naive
// per-pixel double-precision one, for the camera's 54 x 40 thumbnail and a
// larger 160 x 120 one. Each iteration restores the input samples first (the
// conversion works in place); both variants pay that copy alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer/thumbnail.h"

namespace {

std::vector<uint8_t> Samples(int width, int height) {
  std::vector<uint8_t> bytes(static_cast<size_t>(2) * width * height);
  uint32_t seed = 12345;
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

// The straightforward version: double arithmetic for every pixel, a heap
// scratch copy, no tables.
void NaiveConvert(uint8_t* buffer, int32_t* size, int32_t* width, int32_t height) {
  const int inWidth = *width;
  std::vector<uint8_t> scratch(buffer, buffer + *size);
  std::memset(buffer, 0xFF, static_cast<size_t>(*size));
  const int outWidth = inWidth == 54 ? 56 : inWidth;
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < inWidth; ++x) {
      const uint8_t* group = &scratch[static_cast<size_t>(2) * inWidth * r + 4 * static_cast<size_t>(x / 2)];
      const int cb = group[0], y = group[1 + 2 * (x % 2)], cr = group[2];
      const int oR = static_cast<int>(std::trunc((cr - 127) * -1.402));
      const int oG = static_cast<int>(std::trunc((cb - 127) * 0.34414 + (cr - 127) * 0.71414));
      const int oB = static_cast<int>(std::trunc((cb - 127) * -1.772));
      uint8_t* pixel = &buffer[3 * (static_cast<size_t>(outWidth) * r + x)];
      pixel[0] = Clamp(y - oB);
      pixel[1] = Clamp(y - oG);
      pixel[2] = Clamp(y - oR);
    }
    if (outWidth != inWidth) {
      std::memset(&buffer[3 * (static_cast<size_t>(outWidth) * r + inWidth)], 0xFF,
                  static_cast<size_t>(3 * (outWidth - inWidth)));
    }
  }
  *width = outWidth;
  *size = outWidth * height * 3;
}

template <bool kNaive>
void BM_ConvertThumbnail(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::vector<uint8_t> input = Samples(width, height);
  std::vector<uint8_t> buffer(static_cast<size_t>(width + 2) * height * 3);
  for (auto _ : state) {
    std::memcpy(buffer.data(), input.data(), input.size());
    int32_t size = static_cast<int32_t>(input.size());
    int32_t w = width;
    int32_t h = height;
    if (kNaive) {
      NaiveConvert(buffer.data(), &size, &w, h);
    } else {
      benchmark::DoNotOptimize(kamvio::ConvertThumbnailToRgb(buffer.data(), &size, &w, &h));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

BENCHMARK_TEMPLATE(BM_ConvertThumbnail, false)->Name("Thumbnail/tables")->Args({54, 40})->Args({160, 120});
BENCHMARK_TEMPLATE(BM_ConvertThumbnail, true)->Name("Thumbnail/naive_double")->Args({54, 40})->Args({160, 120});

}  // namespace
