// SPDX-License-Identifier: MIT
// PNG output through png_image, which needs no setjmp error handling.
#include "cli/output/png_writer.h"

#include <png.h>

#include <cstring>

namespace kamvio::cli {
namespace {

// libpng's description of an 8-bit RGB image of width x height.
png_image RgbImage(int width, int height) {
  png_image image;
  // libpng requires the opaque pointer to be null on the first call, and zeroing also clears the
  // flags and the error state.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  return image;
}

}  // namespace

bool WriteRgbPng(std::FILE* out, int width, int height, const uint8_t* rgb, std::string* error) {
  if (width <= 0 || height <= 0) {
    *error = "empty image";
    return false;
  }
  png_image image = RgbImage(width, height);
  // The row stride counts components, so 100 pixels make 300; being positive, it means the top row
  // comes first. The null at the end is the colour map, which plain RGB does not have.
  int ok = png_image_write_to_stdio(&image, out, 0, rgb, width * 3, nullptr);
  // A warning alone still leaves a finished PNG, so only the error bit counts as failure.
  if (!ok || (image.warning_or_error & PNG_IMAGE_ERROR) != 0) {
    *error = std::string("cannot write PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  return true;
}

bool EncodeRgbPng(int width, int height, const uint8_t* rgb, std::vector<uint8_t>* png, std::string* error) {
  if (width <= 0 || height <= 0) {
    *error = "empty image";
    return false;
  }
  png_image image = RgbImage(width, height);
  // The first call only measures.
  png_alloc_size_t size = 0;
  // With a null buffer libpng encodes once just to count the bytes and puts the count in size, so
  // the image is compressed twice in all.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb, width * 3, nullptr) && size > 0) {
    png->resize(size);
    if (png_image_write_to_memory(&image, png->data(), &size, 0, rgb, width * 3, nullptr)) {
      // The second call sets size to the bytes it really wrote, and the vector is cut to that.
      png->resize(size);
      png_image_free(&image);
      return true;
    }
  }
  *error = std::string("cannot encode PNG: ") + image.message;
  png_image_free(&image);
  return false;
}

}  // namespace kamvio::cli
