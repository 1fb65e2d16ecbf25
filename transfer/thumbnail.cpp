// SPDX-License-Identifier: MIT
// Thumbnail colour conversion: packed 4:2:2 samples (UYVY) from the camera are
// rewritten in place as 24-bit blue-green-red pixels, and a 54-pixel-wide
// thumbnail is widened to 56 with two white pixels on the right of each row.
//
// The arithmetic is the JFIF YCbCr-to-RGB conversion with this camera's own
// particulars: chroma bias 127, each colour offset computed in double
// precision and truncated toward zero, every component clamped to 0..255.
// Every offset depends only on Cb and/or Cr, so the double arithmetic runs
// once per possible value into tables, and a pixel costs a few lookups:
//   blue offset  from Cb          (256 entries)
//   red offset   from Cr          (256 entries)
//   green offset from (Cb, Cr)    (65536 entries; the sum of the two products
//                                  is truncated as a whole, so it cannot be
//                                  split into two one-dimensional tables)
//   clamp        of Y - offset    (one table over the whole possible range)
//
// Inputs that the camera should never send get a defined result rather than
// a read past the samples:
//   - height 0 converts nothing (size 0); a width <= 0, a negative height, or
//     dimensions whose output byte count does not fit in a signed 32-bit size
//     convert nothing either: the width stays as it was and size becomes 0.
//     In all these cases the first size bytes are filled with 0xFF, as for
//     height 0.
//   - An odd width: the whole pairs are converted; the lone last pixel of a
//     row (its two bytes hold Cb and Y) has no Cr, so it is written as grey
//     from its own Y (blue = green = red = Y).
//   - Input bytes at or beyond size are never read: a pixel whose samples lie
//     (even partly) past the input comes out white.
//
// Whole groups go through a vector kernel where the processor has one (see
// thumbnail_x86.cpp); the tables serve the rest of a row and other targets.
#include "transfer/thumbnail.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>

#include "host/host.h"
#include "transfer/thumbnail_kernels.h"

namespace kamvio {
namespace {

constexpr int kChromaBias = 127;
constexpr double kRedOnCr = -1.402;
constexpr double kGreenOnCb = 0.34414;
constexpr double kGreenOnCr = 0.71414;
constexpr double kBlueOnCb = -1.772;
constexpr int32_t kWidenedFrom = 54;
constexpr int32_t kWidenedTo = 56;

// Offsets are stored as kClampBias - offset, so that Y + entry indexes the
// clamp table directly. Offsets lie within -226..225, Y within 0..255.
constexpr int kClampBias = 256;
constexpr int kClampSize = 768;

struct Tables {
  int16_t blue[256];
  int16_t red[256];
  int16_t green[256 * 256];  // index Cb * 256 + Cr
  uint8_t clamp[kClampSize];

