# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 toolchain files. The including file sets
# KAMVIO_MINGW_TRIPLE (x86_64-w64-mingw32 or i686-w64-mingw32) first.
#
# The -posix compilers are used because GoogleTest and the library's
# std::mutex need the POSIX thread model (winpthread, linked statically).
# Programs built here run under Wine: ctest starts them through
# tests/windows/wine-run.sh, which keeps one private Wine prefix per build
# tree (KAMVIO_WINEPREFIX, default <build>/wineprefix): a 64-bit one for
# x86-64, a 32-bit one for 32-bit x86 (KAMVIO_WINE_ARGS = --win32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KAMVIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAMVIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KAMVIO_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KAMVIO_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${KAMVIO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED KAMVIO_WINEPREFIX)
  set(KAMVIO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh ${KAMVIO_WINE_ARGS} ${KAMVIO_WINEPREFIX})
