// SPDX-License-Identifier: MIT
// Vector kernels of the thumbnail conversion for x86-64: SSE2 (every x86-64
// has it) and AVX2 (chosen at run time). Each converts whole groups of a row,
// as many as fill its vectors, and leaves the rest to the scalar code.
//
// The results are those of the scalar tables, bit for bit, with no tables:
// every offset is an exact quotient of integers truncated toward zero, and
// single-precision arithmetic gets each one right (SSE2; AVX2 does blue and
// red in fixed point, see there):
//   blue  trunc((Cb - 127) x -1.772): |error| < 2e-5, while a product that is
//         not a whole number lies at least 0.004 from one (1772 c / 1000);
//   red   likewise with 1.402;
//   green trunc(N / 50000), N = 17207 (Cb - 127) + 35707 (Cr - 127) computed
//         exactly (|N| < 2^23), times a reciprocal rounded up (see
//         kGreenScale). The double-precision definition gives the same
//         truncation for all 65536 (Cb, Cr); the tests check every
//         (Y, Cb, Cr) on every kernel.
// Each pixel is then Y - offset in 16-bit lanes (-226..480 fits), and the
// saturating pack to bytes is the clamp to 0..255.
#include "transfer/thumbnail_kernels.h"

#if KAMVIO_THUMBNAIL_X86

#include <immintrin.h>

#include <cstddef>

namespace kamvio::thumbnail {
namespace {

constexpr float kGreenOnCbScaled = 17207.0f;  // 0.34414 x 50000
constexpr float kGreenOnCrScaled = 35707.0f;  // 0.71414 x 50000
// 1 / 50000 rounded up by one unit in the last place (2^-39): 6.6e-8
// above it, relatively. Rounding the product loses at most 6.0e-8, so a
// whole quotient never comes out below itself, and the excess (1.3e-7 x 136
// at most) stays below the 1/50000 that separates any other quotient from
// the next whole number: truncating the product truncates the quotient.
constexpr float kGreenScale = 2.0000001313746907e-05f;
constexpr float kBlueOnCb = -1.772f;
constexpr float kRedOnCr = -1.402f;

// Each group's offset (one per 32-bit lane) in both 16-bit halves, beside
// Y0 and Y1.
__attribute__((target("sse2"))) inline __m128i Twice(__m128i o) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(o, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
}

// Two 32-bit B G R 0 pixels per 64 bits as six bytes and two zeros.
__attribute__((target("sse2"))) inline __m128i Squeeze(__m128i px) {
  const __m128i low24 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i high24 = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
  return _mm_or_si128(_mm_and_si128(px, low24), _mm_srli_epi64(_mm_and_si128(px, high24), 8));
}

}  // namespace

namespace {

// The SSE2 kernel's constants, made once per call.
struct Sse2Constants {
  __m128i lowByte, bias;
  __m128 greenCb, greenCr, greenScale, blueCb, redCr;
};

__attribute__((target("sse2"), always_inline)) inline Sse2Constants MakeSse2Constants() {
  return {_mm_set1_epi32(0xFF),           _mm_set1_epi32(127),          _mm_set1_ps(kGreenOnCbScaled),
          _mm_set1_ps(kGreenOnCrScaled), _mm_set1_ps(kGreenScale),     _mm_set1_ps(kBlueOnCb),
          _mm_set1_ps(kRedOnCr)};
}

// Four groups (16 bytes) into four pixel pairs (24 bytes).
__attribute__((target("sse2"), always_inline)) inline void Sse2Step(const Sse2Constants& k, const uint8_t* src,
                                                                    uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  // Four groups Cb Y0 Cr Y1: one group per 32-bit lane.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128 cb = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_and_si128(v, k.lowByte), k.bias));
  const __m128 cr = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(v, 16), k.lowByte), k.bias));
  const __m128i green =
      _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(cb, k.greenCb), _mm_mul_ps(cr, k.greenCr)), k.greenScale));
  const __m128i blue = _mm_cvttps_epi32(_mm_mul_ps(cb, k.blueCb));
  const __m128i red = _mm_cvttps_epi32(_mm_mul_ps(cr, k.redCr));

  const __m128i luma = _mm_srli_epi16(v, 8);
  const __m128i b = _mm_sub_epi16(luma, Twice(blue));
  const __m128i g = _mm_sub_epi16(luma, Twice(green));
  const __m128i r = _mm_sub_epi16(luma, Twice(red));

  // Clamp to bytes, then interleave: B G in byte pairs, R beside them as
  // 32-bit B G R 0 pixels, then squeeze two pixels per 64 bits into six
  // bytes.
  const __m128i bg8 = _mm_packus_epi16(b, g);  // B0..B7 G0..G7
  const __m128i r16 = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), zero);
  const __m128i bg = _mm_unpacklo_epi8(bg8, _mm_srli_si128(bg8, 8));
  const __m128i first = Squeeze(_mm_unpacklo_epi16(bg, r16));   // pixels 0..3
  const __m128i second = Squeeze(_mm_unpackhi_epi16(bg, r16));  // pixels 4..7
  // Six bytes per 64-bit half; each store's two zero bytes are
  // overwritten by the next, and the last one starts two bytes early so
  // that nothing is written past the 24 bytes.
  const __m128i last = _mm_or_si128(_mm_srli_epi64(second, 32), _mm_slli_epi64(_mm_unpackhi_epi64(second, second), 16));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 6), _mm_unpackhi_epi64(first, first));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 12), second);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), last);
}

}  // namespace

