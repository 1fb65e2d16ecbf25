// SPDX-License-Identifier: MIT
// Writes thumbnails as PNG files: libpng's simplified API (png_writer_posix.cpp),
// Windows Imaging Component on Windows (png_writer_win32.cpp).
#ifndef KAMVIO_CLI_PNG_WRITER_H
#define KAMVIO_CLI_PNG_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kamvio::cli {

// Writes width x height pixels, 3 bytes each in the order red, green, blue,
// rows top to bottom with no padding, as an 8-bit RGB PNG.
bool WriteRgbPng(std::FILE* out, int width, int height, const uint8_t* rgb, std::string* error);
// The same PNG, into memory.
bool EncodeRgbPng(int width, int height, const uint8_t* rgb, std::vector<uint8_t>* png, std::string* error);

}  // namespace kamvio::cli

#endif
