// SPDX-License-Identifier: MIT
// Thumbnail colour conversion: exact against a plain double-precision model
// for every (Cb, Cr, Y), the geometry cases (widening, odd and degenerate
// sizes, short input) with a guard region after the output, and the failure
// to get a scratch block.
#include "transfer/thumbnail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "transfer/thumbnail_kernels.h"

namespace {

using kamvio::ConvertThumbnailToRgb;

// --- The model: the conversion written straight from its definition. ------

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

// Blue, green, red of one pixel.
std::array<uint8_t, 3> ReferencePixel(int cb, int y, int cr) {
  const int oR = static_cast<int>(std::trunc((cr - 127) * -1.402));
  const int oG = static_cast<int>(std::trunc((cb - 127) * 0.34414 + (cr - 127) * 0.71414));
  const int oB = static_cast<int>(std::trunc((cb - 127) * -1.772));
  return {Clamp(y - oB), Clamp(y - oG), Clamp(y - oR)};
}

// The expected output of a whole image from the bytes that were received.
// Pixels whose samples were not (completely) received are white; the lone
// last pixel of an odd width is grey from its own Y.
std::vector<uint8_t> ReferenceImage(const std::vector<uint8_t>& input, int width, int height) {
  const int outWidth = width == 54 ? 56 : width;
  std::vector<uint8_t> out(static_cast<size_t>(outWidth) * height * 3, 0xFF);
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) {
      const size_t group = static_cast<size_t>(2) * width * r + 4 * static_cast<size_t>(x / 2);
      uint8_t* pixel = &out[3 * (static_cast<size_t>(outWidth) * r + x)];
      if (x == width - 1 && width % 2 != 0) {
        if (group + 2 <= input.size()) std::memset(pixel, input[group + 1], 3);
      } else if (group + 4 <= input.size()) {
        const auto bgr = ReferencePixel(input[group], input[group + 1 + 2 * (x % 2)], input[group + 2]);
        std::memcpy(pixel, bgr.data(), 3);
      }
    }
  }
  return out;
}

// --- A host whose scratch blocks start out as colour, not white, and are
// counted: reading past the received bytes shows as wrong pixels, and every
// block must be given back. -----------------------------------------------

int g_allocs = 0;
int g_frees = 0;

kamvio::host::HostOps PoisonedScratchHost() {
  kamvio::host::HostOps ops = kamvio::host::NativeHost();
  ops.localAlloc = [](size_t bytes) -> void* {
    void* block = std::malloc(bytes);
    if (block != nullptr) {
      std::memset(block, 0x40, bytes);
      ++g_allocs;
    }
    return block;
  };
  ops.localFree = [](void* block) {
    ++g_frees;
    std::free(block);
  };
  return ops;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_allocs = g_frees = 0;
    ops_ = PoisonedScratchHost();
    kamvio::host::SetHost(&ops_);
  }
  void TearDown() override {
    kamvio::host::SetHost(nullptr);
    EXPECT_EQ(g_allocs, g_frees) << "scratch blocks not given back";
  }
  kamvio::host::HostOps ops_{};
};

std::vector<uint8_t> PatternBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

// --- Every (Cb, Cr, Y) --------------------------------------------------------

// One image per Cb: row = Cr, group = Y, the left pixel's luma Y and the
// right one's 255 - Y, so each call covers 256 x 256 x 256 pixels' worth of
// (Cr, Y) twice over.
void ExpectEveryCbCrYMatchesTheModel() {
  constexpr int kWidth = 512;
  constexpr int kHeight = 256;
  std::vector<uint8_t> buffer(static_cast<size_t>(kWidth) * kHeight * 3);
  std::vector<uint8_t> expected(static_cast<size_t>(kWidth) * 3);
  int failures = 0;
  for (int cb = 0; cb < 256 && failures < 5; ++cb) {
    for (int cr = 0; cr < 256; ++cr) {
      for (int y = 0; y < 256; ++y) {
        uint8_t* group = &buffer[static_cast<size_t>(2) * kWidth * cr + 4 * static_cast<size_t>(y)];
        group[0] = static_cast<uint8_t>(cb);
        group[1] = static_cast<uint8_t>(y);
        group[2] = static_cast<uint8_t>(cr);
        group[3] = static_cast<uint8_t>(255 - y);
      }
    }
    int32_t size = 2 * kWidth * kHeight;
    int32_t width = kWidth;
    int32_t height = kHeight;
    ASSERT_EQ(ConvertThumbnailToRgb(buffer.data(), &size, &width, &height), 1);
    ASSERT_EQ(size, kWidth * kHeight * 3);
    for (int cr = 0; cr < 256 && failures < 5; ++cr) {
      for (int y = 0; y < 256; ++y) {
        const auto left = ReferencePixel(cb, y, cr);
        const auto right = ReferencePixel(cb, 255 - y, cr);
        std::memcpy(&expected[6 * static_cast<size_t>(y)], left.data(), 3);
        std::memcpy(&expected[6 * static_cast<size_t>(y) + 3], right.data(), 3);
      }
      const uint8_t* row = &buffer[static_cast<size_t>(3) * kWidth * cr];
      if (std::memcmp(row, expected.data(), expected.size()) != 0) {
        const size_t at = static_cast<size_t>(
            std::mismatch(expected.begin(), expected.end(), row).first - expected.begin());
        const int y = static_cast<int>(at / 6);
        ADD_FAILURE() << "Cb " << cb << " Cr " << cr << " Y " << (at % 6 < 3 ? y : 255 - y)
                      << " component " << at % 3 << ": got " << int{row[at]} << ", want "
                      << int{expected[at]};
        ++failures;
      }
    }
  }
}

