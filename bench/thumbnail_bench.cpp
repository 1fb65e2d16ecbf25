// SPDX-License-Identifier: MIT
// Thumbnail colour conversion: the library's conversion on each of its code
// paths (AVX2, SSE2, the scalar tables), a naive per-pixel double-precision
// one, and libyuv's UYVYToARGB + ARGBToRGB24 (what a libyuv user calls to
// get 24-bit pixels from these samples), on the same images: the camera's
// 54 x 40 thumbnail, 160 x 120 and 640 x 480.
//
// Each iteration restores the input samples into the buffer first (the
// library converts in place); every variant pays that copy alike, and the
// library's figure includes its scratch block and copy. At the end the
// program prints, per image size, the median rate of the path in use over
// libyuv's. Run with repetitions and random interleaving (see README.md),
// so that a noisy moment hurts both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef KAMVIO_BENCH_LIBYUV
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#endif

#include "transfer/thumbnail.h"
#include "transfer/thumbnail_kernels.h"

namespace {

using kamvio::thumbnail::Path;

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

// The path the library chose on its own, taken before any benchmark picks one.
Path Best() {
  static const Path best = kamvio::thumbnail::PathInUse();
  return best;
}

enum class Variant { kLibrary, kNaive, kLibyuv };

void Convert(benchmark::State& state, Variant variant, Path path) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  if (variant == Variant::kLibrary && !kamvio::thumbnail::UsePath(path)) {
    state.SkipWithError("this path is not available here");
    return;
  }
  const std::vector<uint8_t> input = Samples(width, height);
  std::vector<uint8_t> buffer(static_cast<size_t>(width + 2) * height * 3);
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (auto _ : state) {
    std::memcpy(buffer.data(), input.data(), input.size());
    int32_t size = static_cast<int32_t>(input.size());
    int32_t w = width;
    int32_t h = height;
    switch (variant) {
      case Variant::kLibrary:
        benchmark::DoNotOptimize(kamvio::ConvertThumbnailToRgb(buffer.data(), &size, &w, &h));
        break;
      case Variant::kNaive:
        NaiveConvert(buffer.data(), &size, &w, h);
        break;
      case Variant::kLibyuv:
#ifdef KAMVIO_BENCH_LIBYUV
        libyuv::UYVYToARGB(buffer.data(), 2 * width, argb.data(), 4 * width, width, height);
        libyuv::ARGBToRGB24(argb.data(), 4 * width, buffer.data(), 3 * width, width, height);
#endif
        break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * width * height);
  kamvio::thumbnail::UsePath(Best());
}

void Sizes(benchmark::internal::Benchmark* b) { b->Args({54, 40})->Args({160, 120})->Args({640, 480}); }


BENCHMARK_CAPTURE(Convert, library_avx2, Variant::kLibrary, Path::kAvx2)->Name("Thumbnail/avx2")->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, library_sse2, Variant::kLibrary, Path::kSse2)->Name("Thumbnail/sse2")->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, library_tables, Variant::kLibrary, Path::kScalar)->Name("Thumbnail/tables")->Apply(Sizes);
BENCHMARK_CAPTURE(Convert, naive, Variant::kNaive, Path::kScalar)->Name("Thumbnail/naive_double")->Apply(Sizes);
#ifdef KAMVIO_BENCH_LIBYUV
BENCHMARK_CAPTURE(Convert, libyuv, Variant::kLibyuv, Path::kScalar)->Name("Thumbnail/libyuv")->Apply(Sizes);
#endif

// Prints as usual and keeps every repetition's rate, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: it goes into bench/README.md
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Each repetition, or the median alone when only aggregates are
      // reported.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      auto& into = median ? medians_ : rates_;
      into[run.run_name.function_name + "/" + run.run_name.args].push_back(rate->second.value);
    }
  }

  void PrintRatios() const {
    const std::string ours = std::string("Thumbnail/") + kamvio::thumbnail::PathName(Best());
    std::printf("\nmedian rate, Gpixel/s          %-10s %-10s %s\n", ours.c_str() + 10, "libyuv", "ratio");
    for (const char* size : {"54/40", "160/120", "640/480"}) {
      const double a = Median(ours + "/" + size);
      const double b = Median(std::string("Thumbnail/libyuv/") + size);
      if (a > 0 && b > 0) std::printf("%-30s %-10.3f %-10.3f %.2f\n", size, a / 1e9, b / 1e9, a / b);
    }
  }

 private:
  double Median(const std::string& name) const {
    std::vector<double> v;
    if (const auto it = rates_.find(name); it != rates_.end()) {
      v = it->second;
    } else if (const auto m = medians_.find(name); m != medians_.end()) {
      v = m->second;
    }
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;    // every repetition
  std::map<std::string, std::vector<double>> medians_;  // Google Benchmark's own medians
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Best();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
