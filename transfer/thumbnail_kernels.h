// SPDX-License-Identifier: MIT
// The thumbnail conversion's vector kernels and the choice between them and
// the scalar code. Internal: the conversion, its tests and its benchmarks.
#ifndef QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H
#define QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H

#include <cstddef>
#include <cstdint>

// Vector kernels on x86-64 with GCC or Clang. AVX2 is left out on Windows,
// where GCC does not align the stack for 32-byte spills.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAMVIO_THUMBNAIL_X86 1
#if !defined(_WIN32)
#define KAMVIO_THUMBNAIL_AVX2 1
#else
#define KAMVIO_THUMBNAIL_AVX2 0
#endif
#else
#define KAMVIO_THUMBNAIL_X86 0
#define KAMVIO_THUMBNAIL_AVX2 0
#endif

namespace kamvio::thumbnail {

enum class Path { kScalar, kSse2, kAvx2 };

// True when this build has the path and this processor runs it.
bool PathAvailable(Path path);
// The path conversions take: the best available unless UsePath chose one.
Path PathInUse();
// Makes every later conversion take `path`; false (and no change) when it
// is not available. For tests and benchmarks.
bool UsePath(Path path);
const char* PathName(Path path);

// The many-row kernels below run each row on to a whole multiple of this
// many groups (defined on every target: the callers' arithmetic uses it).
inline constexpr int32_t kRowReach = 4;

#if KAMVIO_THUMBNAIL_X86
// Each converts the first pairs - pairs % N whole groups of one row (N = 4,
// 8), reading 4 bytes and writing 6 per group, and returns how many it
// converted. Each step of N groups reads all its input before it writes;
// backward takes the steps from the last to the first, so that `out` may be
// `in` itself: a step's output then covers only input already converted.
int32_t ConvertPairsSse2(const uint8_t* in, uint8_t* out, int32_t pairs, bool backward);
#if KAMVIO_THUMBNAIL_AVX2
int32_t ConvertPairsAvx2(const uint8_t* in, uint8_t* out, int32_t pairs, bool backward);
#endif

// Each converts `rows` rows of `pairs` groups in one call (the constants
// made once, not per row), rows inStride and outStride bytes apart, forward
// only. A row runs on to a whole multiple of 4 groups (AVX2 takes a short
// rest as half a step): it reads up to 3 groups (12 bytes) past its own and
// writes up to 3 pixel pairs (18 bytes) past its own, which the caller lets
// land on pixels written afterwards.
void ConvertRowsSse2(const uint8_t* in, ptrdiff_t inStride, uint8_t* out, ptrdiff_t outStride, int32_t pairs,
                     int32_t rows);
#if KAMVIO_THUMBNAIL_AVX2
void ConvertRowsAvx2(const uint8_t* in, ptrdiff_t inStride, uint8_t* out, ptrdiff_t outStride, int32_t pairs,
                     int32_t rows);
#endif

// The same in place: row r's samples at buffer + inStride x r become its
// pixels at buffer + outStride x r, for outStride >= inStride = 4 x pairs
// (no lone pixel), the last row first and each row from its end, so that
// nothing is written over samples still to be read. The reach is the same
// as above and must fit in the row: outStride >= 6 x (pairs rounded up to
// kRowReach), as in a 54-pixel row widened to 56 (27 groups reach 28).
// Returns true when it also made the pixels after each row's groups white
// (AVX2 does, for the camera's 54-pixel rows), false when they are left to
// the caller.
bool ConvertRowsBackwardSse2(uint8_t* buffer, ptrdiff_t inStride, ptrdiff_t outStride, int32_t pairs, int32_t rows);
#if KAMVIO_THUMBNAIL_AVX2
bool ConvertRowsBackwardAvx2(uint8_t* buffer, ptrdiff_t inStride, ptrdiff_t outStride, int32_t pairs, int32_t rows);
#endif
#endif

}  // namespace kamvio::thumbnail

#endif  // QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H
