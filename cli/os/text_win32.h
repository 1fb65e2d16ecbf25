// SPDX-License-Identifier: MIT
// UTF-8 text as the UTF-16 the W functions of Windows take; for the
// Windows files of kamvio only.
#ifndef KAMVIO_CLI_WIN32_TEXT_H
#define KAMVIO_CLI_WIN32_TEXT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace kamvio::cli {

// "" for text that is empty or not UTF-8.
inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

}  // namespace kamvio::cli

#endif
