// SPDX-License-Identifier: MIT
// File tags. Each tag is one exchange; an export writes its outputs in order
// and stops at the first reply that does not answer the tag it asked for, so
// a failure leaves exactly the earlier outputs written.
#include "catalogue/metadata.h"

#include <array>
#include <cstring>
#include <ctime>

#include "QxKamvio.h"
#include "protocol/camera_paths.h"
#include "protocol/exchanges.h"
#include "session/export_guard.h"
#include "session/trace_lines.h"

namespace kamvio {
namespace {

constexpr int32_t kTagArea = 256;
constexpr int32_t kTagReplyNeeded = 16;  // echo at 4..7, value at 12..15

constexpr std::array<uint8_t, 256> MakeBcdTable() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const int high = b >> 4;
    const int low = b & 0x0F;
    table[static_cast<size_t>(b)] = (high <= 9 && low <= 9) ? static_cast<uint8_t>(high * 10 + low) : 0;
  }
  return table;
}
constexpr std::array<uint8_t, 256> kBcd = MakeBcdTable();

// Asks for one tag. The reply must echo the tag and carry the whole value;
// anything less counts as a mismatch. value receives bytes 12..15 as sent.
bool QueryTag(const char* path, const char* name, const char* tag, uint8_t value[4]) {
  uint8_t area[kTagArea] = {};
  int32_t stored = 0;
  QueryFileTagExchange(Session(), path, name, tag, area, kTagArea, &stored);
  if (stored < kTagReplyNeeded || std::memcmp(area + 4, tag, 4) != 0) return false;
  std::memcpy(value, area + 12, 4);
  return true;
}

template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

int GetImageInfo(char* path, const char* name, int* height, int* width, int* rowBytes, int* bytesPerPixel,
                 int* pictureNumber) {
  const bool fits = FitsFileRef(path, name);
  if (fits) ToCameraSeparators(path);
  TraceMessage(trace_line::kGetImageInfo);
  if (!fits) return 0;
  uint8_t value[4];
  if (!QueryTag(path, name, "imht", value)) return 0;
  Put(height, static_cast<int>(SwapLongAt(value)));
  if (!QueryTag(path, name, "imwd", value)) return 0;
  const uint32_t w = SwapLongAt(value);
  Put(width, static_cast<int>(w));
  if (!QueryTag(path, name, "impn", value)) return 0;
  Put(pictureNumber, static_cast<int>(SwapLongAt(value)));
  Put(bytesPerPixel, 3);
  Put(rowBytes, static_cast<int>(3u * w));  // 32-bit arithmetic, no padding
  return 1;
}

int GetFileTimestamp(char* path, const char* name, short* year, short* month, short* day, short* hour,
                     short* minute, short* second, short* dayOfWeek) {
  if (!FitsFileRef(path, name)) return 0;
  ToCameraSeparators(path);
  uint8_t date[4];
  if (!QueryTag(path, name, "date", date)) return 0;
  const int yy = DecodeBcd(date[3]);
  const int mon = DecodeBcd(date[1]);
  const int mday = DecodeBcd(date[2]);
  Put(year, static_cast<short>(FullYear(yy)));
  Put(month, static_cast<short>(mon));
  Put(day, static_cast<short>(mday));
  uint8_t time[4];
  if (!QueryTag(path, name, "time", time)) return 0;
  const int hh = DecodeBcd(time[1]);
  const int mm = DecodeBcd(time[2]);
  const int ss = DecodeBcd(time[3]);
  Put(hour, static_cast<short>(hh));
  Put(minute, static_cast<short>(mm));
  Put(second, static_cast<short>(ss));
  // mktime normalises out-of-range fields; the day of the week is that of
  // the normalised date, in the host's local time zone.
  std::tm tm{};
  tm.tm_sec = ss;
  tm.tm_min = mm;
  tm.tm_hour = hh;
  tm.tm_mday = mday;
  tm.tm_mon = mon - 1;
  tm.tm_year = FullYear(yy) - 1900;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  Put(dayOfWeek, static_cast<short>(tm.tm_wday));
  return 1;
}

}  // namespace

int DecodeBcd(uint8_t byte) { return kBcd[byte]; }

int FullYear(int yy) { return yy <= 75 ? 2000 + yy : 1900 + yy; }

}  // namespace kamvio

extern "C" {

KAMVIO_API int KAMVIO_CALL KamvioGetImageInfo(char* path, const char* name, int* height, int* width,
                                              int* rowBytes, int* bytesPerPixel, int* pictureNumber) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::GetImageInfo(path, name, height, width, rowBytes, bytesPerPixel, pictureNumber);
  });
}

KAMVIO_API int KAMVIO_CALL KamvioGetFileTimestamp(char* path, const char* name, short* year, short* month,
                                                  short* day, short* hour, short* minute, short* second,
                                                  short* dayOfWeek) {
  return kamvio::GuardExport(0, [&] {
    return kamvio::GetFileTimestamp(path, name, year, month, day, hour, minute, second, dayOfWeek);
  });
}

}  // extern "C"
