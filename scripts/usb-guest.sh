#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usb-guest.sh: the USB suites through a real kernel's USB stack. Boots
# Debian's stock kernel under QEMU (TCG; no KVM needed) with a small
# initramfs, in which kamvio-camera --functionfs is a USB camera on
# dummy_udc and the library, its tests and kamvio reach it through
# dummy_hcd and the real usbfs. Everything comes from Debian packages:
# qemu-system-x86, busybox-static, and the kernel package, fetched with
# `apt-get download` and unpacked (not installed).
#
#   scripts/usb-guest.sh [--bench] [--shell] [BUILD_DIR]
#
# BUILD_DIR (default build/) gets the targets built and guest files under
# BUILD_DIR/usb-guest/. --bench runs the USB benchmark instead of the
# suites. The console goes to standard output (and usb-guest/console.log);
# exit 0 only when every suite passed in the guest. Without QEMU, busybox or
# the kernel package the script says so in one line and exits 0.
# Environment: KVER (default: what linux-image-amd64 depends on), MEM
# (768M), SMP (virtual CPUs; 1), TIMEOUT (whole guest run, seconds; 1500),
# KAMVIO_GUEST_APPEND
# (more kernel command line, e.g. kamvio.only=channel|e2e|cli|side: one suite).
set -euo pipefail
CALLER=$PWD
cd "$(dirname "$0")/.."
ROOT=$PWD
HERE=$ROOT/scripts/usb-guest
MODE=suite SHELL_AT_END=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) MODE=bench ;;
    --shell) SHELL_AT_END=1 ;;
    -*) echo "usage: $0 [--bench] [--shell] [BUILD_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
# A relative BUILD_DIR is the caller's, not the tree's.
BUILD=$(cd "$CALLER" && realpath -m "${1:-$ROOT/build}")
WORK=$BUILD/usb-guest
MEM=${MEM:-768M}
TIMEOUT=${TIMEOUT:-1500}
skip() { echo "USB guest: skipped, $*"; exit 0; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }
for p in qemu-system-x86 busybox-static; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      qemu-system-x86 busybox-static >/dev/null 2>&1 || true
    break
  fi
done
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (Debian package qemu-system-x86)"
BUSYBOX=/bin/busybox
[ -x "$BUSYBOX" ] && "$BUSYBOX" --list | grep -x insmod >/dev/null ||
  skip "no static busybox with insmod (Debian package busybox-static)"

# --- the kernel package, unpacked once
mkdir -p "$WORK/kernel"
if [ -z "${KVER:-}" ]; then
  KVER=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*-amd64\)$/\1/p' | head -n 1)
fi
[ -n "$KVER" ] || skip "no kernel package known to apt (linux-image-amd64)"
KROOT=$WORK/kernel/$KVER
if [ ! -d "$KROOT/lib/modules/$KVER/kernel" ]; then
  (cd "$WORK/kernel" && rm -f linux-image-*.deb &&
    apt-get -q -o APT::Sandbox::User=root download "linux-image-$KVER" >/dev/null 2>&1) ||
    skip "the kernel package linux-image-$KVER could not be downloaded"
  rm -rf "$KROOT.tmp"
  dpkg-deb -x "$WORK"/kernel/linux-image-"$KVER"_*.deb "$KROOT.tmp"
  # An unpacked package has no modules.dep (the package's postinst makes it).
  "$BUSYBOX" depmod -b "$KROOT.tmp" "$KVER"
  rm -f "$WORK"/kernel/linux-image-*.deb
  mv "$KROOT.tmp" "$KROOT"
fi
# Booting the ELF inside the bzImage (the kernel has a PVH entry) spares the
# guest decompressing itself under emulation.
VMLINUZ=$KROOT/boot/vmlinuz-$KVER
KERNEL=$KROOT/vmlinux
if [ ! -s "$KERNEL" ]; then
  off=$(grep -abo $'\xfd7zXZ\x00' "$VMLINUZ" | head -n 1 | cut -d: -f1 || true)
  if [ -n "$off" ]; then tail -c +$((off + 1)) "$VMLINUZ" | xz -dc --single-stream >"$KERNEL.tmp" 2>/dev/null || true; fi
  if [ "$(head -c 4 "$KERNEL.tmp" 2>/dev/null)" = $'\x7fELF' ]; then mv "$KERNEL.tmp" "$KERNEL"; else rm -f "$KERNEL.tmp"; fi
