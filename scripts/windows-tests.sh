#!/usr/bin/env bash
# The Windows side of the test run: cross-builds QxKamvio with mingw-w64 for
# x86-64 and for 32-bit x86, checks both DLLs from the outside (the twenty
# undecorated exports, system imports only, and on 32-bit x86 the cdecl
# returns in the disassembly), then runs the x86-64 test suites under Wine.
#
#   scripts/windows-tests.sh [BUILD_WIN64 [BUILD_WIN32]]
#
# Default build folders: build-win64 and build-win32 in the repository. The
# machines this runs on cannot execute 32-bit programs, so the 32-bit build
# is the DLL alone, checked but not run. Wine runs in one private prefix
# (BUILD_WIN64/wineprefix) whose wineserver is stopped at the end, also on
# failure. Needs the Debian packages g++-mingw-w64-x86-64-posix,
# g++-mingw-w64-i686-posix, binutils-mingw-w64-x86-64, binutils-mingw-w64-i686,
# wine, wine64 and googletest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win64=$(realpath -m "${1:-$root/build-win64}")
win32=$(realpath -m "${2:-$root/build-win32}")
jobs=${KAMVIO_JOBS:-2}
prefix=$win64/wineprefix

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

stop_wine() {
  if [ -f "$prefix/.kamvio-ready" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT

step() { printf '\n== %s\n' "$*"; }

step "x86-64 cross build ($win64)"
cmake -S "$root" -B "$win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.toolchain.cmake" \
  -DKAMVIO_WINEPREFIX="$prefix" -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_BUILD_CLI=OFF >/dev/null
cmake --build "$win64" -j"$jobs"

step "32-bit x86 cross build of the DLL ($win32)"
cmake -S "$root" -B "$win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.toolchain.cmake" \
  -DKAMVIO_BUILD_TESTS=OFF -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_BUILD_CLI=OFF -DKAMVIO_BUILD_CAMERA=OFF >/dev/null
cmake --build "$win32" -j"$jobs" --target QxKamvio

step "export tables and calling convention"
bash "$root/tests/windows/check-dll.sh" x86_64-w64-mingw32-objdump "$win64/bin/QxKamvio.dll" "$root/packaging/QxKamvio.def"
bash "$root/tests/windows/check-dll.sh" i686-w64-mingw32-objdump "$win32/bin/QxKamvio.dll" "$root/packaging/QxKamvio.def"

step "x86-64 test suites under Wine"
# One prefix for the whole run, made once (about 7 s); its wineserver
# lingers a few seconds after each program, so back-to-back tests share it.
"$root/tests/windows/wine-run.sh" "$prefix" cmd.exe /c exit 0
(cd "$win64" && ctest --output-on-failure -j2 --timeout 600)