  Tables() {
    for (int c = 0; c < 256; ++c) {
      const int blueOffset = static_cast<int>((c - kChromaBias) * kBlueOnCb);
      const int redOffset = static_cast<int>((c - kChromaBias) * kRedOnCr);
      blue[c] = static_cast<int16_t>(kClampBias - blueOffset);
      red[c] = static_cast<int16_t>(kClampBias - redOffset);
    }
    for (int cb = 0; cb < 256; ++cb) {
      // The Cb product first, the Cr product added to it, then truncation.
      const double fromCb = (cb - kChromaBias) * kGreenOnCb;
      for (int cr = 0; cr < 256; ++cr) {
        const double sum = fromCb + (cr - kChromaBias) * kGreenOnCr;
        green[cb * 256 + cr] = static_cast<int16_t>(kClampBias - static_cast<int>(sum));
      }
    }
    for (int i = 0; i < kClampSize; ++i) {
      const int value = i - kClampBias;
      clamp[i] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
  }
};

const Tables& ConversionTables() {
  static const Tables tables;  // built once, thread-safe
  return tables;
}

// Converts `pairs` whole groups of one row.
inline void ConvertPairs(const Tables& t, const uint8_t* in, uint8_t* out, int32_t pairs) {
  for (int32_t p = 0; p < pairs; ++p, in += 4, out += 6) {
    const unsigned cb = in[0];
    const int y0 = in[1];
    const unsigned cr = in[2];
    const int y1 = in[3];
    const int b = t.blue[cb];
    const int g = t.green[(cb << 8) | cr];
    const int r = t.red[cr];
    out[0] = t.clamp[y0 + b];
    out[1] = t.clamp[y0 + g];
    out[2] = t.clamp[y0 + r];
    out[3] = t.clamp[y1 + b];
    out[4] = t.clamp[y1 + g];
    out[5] = t.clamp[y1 + r];
  }
}

using thumbnail::Path;

Path BestPath() {
#if KAMVIO_THUMBNAIL_AVX2
  if (__builtin_cpu_supports("avx2")) return Path::kAvx2;
#endif
#if KAMVIO_THUMBNAIL_X86
  return Path::kSse2;
#else
  return Path::kScalar;
#endif
}

// -1 until the first conversion (or UsePath) settles it.
std::atomic<int> g_path{-1};

Path CurrentPath() {
  int path = g_path.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(BestPath());
    g_path.store(path, std::memory_order_relaxed);
  }
  return static_cast<Path>(path);
}

using Kernel = int32_t (*)(const uint8_t*, uint8_t*, int32_t, bool);

// The path's vector kernel and its groups per step; nullptr for the tables.
Kernel KernelOf(Path path, int32_t* step) {
#if KAMVIO_THUMBNAIL_AVX2
  if (path == Path::kAvx2) {
    *step = 8;
    return thumbnail::ConvertPairsAvx2;
  }
#endif
#if KAMVIO_THUMBNAIL_X86
  if (path == Path::kSse2) {
    *step = 4;
    return thumbnail::ConvertPairsSse2;
  }
#endif
  (void)path;
  *step = 0;
  return nullptr;
}

using RowsKernel = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int32_t, int32_t);
using BackwardKernel = bool (*)(uint8_t*, ptrdiff_t, ptrdiff_t, int32_t, int32_t);

// The path's kernel for many rows in place, backward; nullptr for the tables.
BackwardKernel BackwardKernelOf(Path path) {
#if KAMVIO_THUMBNAIL_AVX2
  if (path == Path::kAvx2) return thumbnail::ConvertRowsBackwardAvx2;
#endif
#if KAMVIO_THUMBNAIL_X86
  if (path == Path::kSse2) return thumbnail::ConvertRowsBackwardSse2;
#endif
  (void)path;
  return nullptr;
}

// The path's kernel for many rows in one call; nullptr for the tables.
RowsKernel RowsKernelOf(Path path) {
#if KAMVIO_THUMBNAIL_AVX2
  if (path == Path::kAvx2) return thumbnail::ConvertRowsAvx2;
#endif
#if KAMVIO_THUMBNAIL_X86
  if (path == Path::kSse2) return thumbnail::ConvertRowsSse2;
#endif
  (void)path;
  return nullptr;
}

// Converts one row's `pairs` whole groups: the kernel takes what fills its
// steps, and the few groups left over go through it once more from a padded
// copy, so a vector path never needs the tables. Backward (kernels only):
// the leftover groups first, then the steps from the last, so that `out`
// may be `in` itself.
void ConvertRow(Path path, const uint8_t* in, uint8_t* out, int32_t pairs, bool backward = false) {
  int32_t step = 0;
  const Kernel kernel = KernelOf(path, &step);
  if (kernel == nullptr) {
    ConvertPairs(ConversionTables(), in, out, pairs);
    return;
  }
  const int32_t rest = pairs % step;
  const int32_t whole = pairs - rest;
  if (!backward) kernel(in, out, whole, false);
  if (rest > 0) {
    uint8_t samples[4 * 8] = {};
    uint8_t pixels[6 * 8];
    std::memcpy(samples, in + 4 * int64_t{whole}, static_cast<size_t>(4 * rest));
    kernel(samples, pixels, step, false);
    std::memcpy(out + 6 * int64_t{whole}, pixels, static_cast<size_t>(6 * rest));
  }
  if (backward) kernel(in, out, whole, true);
}

// Nothing to convert: the input counts as consumed (0xFF), the output is empty.
void ConvertNothing(uint8_t* buffer, int32_t* size) {
  if (*size > 0) std::memset(buffer, 0xFF, static_cast<size_t>(*size));
  *size = 0;
}

}  // namespace

