// SPDX-License-Identifier: MIT
// The default ImageCodec: libturbojpeg decodes, scales and encodes; libexif
// reads the capture time. Neither JPEG nor EXIF is parsed here by hand.
#include <libexif/exif-data.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>

#include "camera/image_codec.h"

namespace kamvio::camera {

namespace {

// Box filter: each output pixel is the mean of the source pixels it covers.
void BoxScale(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh,
              std::vector<uint8_t>* dst) {
  dst->assign(static_cast<size_t>(dw) * static_cast<size_t>(dh) * 3, 0);
  for (int oy = 0; oy < dh; ++oy) {
    // Output row oy covers source rows y0 up to but not including y1. When shrinking, neighbouring
    // spans meet without gap or overlap: sh = 5 and dh = 2 give rows 0-1 and 2-4. The 64-bit
    // product keeps large sizes from overflowing int.
    int y0 = static_cast<int>(static_cast<int64_t>(oy) * sh / dh);
    int y1 = static_cast<int>(static_cast<int64_t>(oy + 1) * sh / dh);
    // When enlarging, a span can come out empty; taking one row keeps n above zero, and y0 is
    // below sh because oy is below dh.
    if (y1 <= y0) y1 = y0 + 1;
    for (int ox = 0; ox < dw; ++ox) {
      int x0 = static_cast<int>(static_cast<int64_t>(ox) * sw / dw);
      int x1 = static_cast<int>(static_cast<int64_t>(ox + 1) * sw / dw);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = src.data() + (static_cast<size_t>(y) * static_cast<size_t>(sw)) * 3;
        for (int x = x0; x < x1; ++x) {
          for (int c = 0; c < 3; ++c) sum[c] += row[static_cast<size_t>(x) * 3 + static_cast<size_t>(c)];
        }
      }
      uint64_t n = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      uint8_t* out = dst->data() + (static_cast<size_t>(oy) * static_cast<size_t>(dw) + static_cast<size_t>(ox)) * 3;
      // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives 9 / 4 = 2, not 1.
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

// Holds no state between calls: each method creates and releases its own libturbojpeg handle or
// EXIF data, so the methods can be called in any order.
class TurboJpegCodec final : public ImageCodec {
 public:
  bool ReadJpegSize(const uint8_t* data, size_t size, int* width, int* height) override {
    // unsigned long has 32 bits on some platforms, so a larger size is refused before the cast
    // could cut it.
    if (size == 0 || size > 0xFFFFFFFFul) return false;
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return false;
    int subsamp = 0, colorspace = 0;
    int rc = tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), width, height,
                                 &subsamp, &colorspace);
    tjDestroy(tj);
    return rc == 0 && *width > 0 && *height > 0;
  }

  bool ReadCaptureTime(const uint8_t* data, size_t size, std::tm* when) override {
    if (size == 0 || size > 0x7FFFFFFFul) return false;
    ExifData* exif = exif_data_new_from_data(data, static_cast<unsigned int>(size));
    if (exif == nullptr) return false;
    bool found = false;
    const struct {
      ExifIfd ifd;
      ExifTag tag;
    } kOrder[] = {{EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL}, {EXIF_IFD_0, EXIF_TAG_DATE_TIME}};
    for (const auto& where : kOrder) {
      ExifEntry* entry = exif_content_get_entry(exif->ifd[where.ifd], where.tag);
      if (entry == nullptr) continue;
      char text[64] = {};
      // A value that does not parse moves the search on to the next tag instead of ending it.
      if (exif_entry_get_value(entry, text, sizeof text) != nullptr && ParseExifDateTime(text, when)) {
        found = true;
        break;
      }
    }
    // The entries belong to exif, so it is released only after the loop is done with them.
    exif_data_unref(exif);
    return found;
  }

  bool DecodeScaledRgb(const uint8_t* data, size_t size, int width, int height,
                       std::vector<uint8_t>* rgb) override {
    int jw = 0, jh = 0;
    if (width <= 0 || height <= 0 || !ReadJpegSize(data, size, &jw, &jh)) return false;
    // Let the decoder shrink as far as it can while staying at least as large
    // as the target; the box filter does the rest.
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    int sw = jw, sh = jh;
    for (int i = 0; factors != nullptr && i < count; ++i) {
      int w = TJSCALED(jw, factors[i]);
      int h = TJSCALED(jh, factors[i]);
      // Picks the smallest decode that still covers the target: 4000x3000 for a 160x120 thumbnail
      // becomes 500x375 at 1/8. Only a smaller area replaces the current choice, so enlarging
      // factors lose, and a picture smaller than the target is decoded at full size.
      if (w >= width && h >= height && static_cast<int64_t>(w) * h < static_cast<int64_t>(sw) * sh) {
        sw = w;
        sh = h;
      }
    }
    // Limits the decoded picture, not the original, to 2^28 pixels, about 805 MB of RGB, before
    // the buffer is allocated.
    if (static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) > (1ull << 28)) return false;
    std::vector<uint8_t> full(static_cast<size_t>(sw) * static_cast<size_t>(sh) * 3);
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return false;
    int rc = tjDecompress2(tj, data, static_cast<unsigned long>(size), full.data(), sw, 0, sh,
                           TJPF_RGB, 0);
    // A warning (say, a truncated file) still leaves a picture worth showing.
    bool usable = rc == 0 || tjGetErrorCode(tj) == TJERR_WARNING;
    // The error code above is read from the handle, so the handle must outlive that check.
    tjDestroy(tj);
    if (!usable) return false;
    BoxScale(full, sw, sh, width, height, rgb);
    return true;
  }

  bool EncodeJpeg(const uint8_t* rgb, int width, int height, int quality,
                  std::vector<uint8_t>* jpeg) override {
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) return false;
    // A null pointer makes the library allocate the output itself, which is why tjFree releases it
    // on success and failure alike; *jpeg changes only on success.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    int rc = tjCompress2(tj, rgb, width, 0, height, TJPF_RGB, &out, &outSize, TJSAMP_420, quality,
                         0);
    if (rc == 0) jpeg->assign(out, out + outSize);
    tjFree(out);
    tjDestroy(tj);
    return rc == 0;
  }
};

}  // namespace

// The WIC codec file defines this same function, so a build links one of the two.
std::unique_ptr<ImageCodec> MakeDefaultImageCodec() { return std::make_unique<TurboJpegCodec>(); }

}  // namespace kamvio::camera
