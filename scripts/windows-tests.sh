#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows side of the test run: cross-builds QxKamvio, kamvio.exe,
# kamvio-camera.exe and the test suites with mingw-w64 for x86-64 and for
# 32-bit x86, checks both DLLs from the
# outside (the twenty undecorated exports, system imports only, and on 32-bit
# x86 the cdecl returns in the disassembly), then runs both builds' suites
# under Wine: the same sources, the same end-to-end scenarios. Last, it packs
# and checks the Windows SDK archives from these builds.
#
#   scripts/windows-tests.sh [BUILD_WIN64 [BUILD_WIN32]]
#
# Default build folders: build-win64 and build-win32 in the repository. Each
# build has its own Wine prefix (BUILD/wineprefix; 64-bit and 32-bit), made
# on first use, after the packages are installed; their wineservers are
# stopped at the end, also on failure. The 32-bit suites need a kernel that
# runs 32-bit programs (scripts/can-run-32bit.sh tries a tiny one) and
# wine32:i386; without them that run is skipped with one line saying why,
# and the 32-bit DLL is still built and checked. Needs the Debian packages
# g++-mingw-w64-x86-64-posix, g++-mingw-w64-i686-posix,
# binutils-mingw-w64-x86-64, binutils-mingw-w64-i686, wine, wine64,
# googletest, and for the 32-bit run wine32:i386 and clang (the probe);
# the SDK archives (scripts/windows-sdk.sh, last) need clang, lld and llvm;
# with ccache installed (./dev.sh installs it) both builds compile through it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win64=$(realpath -m "${1:-$root/build-win64}")
win32=$(realpath -m "${2:-$root/build-win32}")
jobs=${KAMVIO_JOBS:-2}

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

stop_wine() {
  local prefix
  for prefix in "$win64/wineprefix" "$win32/wineprefix"; do
    if [ -f "$prefix/.kamvio-ready" ]; then
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
      WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
    fi
  done
}
trap stop_wine EXIT

step() { printf '\n== %s\n' "$*"; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cross_build() {
  local dir=$1 toolchain=$2
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" "${launcher[@]}" \
    -DKAMVIO_WINEPREFIX="$dir/wineprefix" -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_WERROR="${KAMVIO_WERROR:-ON}" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# One prefix per build, made once (about 7 s), with one wineserver that all
# the suites share.
run_suites() {
  local dir=$1
  shift
  "$root/tests/windows/wine-run.sh" "$@" "$dir/wineprefix" cmd.exe /c exit 0
  # One wineserver kept running until stop_wine: a server that ends after an
  # idle moment can drop a program connecting just then ("recvmsg:
  # Connection reset by peer"). -p starts one only where none runs, so the
  # one the first program started is waited out first.
  # Its services start with the program run after it, outside ctest, whose
  # output pipes they would otherwise hold open.
  WINEPREFIX="$dir/wineprefix" wineserver -w
  WINEPREFIX="$dir/wineprefix" wineserver -p || echo "wineserver -p failed; the suites start their own" >&2
  "$root/tests/windows/wine-run.sh" "$@" "$dir/wineprefix" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 600)
}

step "x86-64 cross build ($win64)"
cross_build "$win64" mingw-w64-x86_64.toolchain.cmake

step "32-bit x86 cross build ($win32)"
cross_build "$win32" mingw-w64-i686.toolchain.cmake

step "export tables and calling convention"
bash "$root/tests/windows/check-dll.sh" x86_64-w64-mingw32-objdump "$win64/bin/QxKamvio.dll" "$root/packaging/QxKamvio.def"
bash "$root/tests/windows/check-dll.sh" i686-w64-mingw32-objdump "$win32/bin/QxKamvio.dll" "$root/packaging/QxKamvio.def"

step "x86-64 test suites under Wine"
run_suites "$win64"

step "32-bit x86 test suites under Wine"
if ! why=$("$root/scripts/can-run-32bit.sh" "$win32"); then
  echo "32-bit x86 test suites skipped: $why"
elif [ ! -x /usr/lib/wine/wine ]; then
  echo "32-bit x86 test suites skipped: wine32:i386 is not installed (./dev.sh deps installs it where the kernel runs 32-bit programs)"
else
  run_suites "$win32" --win32
  step "the 64-bit and the 32-bit DLL on one camera pipe"
  bash "$root/tests/windows/two_word_sizes_test.sh" "$win64/wineprefix" "$win64/bin" "$win32/bin"
fi

step "Windows SDK archives"
"$root/scripts/windows-sdk.sh" "$win64" "$win32"