__attribute__((target("sse2"))) int32_t ConvertPairsSse2(const uint8_t* in, uint8_t* out, int32_t pairs, bool backward) {
  const Sse2Constants k = MakeSse2Constants();
  const int32_t chunks = pairs / 4;
  // Forward or backward, one pointer step per chunk.
  const ptrdiff_t inStep = backward ? -16 : 16;
  const ptrdiff_t outStep = backward ? -24 : 24;
  const uint8_t* src = backward ? in + 16 * static_cast<ptrdiff_t>(chunks - 1) : in;
  uint8_t* dst = backward ? out + 24 * static_cast<ptrdiff_t>(chunks - 1) : out;
  for (int32_t i = 0; i < chunks; ++i, src += inStep, dst += outStep) Sse2Step(k, src, dst);
  return chunks * 4;
}

__attribute__((target("sse2"))) void ConvertRowsSse2(const uint8_t* in, ptrdiff_t inStride, uint8_t* out,
                                                     ptrdiff_t outStride, int32_t pairs, int32_t rows) {
  const Sse2Constants k = MakeSse2Constants();
  const int32_t chunks = (pairs + 3) / 4;
  for (int32_t r = 0; r < rows; ++r, in += inStride, out += outStride) {
    for (int32_t i = 0; i < chunks; ++i) {
      Sse2Step(k, in + 16 * static_cast<ptrdiff_t>(i), out + 24 * static_cast<ptrdiff_t>(i));
    }
  }
}

__attribute__((target("sse2"))) bool ConvertRowsBackwardSse2(uint8_t* buffer, ptrdiff_t inStride, ptrdiff_t outStride,
                                                             int32_t pairs, int32_t rows) {
  const Sse2Constants k = MakeSse2Constants();
  const int32_t chunks = (pairs + 3) / 4;
  for (int32_t r = rows - 1; r >= 0; --r) {
    const uint8_t* in = buffer + inStride * r;
    uint8_t* out = buffer + outStride * r;
    for (int32_t i = chunks - 1; i >= 0; --i) {
      Sse2Step(k, in + 16 * static_cast<ptrdiff_t>(i), out + 24 * static_cast<ptrdiff_t>(i));
    }
  }
  return false;
}

#if KAMVIO_THUMBNAIL_AVX2

