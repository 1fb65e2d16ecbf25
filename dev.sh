#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh demo   build, start a virtual camera on a demo card and use it
#   ./dev.sh test   build and run every test: native, sanitizers, Windows/Wine
#   ./dev.sh deps   install the Debian packages the build needs
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

NATIVE_PACKAGES=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev libexif-dev libcli11-dev libpng-dev libssl-dev nlohmann-json3-dev help2man util-linux)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686 wine wine64)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

run_tests() {
  install_packages "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
  build "$ROOT/build"
  (cd "$ROOT/build" && ctest --output-on-failure -j2 --timeout 300)
  build "$ROOT/build-asan" -DKAMVIO_SANITIZE=ON -DKAMVIO_BUILD_BENCH=OFF
  (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 --timeout 600)
  if [ -x "$ROOT/scripts/windows-tests.sh" ]; then
    "$ROOT/scripts/windows-tests.sh"
  fi
  echo "all tests passed"
}

run_demo() {
  install_packages "${NATIVE_PACKAGES[@]}"
  build "$ROOT/build"
  "$ROOT/scripts/demo.sh" "$ROOT/build"
}

case "${1:-}" in
  deps) install_packages "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" ;;
  test) run_tests ;;
  demo) run_demo ;;
  *)
    echo "usage: $0 demo|test|deps" >&2
    exit 2
    ;;
esac