TEST_F(ThumbnailTest, EveryCbCrYMatchesTheModel) { ExpectEveryCbCrYMatchesTheModel(); }

// --- Worked cases and geometry --------------------------------------------

struct GeometryCase {
  const char* name;
  int32_t width;
  int32_t height;
  int32_t size;  // bytes received; kFullSize for 2 x width x height
  std::vector<uint8_t> samples;  // leading samples; the rest is a pattern
  int32_t expectWidth;
  int32_t expectSize;
  std::vector<uint8_t> expectLeading;  // leading output bytes, when given
};

constexpr int32_t kFullSize = -1000;

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

const GeometryCase kGeometryCases[] = {
    {"worked group, blue clamped", 2, 1, kFullSize, {150, 100, 110, 250}, 2, 6,
     {140, 104, 77, 255, 254, 227}},
    {"chroma 127 is grey", 2, 1, kFullSize, {127, 10, 127, 200}, 2, 6, {10, 10, 10, 200, 200, 200}},
    {"chroma 128 is not neutral", 2, 1, kFullSize, {128, 100, 128, 0}, 2, 6, {101, 99, 101, 1, 0, 1}},
    {"54 wide is widened to 56", 54, 40, 4320, {}, 56, 6720, {}},
    {"56 wide stays", 56, 3, kFullSize, {}, 56, 504, {}},
    {"80 wide stays", 80, 2, kFullSize, {}, 80, 480, {}},
    {"height 0 converts nothing", 54, 0, 16, {}, 56, 0, {}},
    {"odd width: lone pixel grey", 3, 2, kFullSize, {150, 100, 110, 250, 127, 60}, 3, 18,
     {140, 104, 77, 255, 254, 227, 60, 60, 60}},
    {"received bytes past the output stay 0xFF", 2, 1, 16, {150, 100, 110, 250}, 2, 6,
     {140, 104, 77, 255, 254, 227}},
    {"short input: missing pixels white", 4, 2, 10, {}, 4, 24, {}},
    {"short input cuts the lone pixel", 3, 2, 11, {}, 3, 18, {}},
    {"negative size: all white", 2, 2, -5, {}, 2, 12, {}},
    {"width 0", 0, 3, 8, {}, 0, 0, {}},
    {"negative width", -2, 3, 8, {}, -2, 0, {}},
    {"negative height", 54, -1, 8, {}, 54, 0, {}},
    {"output too large for a size", 54, 20000000, 8, {}, 54, 0, {}},
    {"largest width and height", 0x7FFFFFFF, 0x7FFFFFFF, 8, {}, 0x7FFFFFFF, 0, {}},
};