// AVX2 works on the chroma as 16-bit words Cb Cr, which spares most of the
// floating point: blue and red are exact in fixed point, |c| = |C - 127|
// at most 128:
//   trunc(1.772 c) = sign(c) (|c| + floor(|c| x 50594 / 65536))
//   trunc(1.402 c) = sign(c) (|c| + floor(|c| x 26346 / 65536))
// (the fractions exceed 0.772 and 0.402 by under 1e-5, so the products by
// at most 0.0011, while a non-whole 1.772 |c| or 1.402 |c| lies at least
// 0.002 below the next whole number), and N for green is one multiply-add
// of the words.
namespace {

// The AVX2 kernel's constants, made once per call.
struct Avx2Constants {
  __m256i lowBytes, bias, fractions, greenFactors, highWord;
  __m256 greenScale;
  __m256i wordLow, lumaSwapped, xFirst, yFirst, xLast, yLast;
};

__attribute__((target("avx2"), always_inline)) inline Avx2Constants MakeAvx2Constants() {
  const __m256i lowBytes = _mm256_set1_epi16(0xFF);
  const __m256i bias = _mm256_set1_epi16(127);
  // 0.772 and 0.402 in 16 fractional bits, for the Cb and Cr words.
  const __m256i fractions = _mm256_set1_epi32(26346 << 16 | 50594);
  // N = 17207 Cb' + 35707 Cr' as 17207 Cb' - 29829 Cr' + 65536 Cr'.
  const __m256i greenFactors = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(-29829) << 16 | 17207));
  const __m256i highWord = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m256 greenScale = _mm256_set1_ps(kGreenScale);
  // Copies the low 16-bit word of each 32-bit lane into both of its halves.
  const __m256i wordLow = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,  //
                                           0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  constexpr char Z = -128;  // a shuffle index that yields 0
  // Y1 Y0 as words, from the groups Cb Y0 Cr Y1.
  const __m256i lumaSwapped = _mm256_setr_epi8(3, Z, 1, Z, 7, Z, 5, Z, 11, Z, 9, Z, 15, Z, 13, Z,  //
                                               3, Z, 1, Z, 7, Z, 5, Z, 11, Z, 9, Z, 15, Z, 13, Z);
  // Per 128-bit half, four groups j: x holds B0 R1 of each group at 2j,
  // 2j + 1 and B1 R0 at 8 + 2j, 9 + 2j; y holds G0 G1 at 2j, 2j + 1. The
  // 24 bytes B0 G0 R0 B1 G1 R1 per group: the first 16 and the last 8 each
  // take bytes from both.
  const __m256i xFirst = _mm256_setr_epi8(0, Z, 9, 8, Z, 1, 2, Z, 11, 10, Z, 3, 4, Z, 13, 12,  //
                                          0, Z, 9, 8, Z, 1, 2, Z, 11, 10, Z, 3, 4, Z, 13, 12);
  const __m256i yFirst = _mm256_setr_epi8(Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z,  //
                                          Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z);
  const __m256i xLast = _mm256_setr_epi8(Z, 5, 6, Z, 15, 14, Z, 7, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                         Z, 5, 6, Z, 15, 14, Z, 7, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m256i yLast = _mm256_setr_epi8(5, Z, Z, 6, Z, Z, 7, Z, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                         5, Z, Z, 6, Z, Z, 7, Z, Z, Z, Z, Z, Z, Z, Z, Z);

  return {lowBytes, bias,   fractions, greenFactors, highWord, greenScale,
          wordLow,  lumaSwapped, xFirst, yFirst,    xLast,  yLast};
}

// The pixels of eight groups: per 128-bit half, four groups' 24 bytes as
// their first 16 (`first`) and last 8 (`last`).
__attribute__((target("avx2"), always_inline)) inline void Avx2Pixels(const Avx2Constants& k, __m256i v, __m256i* firstOut,
                                                                    __m256i* lastOut) {
  const __m256i chroma = _mm256_sub_epi16(_mm256_and_si256(v, k.lowBytes), k.bias);  // Cb' Cr'
  const __m256i size = _mm256_abs_epi16(chroma);
  // trunc(1.772 Cb') and trunc(1.402 Cr'): minus the blue and red offsets.
  const __m256i blueRed =
      _mm256_sign_epi16(_mm256_add_epi16(size, _mm256_mulhi_epu16(size, k.fractions)), chroma);
  const __m256i n = _mm256_add_epi32(_mm256_madd_epi16(chroma, k.greenFactors), _mm256_and_si256(chroma, k.highWord));
  const __m256i green = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), k.greenScale));

  // Y0 with blue and Y1 with red line up with the words of blueRed as they
  // stand, and so do Y1 with blue and Y0 with red once Y0 and Y1 swap:
  // the offsets need no copying.
  const __m256i luma = _mm256_srli_epi16(v, 8);  // Y0 Y1
  const __m256i b0r1 = _mm256_add_epi16(luma, blueRed);
  const __m256i b1r0 = _mm256_add_epi16(_mm256_shuffle_epi8(v, k.lumaSwapped), blueRed);
  const __m256i g = _mm256_sub_epi16(luma, _mm256_shuffle_epi8(green, k.wordLow));

  const __m256i x = _mm256_packus_epi16(b0r1, b1r0);
  const __m256i y = _mm256_packus_epi16(g, g);
  const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(x, k.xFirst), _mm256_shuffle_epi8(y, k.yFirst));
  const __m256i last = _mm256_or_si256(_mm256_shuffle_epi8(x, k.xLast), _mm256_shuffle_epi8(y, k.yLast));
  *firstOut = first;
  *lastOut = last;
}

