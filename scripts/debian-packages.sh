#!/usr/bin/env bash
# Builds the Debian packages from debian/ the way a Debian builder does
# (dpkg-buildpackage -us -uc -b), checks them with lintian, installs them on
# this machine, uses what they installed as a user would, and purges them,
# checking that none of their files is left. Run as root (CI) or with sudo.
#
#   scripts/debian-packages.sh [OUT]   the .deb files are kept in OUT if given
#
# dpkg-buildpackage writes its packages beside the source folder, so the
# build runs on a copy of the checkout (its tracked and new files, as they
# are now) in a folder of its own outside it; the checkout stays clean.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:+$(realpath -m "$1")}
jobs=${KAMVIO_JOBS:-2}
PACKAGES=(libqxkamvio1 libqxkamvio-dev kamvio python3-qxkamvio)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends "$@"
}
fail() {
  echo "debian-packages: $*" >&2
  exit 1
}

# ii installed, rc removed with its configuration kept, un or nothing: gone.
status() {
  dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | cut -c1-2 || true
}
known() {
  status "$1" | grep -qv '^un'
}
for p in "${PACKAGES[@]}"; do
  if known "$p"; then
    fail "$p is installed already; purge it first (apt-get purge $p), so that the test installs only what it built"
  fi
done

# A fixed folder, so that a second build hashes the same paths and ccache
# answers it; the lock keeps two runs on this machine apart.
base=${TMPDIR:-/tmp}/qxkamvio-debian
mkdir -p "$base"
exec 9>"$base.lock"
flock -n 9 || fail "another run holds $base.lock"
rm -rf "${base:?}"/*
make_work_dir qxkamvio-debian-check
installed=0
cleanup() {
  remove_work_dir
  rm -rf "${base:?}"/*
  # A failed check leaves no package of this run installed.
  if [ "$installed" -eq 1 ]; then
    apt_get purge "${PACKAGES[@]}" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# The tools first (dpkg-dev reads debian/ below); the archive is read only
# when something is missing.
updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then apt_get update; updated=1; fi
}
if ! command -v dpkg-buildpackage >/dev/null || ! command -v lintian >/dev/null; then
  apt_update
  apt_get install dpkg-dev lintian
fi

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$base/qxkamvio-${version%-*}
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$root" && while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done) | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

echo "build dependencies"
# What debian/control's Build-Depends ask for.
if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  apt_update
  apt_get build-dep "$src"
fi

echo "dpkg-buildpackage -us -uc -b (log: $base/build.log)"
start=$SECONDS
# Through ccache where it is installed, with the cache named outright: dh
# gives the build a HOME of its own.
ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
if ! (cd "$src" && PATH=/usr/lib/ccache:$PATH CCACHE_DIR=$ccache_dir CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=true \
      DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$base/build.log" 2>&1; then
  tail -n 60 "$base/build.log"
  fail "the package build failed"
fi
echo "built in $((SECONDS - start)) s:"
debs=()
for p in "${PACKAGES[@]}"; do
  deb=$(find "$base" -maxdepth 1 -name "${p}_${version}_*.deb" -print -quit)
  [ -n "$deb" ] || fail "no package $p was built"
  debs+=("$deb")
  echo "  $(basename "$deb")"
done
if [ -n "$out" ]; then
  mkdir -p "$out"
  cp "${debs[@]}" "$out"/
fi

echo "lintian"
# Errors and warnings fail the run; every warning the packages keep is
# overridden in debian/*.lintian-overrides with its reason.
changes=$(find "$base" -maxdepth 1 -name "qxkamvio_${version}_*.changes" -print -quit)
lintian_out=$work/lintian.txt
lintian --fail-on error,warning --display-level '>=warning' "$changes" >"$lintian_out" 2>&1 ||
  { cat "$lintian_out"; fail "lintian found errors or warnings"; }
cat "$lintian_out"

echo "installing ${PACKAGES[*]}"
installed=1
apt_get install "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
for p in "${PACKAGES[@]}"; do
  # What each package owns, folders (and /lib, a link to one) left out:
  # other packages share them.
  while IFS= read -r f; do
    if [ ! -d "$f" ] && { [ -f "$f" ] || [ -L "$f" ]; }; then echo "$f"; fi
  done < <(dpkg -L "$p") >"$work/files-$p"
  [ -s "$work/files-$p" ] || fail "$p installed no file"
done

echo "checking the installed packages"
cd "$work"
export KAMVIO_RUNTIME_DIR=$work/runtime
unset KAMVIO_DEVICE KAMVIO_TRACE KAMVIO_LIB KAMVIO_CAMERA
[ "$(command -v kamvio)" = /usr/bin/kamvio ] || fail "kamvio is not /usr/bin/kamvio"
kamvio --version
grep -q . /usr/share/bash-completion/completions/kamvio || fail "empty bash completion"
man -w kamvio kamvio-camera >/dev/null || fail "a man page is missing"

# The built-in virtual camera: pictures taken onto a card, listed, fetched.
card=$work/card
mkdir -p "$card" "$work/photos"
for _ in 1 2; do
  kamvio --virtual "$card" capture >/dev/null
done
kamvio --virtual "$card" ls -l
kamvio --virtual "$card" get --all -o "$work/photos"
[ "$(find "$work/photos" -type f -name '*.JPG' | wc -l)" -eq 2 ] || fail "kamvio get --all did not fetch the two pictures"

# Python (Debian's, whatever else is on PATH): the package finds the
# library and kamvio-camera where the packages put them.
/usr/bin/python3 - "$card" <<'EOF'
import os, sys, tempfile
import qxkamvio
from qxkamvio.testing import virtual_camera

lib = qxkamvio.library()
assert lib._name.startswith("/usr/lib/"), lib._name
with virtual_camera(sys.argv[1]) as device, qxkamvio.Camera(device) as camera:
    files = list(camera.files())
    assert len(files) == 2, files
    data = camera.download(files[0])
    assert data[:2] == b"\xff\xd8", data[:4]
    with tempfile.NamedTemporaryFile(suffix=".JPG") as f:
        f.write(data)
        f.flush()
        stored = camera.upload(f.name, "DCIM/100KAMVI", "RT.JPG")
    assert camera.download(stored) == data
    camera.erase(stored)
    assert len(list(camera.files())) == 2
print("python3: qxkamvio", qxkamvio.__version__, "from", os.path.dirname(qxkamvio.__file__), "round trip ok")
EOF

# A C program through pkg-config, and a C++ one through find_package, both
# against the library in the multiarch folder; run against kamvio-camera.
socket=$work/camera.sock
kamvio-camera --dir "$card" --socket "$socket" 2>"$work/camera.log" &
stop_at_exit $!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || { cat "$work/camera.log" >&2; fail "kamvio-camera did not start"; }

read -ra pc_flags < <(pkg-config --cflags --libs qxkamvio)
cc -o "$work/hello" "$root/examples/hello.c" "${pc_flags[@]}"
"$work/hello" "$socket"
echo "pkg-config --cflags --libs qxkamvio: ${pc_flags[*]}"
# /lib is /usr/lib on a merged-/usr system; the loader may name either.
ldd "$work/hello" | grep -Eq "=> (/usr)?/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH)/libQxKamvio\.so\.1 " ||
  fail "hello does not load the packaged library"

mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(QxKamvio 1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE QxKamvio::QxKamvio)
EOF
cat >"$work/consumer/main.cpp" <<'EOF'
#include <QxKamvio.hpp>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qxkamvio::Session camera(argv[1]);
  const auto files = camera.Files();
  std::cout << files.size() << " files on the card\n";
  return files.size() == 2 && !camera.Download(files.front()).empty() ? 0 : 1;
}
EOF
cmake -S "$work/consumer" -B "$work/consumer/build" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/consumer" "$socket"
cd "$root"

echo "apt-get purge ${PACKAGES[*]}"
apt_get purge "${PACKAGES[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
left=0
for p in "${PACKAGES[@]}"; do
  if known "$p"; then
    echo "$p: still known to dpkg" >&2
    left=1
  fi
  while IFS= read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      echo "$p: left behind: $f" >&2
      left=1
    fi
  done <"$work/files-$p"
done
# The byte-compiled files dh_python3 makes at install time are no package's.
if [ -d /usr/lib/python3/dist-packages/qxkamvio ]; then
  echo "left behind: /usr/lib/python3/dist-packages/qxkamvio" >&2
  left=1
fi
installed=0
[ "$left" -eq 0 ] || fail "the purge left files behind"
echo "Debian packages: built, lintian clean, installed, used and purged"