class ThumbnailGeometryTest : public ThumbnailTest,
                              public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(ThumbnailGeometryTest, ConvertsAsTheModelSays) {
  const GeometryCase& c = GetParam();
  const int64_t full = int64_t{2} * std::max(c.width, 0) * std::max(c.height, 0);
  const int32_t inSize = c.size == kFullSize ? static_cast<int32_t>(full) : c.size;
  const size_t received = static_cast<size_t>(std::max(inSize, 0));
  const size_t outBytes = static_cast<size_t>(c.expectSize);
  const size_t guarded = std::max(received, outBytes);
  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0x5A;

  std::vector<uint8_t> input = PatternBytes(received, 7);
  std::copy(c.samples.begin(), c.samples.end(), input.begin());
  std::vector<uint8_t> buffer(guarded + kGuard, kGuardByte);
  std::copy(input.begin(), input.end(), buffer.begin());

  int32_t size = inSize;
  int32_t width = c.width;
  int32_t height = c.height;
  ASSERT_EQ(ConvertThumbnailToRgb(buffer.data(), &size, &width, &height), 1);
  EXPECT_EQ(width, c.expectWidth);
  EXPECT_EQ(size, c.expectSize);
  EXPECT_EQ(height, c.height);

  if (c.expectSize > 0) {
    const std::vector<uint8_t> want = ReferenceImage(input, c.width, c.height);
    ASSERT_EQ(want.size(), outBytes);
    for (size_t i = 0; i < outBytes; ++i) {
      ASSERT_EQ(buffer[i], want[i]) << "byte " << i << " (pixel " << i / 3 << ")";
    }
  }
  for (size_t i = 0; i < c.expectLeading.size(); ++i) {
    EXPECT_EQ(buffer[i], c.expectLeading[i]) << "byte " << i;
  }
  // Received bytes past the output hold 0xFF; nothing past both is touched.
  for (size_t i = outBytes; i < received; ++i) ASSERT_EQ(buffer[i], 0xFF) << "byte " << i;
  for (size_t i = guarded; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuardByte) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThumbnailGeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Checks the widened layout by hand as well, apart from the model: row 1's
// first pixel comes from input byte 108, pixel 53 from the row's last group.
TEST_F(ThumbnailTest, WidenedRowsStartWhereTheInputRowsDo) {
  std::vector<uint8_t> buffer(56 * 2 * 3, 0);
  for (int i = 0; i < 216; i += 4) {  // grey everywhere: output = Y
    buffer[i] = 127;
    buffer[i + 1] = static_cast<uint8_t>(i / 2);
    buffer[i + 2] = 127;
    buffer[i + 3] = static_cast<uint8_t>(i / 2 + 1);
  }
  int32_t size = 216, width = 54, height = 2;
  ASSERT_EQ(ConvertThumbnailToRgb(buffer.data(), &size, &width, &height), 1);
  EXPECT_EQ(buffer[3 * 53], 53);             // row 0, pixel 53: Y1 of group 26
  EXPECT_EQ(buffer[3 * 54], 0xFF);           // row 0, pixel 54: white
  EXPECT_EQ(buffer[3 * 56], 54);             // row 1, pixel 0: Y0 at input byte 109
  EXPECT_EQ(buffer[3 * (56 + 53) + 2], 107);  // row 1, pixel 53
}

// --- Every code path: scalar tables, SSE2, AVX2 ------------------------------

class ThumbnailPathTest : public ThumbnailTest,
                          public ::testing::WithParamInterface<kamvio::thumbnail::Path> {
 protected:
  void SetUp() override {
    ThumbnailTest::SetUp();
    before_ = kamvio::thumbnail::PathInUse();
    if (!kamvio::thumbnail::UsePath(GetParam())) GTEST_SKIP() << "not on this build or processor";
  }
  void TearDown() override {
    kamvio::thumbnail::UsePath(before_);
    ThumbnailTest::TearDown();
  }
  kamvio::thumbnail::Path before_{};
};

TEST_P(ThumbnailPathTest, EveryCbCrYMatchesTheModel) { ExpectEveryCbCrYMatchesTheModel(); }

// Widths 1 to 70 cover odd widths, the 54-pixel widening and every
// remainder of the vector widths (4 and 8 groups); inputs cut short end a
// row inside a vector's reach. Rows follow one another, so a kernel that
// wrote past its groups would show in the next row or the guard; 40 rows
// (the camera's height) go through the kernel's many-row call, each row
// reaching into the next, with the last rows and a cut input left to the
// row-by-row code.
TEST_P(ThumbnailPathTest, EveryWidthUpTo70MatchesTheModel) {
  constexpr uint8_t kGuardByte = 0x5A;
  constexpr size_t kGuard = 64;
  for (int32_t w = 1; w <= 70; ++w) {
    for (int32_t h : {1, 3, 40}) {
      const int32_t full = 2 * w * h;
      for (int32_t inSize : {full, full - 5, full - 33}) {
        if (inSize < 0) continue;
        const std::vector<uint8_t> input = PatternBytes(static_cast<size_t>(inSize), static_cast<uint32_t>(w * 31 + h));
        const std::vector<uint8_t> want = ReferenceImage(input, w, h);
        std::vector<uint8_t> buffer(std::max(input.size(), want.size()) + kGuard, kGuardByte);
        std::copy(input.begin(), input.end(), buffer.begin());
        int32_t size = inSize, width = w, height = h;
        ASSERT_EQ(ConvertThumbnailToRgb(buffer.data(), &size, &width, &height), 1);
        ASSERT_EQ(size, static_cast<int32_t>(want.size())) << "width " << w;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()))
            << "width " << w << " height " << h << " size " << inSize;
        for (size_t i = std::max(input.size(), want.size()); i < buffer.size(); ++i) {
          ASSERT_EQ(buffer[i], kGuardByte) << "width " << w << " byte " << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ThumbnailPathTest,
                         ::testing::Values(kamvio::thumbnail::Path::kScalar, kamvio::thumbnail::Path::kSse2,
                                           kamvio::thumbnail::Path::kAvx2),
                         [](const auto& info) { return std::string(kamvio::thumbnail::PathName(info.param)); });

TEST(ThumbnailAllocationTest, NoScratchBlockLeavesEverythingAsItWas) {
  kamvio::host::HostOps ops = kamvio::host::NativeHost();
  ops.localAlloc = [](size_t) -> void* { return nullptr; };
  kamvio::host::SetHost(&ops);

  const std::vector<uint8_t> before = PatternBytes(56 * 2 * 3, 3);
  std::vector<uint8_t> buffer = before;
  int32_t size = 216, width = 54, height = 2;
  const int result = ConvertThumbnailToRgb(buffer.data(), &size, &width, &height);
  kamvio::host::SetHost(nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(size, 216);
  EXPECT_EQ(width, 54);
  EXPECT_EQ(height, 2);
}

}  // namespace
