// The thumbnail conversion's vector kernels and the choice between them and
// the scalar code. Internal: the conversion, its tests and its benchmarks.
#ifndef QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H
#define QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H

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
#endif

}  // namespace kamvio::thumbnail

#endif  // QXKAMVIO_TRANSFER_THUMBNAIL_KERNELS_H
