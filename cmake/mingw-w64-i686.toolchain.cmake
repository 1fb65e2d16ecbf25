# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Windows with mingw-w64:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.toolchain.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KAMVIO_MINGW_TRIPLE i686-w64-mingw32)
set(KAMVIO_WINE_ARGS --win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain-common.cmake)
