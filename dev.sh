#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Developer entry point.
#   ./dev.sh demo   build, start a virtual camera on a demo card and use it
#   ./dev.sh test   build and run every test: native, sanitizers, fuzz corpus
#                   replay and a fixed-seed fuzz run, Windows/Wine
#   ./dev.sh fuzz [SECONDS]
#                   random fuzz exploration, SECONDS per target (default 300)
#   ./dev.sh deps   install the Debian packages the build needs
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

NATIVE_PACKAGES=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev libexif-dev libcli11-dev libpng-dev python3 python3-pytest python3-setuptools
  python3-wheel python3-pip libyuv-dev libusb-1.0-0-dev umockdev libumockdev-dev libumockdev0
  libglib2.0-dev libssl-dev nlohmann-json3-dev help2man util-linux ccache
  libfuse3-dev fuse3)
# Contact sheets: cairo draws them, DejaVu sets their type, chromium opens the page in a test.
NATIVE_PACKAGES+=(libcairo2-dev fonts-dejavu-core chromium)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686 wine wine64
  clang lld llvm)
# Only where the kernel runs 32-bit programs: elsewhere the `wine` launcher
# would pick wine32's loader, which cannot start, for every program.
WINDOWS_32BIT_PACKAGES=(wine32:i386)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The Debian packages: their build, lintian, autopkgtest and the i386 cross
# toolchain (scripts/debian-packages.sh adds debian/control's Build-Depends,
# the :i386 ones too).
DEBIAN_PACKAGES=(dpkg-dev debhelper dh-python python3-all lintian autopkgtest crossbuild-essential-i386)
# The API references: Doxygen from the public headers, Sphinx from the
# Python package's docstrings.
DOCS_PACKAGES=(doxygen python3-sphinx)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Everything the tests need. The 32-bit Wine comes last, once clang is there
# to build the probe that tells whether this kernel runs 32-bit programs.
install_test_packages() {
  install_packages "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${DEBIAN_PACKAGES[@]}" \
    "${DOCS_PACKAGES[@]}"
  local why
  if why=$("$ROOT/scripts/can-run-32bit.sh"); then
    dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
    install_packages "${WINDOWS_32BIT_PACKAGES[@]}"
  else
    echo "not installing ${WINDOWS_32BIT_PACKAGES[*]}: $why" >&2
  fi
}

# Every tree compiles through ccache, so a second run on this machine (CI
# runs right after a session) rebuilds from the cache. Paths are hashed
# relative to the checkout, so a fresh clone elsewhere finds the same entries.
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
CCACHE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Warnings are errors in every tree dev.sh builds (the scripts it calls
# turn this on too); a plain cmake build, as a packager's, leaves it off.
export KAMVIO_WERROR=ON

configure() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" "${CCACHE_LAUNCHER[@]}" -DKAMVIO_WERROR="$KAMVIO_WERROR" "$@" >/dev/null
}

build() {
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j"$(nproc)"
}

# The programs of the tests with threads of their own or several processes;
# the tests themselves carry the label tsan (tests/CMakeLists.txt).
TSAN_TARGETS=(e2e_test camera_tests session_host_test multiproc_test load_test)

phase() { printf '\n==== %s (%s)\n' "$*" "$(date -u +%H:%M:%S)"; }

run_tests() {
  local start=$SECONDS
  install_test_packages
  phase "licence lines and cli/'s OS headers"
  /usr/bin/python3 "$ROOT/scripts/spdx-lines.py" --check
  "$ROOT/scripts/cli-os-headers.sh"
  phase "API references: Doxygen and Sphinx, warnings as errors"
  mkdir -p "$ROOT/build/docs"
  KAMVIO_DOCS_OUT="$ROOT/build/docs" doxygen "$ROOT/docs/Doxyfile"
  /usr/bin/python3 -m sphinx -W -q -b html -d "$ROOT/build/docs/doctrees" "$ROOT/docs/python" "$ROOT/build/docs/python"
  phase "native build and tests"
  build "$ROOT/build"
  (cd "$ROOT/build" && ctest --output-on-failure -j2 --timeout 300)
  phase "USB in a guest kernel"
  "$ROOT/scripts/usb-guest.sh" "$ROOT/build"
  phase "AddressSanitizer and UBSan build and tests"
  build "$ROOT/build-asan" -DKAMVIO_SANITIZE=ON -DKAMVIO_BUILD_BENCH=OFF
  (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" ctest --output-on-failure -j2 --timeout 600)
  phase "ThreadSanitizer build and threaded tests"
  configure "$ROOT/build-tsan" -DKAMVIO_TSAN=ON -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_BUILD_CLI=OFF
  cmake --build "$ROOT/build-tsan" -j"$(nproc)" --target "${TSAN_TARGETS[@]}"
  (cd "$ROOT/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j2 --timeout 600 -L tsan)
  phase "fuzzing: the kept corpus and a fixed-seed run"
  "$ROOT/scripts/fuzz.sh" ci "$ROOT/build-fuzz"
  phase "Windows builds and tests under Wine"
  if [ -x "$ROOT/scripts/windows-tests.sh" ]; then
    "$ROOT/scripts/windows-tests.sh"
  fi
  phase "Debian packages"
  "$ROOT/scripts/debian-packages.sh"
  echo "all tests passed in $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
}

run_fuzz() {
  install_packages "${NATIVE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  "$ROOT/scripts/fuzz.sh" explore "${1:-300}" "$ROOT/build-fuzz"
}

run_demo() {
  install_packages "${NATIVE_PACKAGES[@]}"
  build "$ROOT/build"
  "$ROOT/scripts/demo.sh" "$ROOT/build"
}

case "${1:-}" in
  deps) install_test_packages ;;
  test) run_tests ;;
  demo) run_demo ;;
  fuzz) run_fuzz "${2:-}" ;;
  *)
    echo "usage: $0 demo|test|deps|fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
