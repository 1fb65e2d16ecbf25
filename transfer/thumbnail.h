// SPDX-License-Identifier: MIT
// Colour conversion of downloaded thumbnails: the camera sends packed 4:2:2
// samples, callers receive 24-bit blue-green-red pixels in the same buffer.
#ifndef QXKAMVIO_TRANSFER_THUMBNAIL_H
#define QXKAMVIO_TRANSFER_THUMBNAIL_H

#include <cstdint>

namespace kamvio {

// Rewrites packed 4:2:2 samples (Cb Y0 Cr Y1 per pixel pair, UYVY) in place as
// blue-green-red pixels; a 54-pixel-wide input comes back 56 wide with two
// white pixels per row.
//
// buffer  in: *size bytes of samples, rows of 2 x width bytes one after the
//         other; out: W x height pixels of 3 bytes. It must hold
//         W x height x 3 bytes (W = 56 for an input width of 54, else width).
// size    in: the input byte count; out: W x height x 3.
// width   in: pixels per input row; out: W.
// height  rows; not changed.
//
// Returns 1 after converting (also when there was nothing to convert: see the
// .cpp for degenerate sizes); 0 when the scratch block could not be allocated
// or a pointer is null (then nothing is changed). Never throws.
int ConvertThumbnailToRgb(uint8_t* buffer, int32_t* size, int32_t* width, int32_t* height);

}  // namespace kamvio

#endif  // QXKAMVIO_TRANSFER_THUMBNAIL_H
