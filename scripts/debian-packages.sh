#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian source package and packages from debian/ the way a
# Debian builder does, checks them as a distribution would, installs them
# on this machine, runs their own tests and purges them, checking that none
# of their files is left. Run as root (CI) or with sudo.
# - the source package: the upstream tarball (scripts/upstream-tarball.sh)
#   as qxkamvio_<version>.orig.tar.xz plus debian/, then
#   dpkg-buildpackage -us -uc (source and every binary package);
# - reproducible: a second build of the binary packages in another folder,
#   under another time zone and umask, gives byte-identical .deb files;
# - lintian: no error or warning (each kept one is overridden with its
#   reason in debian/*.lintian-overrides);
# - installed with apt-get, then debian/tests run by autopkgtest on this
#   machine (virt server null), then purged without a trace;
# - a cross build for i386 (KAMVIO_CROSS_ARCH, empty for none) that runs
#   none of the programs it builds, and where this kernel runs 32-bit
#   programs (scripts/can-run-32bit.sh) its packages installed and
#   debian/tests/virtual-camera run on them, and the 32-bit kamvio and the
#   native 64-bit one importing from one camera at once, then purged.
#
#   scripts/debian-packages.sh [OUT]   the .deb files are kept in OUT if given
#
# dpkg-buildpackage writes its packages beside the source folder, so the
# builds run in folders of their own outside the checkout, which stays
# clean. Each stage prints the seconds it took.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:+$(realpath -m "$1")}
jobs=${KAMVIO_JOBS:-2}
cross_arch=${KAMVIO_CROSS_ARCH-i386}
PACKAGES=(libqxkamvio-common libqxkamvio1 libqxkamvio-dev kamvio-data kamvio python3-qxkamvio)
# What the cross build makes (Architecture: any), installed with the
# Architecture: all packages of the native build.
CROSS_PACKAGES=(libqxkamvio1 libqxkamvio-dev kamvio)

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
stage_start=$SECONDS
stage() {
  echo "== $* ($((SECONDS - stage_start)) s since the start)"
}

# ii installed, rc removed with its configuration kept, un or nothing: gone.
known() {
  dpkg-query -W -f='${db:Status-Abbrev}\n' "$1" 2>/dev/null | cut -c1-2 | grep -qv '^un'
}
# Fixed folders, so that a second run hashes the same paths and ccache
# answers it; the lock keeps two runs on this machine apart (a second one
# waits for the first: both install packages system-wide).
base=${TMPDIR:-/tmp}/qxkamvio-debian
mkdir -p "$base"
exec 9>"$base.lock"
if ! flock -n 9; then
  echo "waiting for another run of this script to end ($base.lock)"
  flock -w 3600 9 || fail "another run has held $base.lock for an hour"
fi
for p in "${PACKAGES[@]}"; do
  if known "$p"; then
    fail "$p is installed already; purge it first (apt-get purge $p), so that the test installs only what it built"
  fi