// Eight groups (32 bytes) into eight pixel pairs (48 bytes).
__attribute__((target("avx2"), always_inline)) inline void Avx2Step(const Avx2Constants& k, const uint8_t* src,
                                                                    uint8_t* dst) {
  __m256i first, last;
  Avx2Pixels(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), &first, &last);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(first));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_castsi256_si128(last));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), _mm256_extracti128_si256(first, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 40), _mm256_extracti128_si256(last, 1));
}

// Four groups (16 bytes) into four pixel pairs (24 bytes), in the lower half.
__attribute__((target("avx2"), always_inline)) inline void Avx2HalfStep(const Avx2Constants& k, const uint8_t* src,
                                                                        uint8_t* dst) {
  __m256i first, last;
  Avx2Pixels(k, _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), &first, &last);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(first));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_castsi256_si128(last));
}

}  // namespace

__attribute__((target("avx2"))) int32_t ConvertPairsAvx2(const uint8_t* in, uint8_t* out, int32_t pairs, bool backward) {
  const Avx2Constants k = MakeAvx2Constants();
  const int32_t chunks = pairs / 8;
  // Forward or backward, one pointer step per chunk.
  const ptrdiff_t inStep = backward ? -32 : 32;
  const ptrdiff_t outStep = backward ? -48 : 48;
  const uint8_t* src = backward ? in + 32 * static_cast<ptrdiff_t>(chunks - 1) : in;
  uint8_t* dst = backward ? out + 48 * static_cast<ptrdiff_t>(chunks - 1) : out;
  for (int32_t i = 0; i < chunks; ++i, src += inStep, dst += outStep) Avx2Step(k, src, dst);
  return chunks * 8;
}

__attribute__((target("avx2"))) void ConvertRowsAvx2(const uint8_t* in, ptrdiff_t inStride, uint8_t* out,
                                                     ptrdiff_t outStride, int32_t pairs, int32_t rows) {
  const Avx2Constants k = MakeAvx2Constants();
  const int32_t chunks = pairs / 8;
  const int32_t rest = pairs % 8;
  const ptrdiff_t tailIn = 32 * static_cast<ptrdiff_t>(chunks);
  const ptrdiff_t tailOut = 48 * static_cast<ptrdiff_t>(chunks);
  int32_t r = 0;
  // A short rest (at most 4 groups, the camera's 27-group rows have 3) is
  // half a step: two rows' rests share one step, a half each.
  if (rest > 0 && rest <= 4) {
    for (; r + 2 <= rows; r += 2, in += 2 * inStride, out += 2 * outStride) {
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + tailIn))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + inStride + tailIn)), 1);
      __m256i first, last;
      Avx2Pixels(k, v, &first, &last);
      // Each row's pixels in order, its rest last: a rest reaches past its
      // row, onto what the next row writes after it.
      for (int32_t i = 0; i < chunks; ++i) {
        Avx2Step(k, in + 32 * static_cast<ptrdiff_t>(i), out + 48 * static_cast<ptrdiff_t>(i));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + tailOut), _mm256_castsi256_si128(first));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + tailOut + 16), _mm256_castsi256_si128(last));
      for (int32_t i = 0; i < chunks; ++i) {
        Avx2Step(k, in + inStride + 32 * static_cast<ptrdiff_t>(i), out + outStride + 48 * static_cast<ptrdiff_t>(i));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + outStride + tailOut), _mm256_extracti128_si256(first, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + outStride + tailOut + 16), _mm256_extracti128_si256(last, 1));
    }
  }
  for (; r < rows; ++r, in += inStride, out += outStride) {
    for (int32_t i = 0; i < chunks; ++i) {
      Avx2Step(k, in + 32 * static_cast<ptrdiff_t>(i), out + 48 * static_cast<ptrdiff_t>(i));
    }
    if (rest > 4) {
      Avx2Step(k, in + tailIn, out + tailOut);
    } else if (rest > 0) {
      Avx2HalfStep(k, in + tailIn, out + tailOut);
    }
  }
}