int ConvertThumbnailToRgb(uint8_t* buffer, int32_t* size, int32_t* width, int32_t* height) {
  if (buffer == nullptr || size == nullptr || width == nullptr || height == nullptr) return 0;

  const int32_t inWidth = *width;
  const int32_t rows = *height;
  const int32_t inSize = *size;

  if (rows == 0) {
    ConvertNothing(buffer, size);
    if (inWidth == kWidenedFrom) *width = kWidenedTo;
    return 1;
  }
  if (inWidth <= 0 || rows < 0) {
    ConvertNothing(buffer, size);
    return 1;
  }
  const int32_t outWidth = inWidth == kWidenedFrom ? kWidenedTo : inWidth;
  // Compared by division: width x height x 3 of two camera-given int32s
  // can pass even int64.
  const int64_t outRowBytes = int64_t{3} * outWidth;
  if (rows > std::numeric_limits<int32_t>::max() / outRowBytes) {
    ConvertNothing(buffer, size);
    return 1;
  }
  const int64_t outBytes = outRowBytes * rows;

  // The output is larger than the input and overlaps it, so the samples are
  // read from a copy in local memory (size + 3 x height bytes).
  const int64_t available = inSize > 0 ? inSize : 0;
  const uint64_t scratchBytes = static_cast<uint64_t>(available) + uint64_t{3} * static_cast<uint64_t>(rows);
  if (scratchBytes > std::numeric_limits<size_t>::max()) return 0;
  const host::HostOps& ops = host::Host();
  auto* scratch = static_cast<uint8_t*>(ops.localAlloc(static_cast<size_t>(scratchBytes)));
  if (scratch == nullptr) return 0;

  const int64_t inRowBytes = int64_t{2} * inWidth;
  const int64_t needed = inRowBytes * rows;
  const int64_t copied = available < needed ? available : needed;
  const Path path = CurrentPath();
  const int32_t pairs = inWidth / 2;
  const bool lonePixel = (inWidth % 2) != 0;
  // Rows that follow one another in the input and in the output without a
  // lone or white pixel between them are one long row. A vector kernel
  // converts that backward in place, and the copy is not needed (the block
  // is still taken, so that running short of memory fails alike on every
  // path).
  const bool seamless = !lonePixel && outWidth == inWidth && copied == needed;
  int32_t step = 0;
  const bool hasKernel = KernelOf(path, &step) != nullptr;
  // A widened image (the camera's own 54-pixel thumbnail) converts in place
  // too, the last row first and each row from its end: output row r starts
  // at or after input row r, so nothing is written over samples still to be
  // read, provided a row's reach stays within its own output row (see
  // ConvertRowsBackwardAvx2). That spares the copy, a fifth of the time
  // at this size.
  const BackwardKernel backwardKernel = BackwardKernelOf(path);
  const int64_t reach = (int64_t{pairs} + thumbnail::kRowReach - 1) / thumbnail::kRowReach * thumbnail::kRowReach;
  const bool widenedInPlace = backwardKernel != nullptr && !lonePixel && pairs > 0 && copied == needed &&
                              outWidth != inWidth && outRowBytes >= 6 * reach;
  const bool inPlace = (seamless && hasKernel) || widenedInPlace;
  if (!inPlace) std::memcpy(scratch, buffer, static_cast<size_t>(copied));

  // Input bytes past the output keep the 0xFF fill; the output bytes are all
  // written below.
  if (available > outBytes) {
    std::memset(buffer + outBytes, 0xFF, static_cast<size_t>(available - outBytes));
  }

  // The leading rows whose samples all arrived, and whose reach past the
  // row (see kRowReach) stays within the scratch block and the output, go
  // through one kernel call: per row, a call and the kernel's constants
  // would cost as much as converting a 54-pixel row. The loop below leaves
  // their pixels be and writes their lone and white pixels, over whatever
  // the reach put there.
  int32_t fast = 0;
  const RowsKernel rowsKernel = RowsKernelOf(path);
  bool whitesDone = false;
  if (widenedInPlace) {
    whitesDone = backwardKernel(buffer, inRowBytes, outRowBytes, pairs, rows);
    fast = rows;
  } else if (rowsKernel != nullptr && !seamless && pairs > 0) {
    const int64_t byInput = copied - 4 * int64_t{pairs};
    const int64_t byScratch = static_cast<int64_t>(scratchBytes) - 4 * reach;
    const int64_t byOutput = outBytes - 6 * reach;
    if (byInput >= 0 && byScratch >= 0 && byOutput >= 0) {
      const int64_t last = std::min({byInput / inRowBytes, byScratch / inRowBytes, byOutput / outRowBytes});
      fast = static_cast<int32_t>(std::min<int64_t>(rows, last + 1));
      rowsKernel(scratch, inRowBytes, buffer, outRowBytes, pairs, fast);
    }
  }

  int32_t firstRow = seamless ? rows : 0;
  if (!lonePixel && fast > 0) {
    // Rows the kernels converted whole have only their white pixels left
    // (if the kernel did not paint them).
    const int32_t white = 3 * (outWidth - inWidth);
    uint8_t* out = buffer + 6 * int64_t{pairs};
    for (int32_t r = whitesDone ? fast : 0; r < fast; ++r, out += outRowBytes) {
      if (white == 6) {
        std::memset(out, 0xFF, 6);
      } else if (white > 0) {
        std::memset(out, 0xFF, static_cast<size_t>(white));
      }
    }
    firstRow = fast;
  }
  for (int32_t r = firstRow; r < rows; ++r) {
    const int64_t inStart = inRowBytes * r;
    uint8_t* out = buffer + int64_t{3} * outWidth * r;

    int32_t whole = pairs;  // pairs whose four bytes all lie within the input
    if (r >= fast) {
      whole = 0;
      if (copied > inStart) {
        const int64_t fit = (copied - inStart) / 4;
        whole = fit < pairs ? static_cast<int32_t>(fit) : pairs;
      }
      // A vector path may run a whole row on to its next full step when the
      // samples read stay in the scratch block and the pixels written stay in
      // the output: they land on this row's lone and white pixels or the next
      // row's, which are written afterwards. The row then needs no padded copy.
      int32_t span = whole;
      if (hasKernel && whole == pairs && whole % step != 0) {
        const int64_t rounded = (int64_t{whole} + step - 1) / step * step;
        if (inStart + 4 * rounded <= static_cast<int64_t>(scratchBytes) &&
            (out - buffer) + 6 * rounded <= outBytes) {
          span = static_cast<int32_t>(rounded);
        }
      }
      if (span > 0) ConvertRow(path, scratch + inStart, out, span);
      std::memset(out + 6 * int64_t{whole}, 0xFF, static_cast<size_t>(6 * int64_t{pairs - whole}));
    }

    int32_t written = 2 * pairs;
    if (lonePixel) {
      const int64_t at = inStart + 2 * int64_t{written};
      const uint8_t grey = at + 2 <= copied ? scratch[at + 1] : 0xFF;
      std::memset(out + 3 * int64_t{written}, grey, 3);
      ++written;
    }
    // Widening: the extra pixels on the right are white (two of them, the
    // camera's case, in two stores rather than a call).
    const int32_t white = 3 * (outWidth - written);
    if (white == 6) {
      std::memset(out + 3 * int64_t{written}, 0xFF, 6);
    } else if (white > 0) {
      std::memset(out + 3 * int64_t{written}, 0xFF, static_cast<size_t>(white));
    }
  }
  if (seamless && inPlace) {
    ConvertRow(path, buffer, buffer, pairs * rows, true);
  } else if (seamless) {
    ConvertRow(path, scratch, buffer, pairs * rows);
  }

  ops.localFree(scratch);
  *width = outWidth;
  *size = static_cast<int32_t>(outBytes);
  return 1;
}

namespace thumbnail {

bool PathAvailable(Path path) {
  switch (path) {
    case Path::kScalar:
      return true;
    case Path::kSse2:
      return KAMVIO_THUMBNAIL_X86 != 0;
    case Path::kAvx2:
#if KAMVIO_THUMBNAIL_AVX2
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

Path PathInUse() { return CurrentPath(); }

bool UsePath(Path path) {
  if (!PathAvailable(path)) return false;
  g_path.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

const char* PathName(Path path) {
  switch (path) {
    case Path::kScalar:
      return "scalar";
    case Path::kSse2:
      return "sse2";
    case Path::kAvx2:
      return "avx2";
  }
  return "?";
}

}  // namespace thumbnail
}  // namespace kamvio
