// SPDX-License-Identifier: MIT
// File tags: image dimensions, picture number, date and time.
#ifndef QXKAMVIO_CATALOGUE_METADATA_H
#define QXKAMVIO_CATALOGUE_METADATA_H

#include <cstdint>

namespace kamvio {

// Two-digit BCD byte to its number; a byte with a nibble above 9 gives 0.
int DecodeBcd(uint8_t byte);
// Two-digit year to the full year: 0..75 -> 2000.., 76..99 -> 1976..1999.
int FullYear(int yy);

}  // namespace kamvio

#endif  // QXKAMVIO_CATALOGUE_METADATA_H