namespace {

// One row from its last step to its first; the rest (4 groups or fewer)
// comes as a half step's pixels computed beforehand.
__attribute__((target("avx2"), always_inline)) inline void Avx2RowBackward(const Avx2Constants& k, const uint8_t* in,
                                                                           uint8_t* out, int32_t chunks,
                                                                           __m128i tailFirst, __m128i tailLast,
                                                                           bool hasTail) {
  if (hasTail) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48 * static_cast<ptrdiff_t>(chunks)), tailFirst);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 48 * static_cast<ptrdiff_t>(chunks) + 16), tailLast);
  }
  for (int32_t i = chunks - 1; i >= 0; --i) {
    Avx2Step(k, in + 32 * static_cast<ptrdiff_t>(i), out + 48 * static_cast<ptrdiff_t>(i));
  }
}

}  // namespace

__attribute__((target("avx2"))) bool ConvertRowsBackwardAvx2(uint8_t* buffer, ptrdiff_t inStride, ptrdiff_t outStride,
                                                             int32_t pairs, int32_t rows) {
  const Avx2Constants k = MakeAvx2Constants();
  const int32_t chunks = pairs / 8;
  const int32_t rest = pairs % 8;
  const ptrdiff_t tailIn = 32 * static_cast<ptrdiff_t>(chunks);
  if (rest > 4) {
    // A long rest is one more whole step, reaching past the row as forward.
    for (int32_t r = rows - 1; r >= 0; --r) {
      const uint8_t* in = buffer + inStride * r;
      uint8_t* out = buffer + outStride * r;
      for (int32_t i = chunks; i >= 0; --i) {
        Avx2Step(k, in + 32 * static_cast<ptrdiff_t>(i), out + 48 * static_cast<ptrdiff_t>(i));
      }
    }
    return false;
  }
  // When a rest of 3 groups is followed by exactly two pixels of the row (a
  // 54-pixel row widened to 56), the half step's fourth group lands on them:
  // its six bytes, the last six the step writes, are made white here.
  const bool white = rest == 3 && outStride == 6 * static_cast<ptrdiff_t>(pairs) + 6;
  const __m256i whiteMask = white ? _mm256_setr_epi8(0, 0, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                     0, 0, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0)
                                  : _mm256_setzero_si256();
  int32_t r = rows - 1;
  // Two rows' rests share one step, a half each; both are read before
  // either row is written.
  for (; r >= 1; r -= 2) {
    const uint8_t* in = buffer + inStride * r;
    uint8_t* out = buffer + outStride * r;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + tailIn))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in - inStride + tailIn)), 1);
    __m256i first, last;
    Avx2Pixels(k, v, &first, &last);
    last = _mm256_or_si256(last, whiteMask);
    Avx2RowBackward(k, in, out, chunks, _mm256_castsi256_si128(first), _mm256_castsi256_si128(last), rest > 0);
    Avx2RowBackward(k, in - inStride, out - outStride, chunks, _mm256_extracti128_si256(first, 1),
                    _mm256_extracti128_si256(last, 1), rest > 0);
  }
  if (r == 0) {
    __m256i first, last;
    Avx2Pixels(k, _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + tailIn))), &first,
               &last);
    last = _mm256_or_si256(last, whiteMask);
    Avx2RowBackward(k, buffer, buffer, chunks, _mm256_castsi256_si128(first), _mm256_castsi256_si128(last), rest > 0);
  }
  return white;
}

#endif  // KAMVIO_THUMBNAIL_AVX2

}  // namespace kamvio::thumbnail

#endif  // KAMVIO_THUMBNAIL_X86