fi
[ -s "$KERNEL" ] || KERNEL=$VMLINUZ

# --- the programs
TARGETS=(kamvio-camera kamvio usb_probe usb_guest_test e2e_gadget_test)
[ "$MODE" = bench ] && TARGETS+=(usb_guest_bench)
cmake --build "$BUILD" -j2 --target "${TARGETS[@]}" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log"; exit 1; }
# The Python package of the build, for the side-by-side suite.
[ "$MODE" = bench ] || cmake --build "$BUILD" --target qxkamvio_python >>"$WORK/build.log" 2>&1 || true

# --- the initramfs
RFS=$WORK/rootfs
rm -rf "$RFS"
mkdir -p "$RFS"/{bin,dev,proc,sys,tmp,run,etc,opt/kamvio/bin,opt/kamvio/lib,lib/modules/$KVER}
ln -s lib "$RFS/lib64"
cp "$BUSYBOX" "$RFS/bin/busybox"
ln -s busybox "$RFS/bin/sh"
MODDIR=$KROOT/lib/modules/$KVER
declare -A SEEN=()
: >"$RFS/etc/modules.load"
add_module() {  # dependencies first, each once
  local path=$1 dep
  [ -n "${SEEN[$path]:-}" ] && return 0
  SEEN[$path]=1
  for dep in $(awk -F: -v p="$path" '$1 == p { print $2; exit }' "$MODDIR/modules.dep"); do add_module "$dep"; done
  mkdir -p "$RFS/lib/modules/$KVER/$(dirname "$path")"
  cp "$MODDIR/$path" "$RFS/lib/modules/$KVER/$path"
  echo "$path" >>"$RFS/etc/modules.load"
}
for m in configfs usb_f_fs dummy_hcd fuse; do
  add_module "$(awk -F: -v n="$m" '{ f = $1; sub(/.*\//, "", f); sub(/\.ko.*$/, "", f); gsub(/-/, "_", f)
    if (f == n) { print $1; exit } }' "$MODDIR/modules.dep")"