done
rm -rf "${base:?}"/*
make_work_dir qxkamvio-debian-check
installed=()
cleanup() {
  remove_work_dir
  rm -rf "${base:?}"/*
  # A failed check leaves no package of this run installed.
  if [ "${#installed[@]}" -gt 0 ]; then
    apt_get purge "${installed[@]}" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# The tools first (dpkg-dev reads debian/ below); the archive is read only
# when something is missing.
updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then apt_get update; updated=1; fi
}
for tool in dpkg-buildpackage:dpkg-dev lintian:lintian autopkgtest:autopkgtest; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    apt_update
    apt_get install "${tool#*:}"
  fi
done

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
upstream=${version%-*}
# The date of every file the builds write: the changelog's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

stage "upstream tarball and source tree"
tarball=$("$root/scripts/upstream-tarball.sh" "$work/upstream")
[ "$(basename "$tarball")" = "qxkamvio-$upstream.tar.xz" ] ||
  fail "the upstream tarball is $(basename "$tarball"), the changelog's version $upstream"
cp "$tarball" "$base/qxkamvio_$upstream.orig.tar.xz"
# unpack_source DIR: the upstream tarball unpacked as DIR, with debian/ of
# the checkout (tracked and new files) in it.
unpack_source() {
  local dir=$1
  [ "$(basename "$dir")" = "qxkamvio-$upstream" ] || fail "unpack_source: $dir is not named qxkamvio-$upstream"
  mkdir -p "$(dirname "$dir")"
  tar -C "$(dirname "$dir")" -xf "$tarball"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard -- debian) |
    (cd "$root" && while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done) | tar -C "$root" --null -T - -cf - | tar -C "$dir" -xf -
}
src=$base/qxkamvio-$upstream
unpack_source "$src"

stage "build dependencies"
# What debian/control's Build-Depends ask for.
if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  apt_update
  apt_get build-dep "$src"
fi

# package_build DIR LOG ARGS...: dpkg-buildpackage ARGS in DIR, through
# ccache where it is installed, with the cache named outright (dh gives the
# build a HOME of its own); paths are hashed relative to DIR.
ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
package_build() {
  local dir=$1 log=$2
  shift 2
  if ! (cd "$dir" && PATH=/usr/lib/ccache:$PATH CCACHE_DIR=$ccache_dir CCACHE_BASEDIR=$dir CCACHE_NOHASHDIR=true \
        dpkg-buildpackage -us -uc "$@") >"$log" 2>&1; then
    tail -n 60 "$log"
    fail "the package build in $dir failed (log: $log)"
  fi
}
# debs_in DIR: the .deb files of PACKAGES written into DIR.
debs_in() {
  local p deb
  for p in "${PACKAGES[@]}"; do
    deb=$(find "$1" -maxdepth 1 -name "${p}_${version}_*.deb" -print -quit)
    [ -n "$deb" ] || fail "no package $p was built in $1"
    echo "$deb"
  done
}

stage "dpkg-buildpackage -us -uc: source and binary packages (log: $base/build.log)"
start=$SECONDS
(umask 022 && export TZ=UTC DEB_BUILD_OPTIONS="parallel=$jobs" && package_build "$src" "$base/build.log") || exit 1
echo "built in $((SECONDS - start)) s:"
mapfile -t debs < <(debs_in "$base")
dsc=$base/qxkamvio_$version.dsc
[ -f "$dsc" ] || fail "no source package $(basename "$dsc")"
for f in "$dsc" "${debs[@]}"; do
  echo "  $(basename "$f")"
done
if [ -n "$out" ]; then
  mkdir -p "$out"
  cp "${debs[@]}" "$out"/
fi

stage "reproducible: the binary packages again, in another folder, time zone and umask"
start=$SECONDS
second=$base/second-build/in-a-longer-folder/qxkamvio-$upstream
unpack_source "$second"
(umask 002 && export TZ=NPT-5:45 DEB_BUILD_OPTIONS="nocheck parallel=$jobs" &&
  package_build "$second" "$base/build-second.log" -b) || exit 1
differ=()
for deb in "${debs[@]}"; do
  cmp -s "$deb" "$(dirname "$second")/$(basename "$deb")" || differ+=("$deb")
done
if [ "${#differ[@]}" -gt 0 ]; then
  for deb in "${differ[@]}"; do
    echo "$(basename "$deb") differs:" >&2
    for side in first second; do
      mkdir -p "$work/differ/$side"
      if [ "$side" = first ]; then f=$deb; else f=$(dirname "$second")/$(basename "$deb"); fi
      dpkg-deb -R "$f" "$work/differ/$side/$(basename "$deb")"
    done
    diff -r "$work/differ/first/$(basename "$deb")" "$work/differ/second/$(basename "$deb")" | head -n 20 >&2 || true
  done
  fail "the two builds' packages are not byte-identical"
fi
echo "the ${#debs[@]} packages of both builds are byte-identical ($((SECONDS - start)) s)"

stage "lintian"
# Errors and warnings fail the run; every warning the packages keep is
# overridden in debian/*.lintian-overrides with its reason.
changes=$(find "$base" -maxdepth 1 -name "qxkamvio_${version}_*.changes" ! -name '*_source.changes' -print -quit)
lintian_out=$work/lintian.txt
lintian --fail-on error,warning --display-level '>=warning' "$changes" >"$lintian_out" 2>&1 ||
  { cat "$lintian_out"; fail "lintian found errors or warnings"; }
cat "$lintian_out"

# install_packages NAME... -- DEB...: installs the files with apt-get and
# keeps the list of what each NAME owns (folders, and /lib, a link to one,
# left out: other packages share them).
install_debs() {
  local names=() p
  while [ "$1" != -- ]; do names+=("$1"); shift; done
  shift
  installed+=("${names[@]}")
  apt_get install "$@" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
  for p in "${names[@]}"; do
    while IFS= read -r f; do
      if [ ! -d "$f" ] && { [ -f "$f" ] || [ -L "$f" ]; }; then echo "$f"; fi
    done < <(dpkg -L "$p") >"$work/files-${p//:/_}"
    [ -s "$work/files-${p//:/_}" ] || fail "$p installed no file"
  done
}
# purge_packages NAME...: purges them and checks that no file of theirs is left.
purge_packages() {
  local p left=0
  apt_get purge "$@" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
  for p in "$@"; do
    if known "$p"; then
      echo "$p: still known to dpkg" >&2
      left=1
    fi
    while IFS= read -r f; do
      if [ -e "$f" ] || [ -L "$f" ]; then
        echo "$p: left behind: $f" >&2
        left=1
      fi
    done <"$work/files-${p//:/_}"
  done
  # The byte-compiled files dh_python3 makes at install time are no package's.
  if [ -d /usr/lib/python3/dist-packages/qxkamvio ]; then
    echo "left behind: /usr/lib/python3/dist-packages/qxkamvio" >&2
    left=1
  fi
  installed=()
  [ "$left" -eq 0 ] || fail "the purge left files behind"
}

stage "installing ${PACKAGES[*]}"
install_debs "${PACKAGES[@]}" -- "${debs[@]}"

stage "autopkgtest (debian/tests, on this machine: virt server null)"
start=$SECONDS
# The packages are installed already, so the tests' Depends are met.
if ! (cd "$work" && autopkgtest --no-built-binaries "$src/" -- null) >"$work/autopkgtest.log" 2>&1; then
  cat "$work/autopkgtest.log"
  fail "autopkgtest failed"
fi
grep -E '^[a-z0-9-]+ +(PASS|FAIL|SKIP|FLAKY)' "$work/autopkgtest.log" | awk '!seen[$0]++' || true
echo "autopkgtest passed ($((SECONDS - start)) s)"

stage "apt-get purge ${PACKAGES[*]}"
purge_packages "${PACKAGES[@]}"

if [ -z "$cross_arch" ]; then
  echo "Debian packages: source and binaries built, reproducible, lintian clean, installed, tested and purged"
  exit 0
fi

stage "cross build for $cross_arch (log: $base/build-$cross_arch.log)"
start=$SECONDS
if ! dpkg --print-foreign-architectures | grep -qx "$cross_arch"; then
  as_root dpkg --add-architecture "$cross_arch"
  updated=0
fi
if ! (cd "$src" && dpkg-checkbuilddeps -a"$cross_arch" -B >/dev/null 2>&1); then
  apt_update
  apt_get install "crossbuild-essential-$cross_arch" >"$work/cross-deps.log" 2>&1 &&
    apt_get -a "$cross_arch" --arch-only build-dep "$src" >>"$work/cross-deps.log" 2>&1 ||
    { cat "$work/cross-deps.log"; fail "the build dependencies for $cross_arch did not install"; }
fi
echo "build dependencies for $cross_arch: $((SECONDS - start)) s"
start=$SECONDS
(umask 022 && export TZ=UTC DEB_BUILD_OPTIONS="nocheck parallel=$jobs" &&
  package_build "$src" "$base/build-$cross_arch.log" -a"$cross_arch" -B) || exit 1
cross_debs=()
for p in "${CROSS_PACKAGES[@]}"; do
  deb=$(find "$base" -maxdepth 1 -name "${p}_${version}_${cross_arch}.deb" -print -quit)
  [ -n "$deb" ] || fail "no package ${p}:$cross_arch was built"
  cross_debs+=("$deb")
done
echo "built in $((SECONDS - start)) s: $(cd "$base" && ls ./*_"$cross_arch".deb | tr '\n' ' ')"
if [ -n "$out" ]; then
  cp "${cross_debs[@]}" "$out"/
fi
# Programs for the target, not the build machine (ELF class 1 is 32-bit).
dpkg-deb -x "${cross_debs[2]}" "$work/cross-kamvio"
elf_class=$(od -An -tu1 -j4 -N1 "$work/cross-kamvio/usr/bin/kamvio" | tr -d ' ')
[ "$elf_class" = 1 ] || fail "kamvio of the $cross_arch build is not a 32-bit program (ELF class $elf_class)"
# The Architecture: all packages kamvio and the library depend on (not
# python3-qxkamvio: it would want the library of this machine's
# architecture); lintian reads them with the others, as they hold kamvio's
# manual pages.
arch_all=()
for deb in "${debs[@]}"; do
  case "$(basename "$deb")" in libqxkamvio-common_*.deb | kamvio-data_*.deb) arch_all+=("$deb") ;; esac
done
cross_changes=$base/qxkamvio_${version}_$cross_arch.changes
lintian --fail-on error,warning --display-level '>=warning' "$cross_changes" "${arch_all[@]}" >"$lintian_out" 2>&1 ||
  { cat "$lintian_out"; fail "lintian found errors or warnings in the $cross_arch packages"; }
echo "lintian: the $cross_arch packages are clean"

if ! why=$("$root/scripts/can-run-32bit.sh" "$work"); then
  echo "no round trip on the $cross_arch packages: $why"
else
  stage "installing the $cross_arch packages and their round trip"
  install_debs libqxkamvio-common kamvio-data "libqxkamvio1:$cross_arch" "kamvio:$cross_arch" -- \
    "${arch_all[@]}" "${cross_debs[0]}" "${cross_debs[2]}"
  [ "$(od -An -tu1 -j4 -N1 /usr/bin/kamvio | tr -d ' ')" = 1 ] || fail "the installed kamvio is not the $cross_arch one"
  (cd "$work" && "$src/debian/tests/virtual-camera")
  # The installed 32-bit kamvio and the native build's 64-bit one share one
  # camera and its lock.
  if [ -x "$root/build/cli/kamvio" ] && [ -x "$root/build/camera/kamvio-camera" ]; then
    "$root/scripts/lib/one-camera-two-builds.sh" /usr/bin/kamvio "$root/build/cli/kamvio" "$root/build/camera/kamvio-camera"
  else
    echo "no 32- and 64-bit check: no native build in $root/build"
  fi
  purge_packages libqxkamvio-common kamvio-data "libqxkamvio1:$cross_arch" "kamvio:$cross_arch"
fi
echo "Debian packages: source and binaries built, reproducible, lintian clean, installed, tested and purged; $cross_arch cross-built"