done
add_lib() { [ -e "$RFS$1" ] || { mkdir -p "$(dirname "$RFS$1")"; cp -L "$1" "$RFS$1"; }; }
for t in "${TARGETS[@]}"; do
  bin=$(find "$BUILD" -path "$WORK" -prune -o -type f -name "$t" -perm -u+x -print | head -n 1)
  [ -n "$bin" ] || { echo "USB guest: $t was not built" >&2; exit 1; }
  strip --strip-debug -o "$RFS/opt/kamvio/bin/$t" "$bin"
  for lib in $(ldd "$bin" | awk '/=> \// { print $3 } /^[ \t]*\// { print $1 }'); do
    case "$lib" in
      "$BUILD"/*) [ -e "$RFS/opt/kamvio/lib/$(basename "$lib")" ] ||
        strip --strip-debug -o "$RFS/opt/kamvio/lib/$(basename "$lib")" "$lib" ;;
      *) add_lib "$lib" ;;
    esac
  done
done
# Python for the side-by-side suite's Python program: the interpreter, the
# standard-library modules that program imports (and nothing more: the
# guest's list is what an import of it loads here, -X importtime), each in
# its compiled form alone where there is one (Python loads a .pyc in the
# place of its source), and the qxkamvio package of this build. Without
# them side.sh leaves the Python program out.
python_modules() {
  KAMVIO_LIB="$BUILD/libQxKamvio.so.1" PYTHONPATH="$BUILD/python" /usr/bin/python3 -B -S -X importtime \
    -c 'import sys; sys.path[:0] = [sys.argv[1]]; import side' "$HERE" 2>&1 >/dev/null |
    awk -F'|' 'NR > 1 { gsub(/ /, "", $3); print $3 }' |
    /usr/bin/python3 -S -c '
import os, sys, sysconfig
suffix = sysconfig.get_config_var("EXT_SUFFIX")
places = [sysconfig.get_path("stdlib"), sysconfig.get_path("platstdlib") + "/lib-dynload"]
for name in sorted(set(sys.stdin.read().split())):
    rel = name.replace(".", "/")
    for d in places:
        for f in (rel + ".py", rel + "/__init__.py", rel + suffix):
            if os.path.isfile(os.path.join(d, f)):
                print(os.path.join(d, f))
'
}
if [ "$MODE" = suite ] && [ -x /usr/bin/python3 ] && [ -d "$BUILD/python/qxkamvio" ] &&
  ! py_modules=$(python_modules); then
  echo "USB guest: side.py does not import here, the guest runs without Python" >&2
  py_modules=
fi
if [ -n "${py_modules:-}" ]; then
  add_lib /usr/bin/python3
  for lib in $(ldd /usr/bin/python3 | awk '/=> \// { print $3 } /^[ \t]*\// { print $1 }'); do add_lib "$lib"; done
  stdlib=$(/usr/bin/python3 -S -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
  tag=$(/usr/bin/python3 -S -c 'import sys; print(sys.implementation.cache_tag)')
  # The interpreter finds its library by os.py or os.pyc (the module itself
  # is built in).
  for f in $py_modules "$stdlib/os.py"; do
    case "$f" in
      *.py)
        pyc="$(dirname "$f")/__pycache__/$(basename "$f" .py).$tag.pyc"
        if [ -f "$pyc" ]; then
          mkdir -p "$(dirname "$RFS$f")"
          cp "$pyc" "$RFS${f%.py}.pyc"
        else
          add_lib "$f"
        fi ;;
      *.so)
        add_lib "$f"
        for lib in $(ldd "$f" | awk '/=> \// { print $3 }'); do add_lib "$lib"; done ;;
    esac
  done
  mkdir -p "$RFS/opt/kamvio/python"
  cp -r --preserve=timestamps "$BUILD/python/qxkamvio" "$RFS/opt/kamvio/python/"
  install -m 0644 "$HERE/side.py" "$RFS/opt/kamvio/side.py"
fi
install -m 0755 "$ROOT/scripts/kamvio-gadget.sh" "$RFS/opt/kamvio/bin/kamvio-gadget.sh"
install -m 0755 "$HERE/init.sh" "$RFS/init"
install -m 0755 "$HERE/suite.sh" "$RFS/opt/kamvio/suite.sh"
install -m 0755 "$HERE/cli.sh" "$RFS/opt/kamvio/cli.sh"
install -m 0755 "$HERE/side.sh" "$RFS/opt/kamvio/side.sh"
echo "KVER=$KVER" >"$RFS/etc/guest.conf"
(cd "$RFS" && find . | LC_ALL=C sort | "$BUSYBOX" cpio -o -H newc 2>/dev/null) | gzip -1 >"$WORK/initramfs.gz"

# --- the run
APPEND="console=ttyS0 quiet loglevel=3 panic=-1 oops=panic kamvio.mode=$MODE ${KAMVIO_GUEST_APPEND:-}"
[ $SHELL_AT_END = 1 ] && APPEND="$APPEND kamvio.shell"
QEMU=(qemu-system-x86_64 -nodefaults -no-reboot -display none -serial stdio -monitor none
  -machine pc -accel tcg -m "$MEM" -smp "${SMP:-1}" -kernel "$KERNEL" -initrd "$WORK/initramfs.gz" -append "$APPEND")
if [ $SHELL_AT_END = 1 ]; then exec "${QEMU[@]}"; fi
start=$SECONDS
# The guest's CPU is the host's, emulated: what else runs there moves the figures.
load() { echo "USB guest: host load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores $1"; }
[ "$MODE" = bench ] && load "before the run"
echo "USB guest: booting $KVER ($(basename "$KERNEL")), initramfs $(du -h "$WORK/initramfs.gz" | cut -f1)"
set +e
timeout --kill-after=10 "$TIMEOUT" "${QEMU[@]}" </dev/null 2>&1 | sed -u 's/\r$//' | tee "$WORK/console.log"
qemu_rc=${PIPESTATUS[0]}
set -e
guest_rc=$(sed -n 's/^KAMVIO-GUEST-EXIT: //p' "$WORK/console.log" | tail -n 1)
[ "$MODE" = bench ] && load "after the run"
echo "USB guest: $((SECONDS - start)) s in QEMU, exit $qemu_rc, guest result ${guest_rc:-missing}"
[ "$qemu_rc" = 0 ] && [ "$guest_rc" = 0 ]
