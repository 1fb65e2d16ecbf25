#!/bin/sh
# SPDX-License-Identifier: MIT
# The tools side by side on one USB camera: at once, kamvio mount (files read
# through it), kamvio watch with captures from another process, kamvio get
# --all, a second program downloading one file again and again, a Python
# program listing and downloading through the qxkamvio package, and a
# program looping single exchanges. Every command must succeed, every byte
# must match the card, and no exchange of the loop may be overtaken by more
# than two holds per other process (the lock is fair).
#
#   side.sh              in the guest: the camera on the USB bus (usb:)
#   side.sh DEVICE CARD  anywhere: a camera already serving CARD at DEVICE
#                        (kamvio and usb_probe on PATH, the qxkamvio
#                        package on PYTHONPATH)
set -eu
here=$(dirname "$0")
device=${1:-usb:}
card=${2:-/tmp/side-card}
out=/tmp/side-out
rm -rf "$out"
mkdir -p "$out/mnt" "$out/all" "$out/watch" "$out/get"
if [ $# -eq 0 ]; then
  rm -rf "$card"
  mkdir -p "$card/DCIM/100KAMVI"
  # Sizes whose last block is not whole packets, and many small files.
  head -c 3146000 /dev/urandom >"$card/DCIM/100KAMVI/BIG.BIN"
  head -c 1049064 /dev/urandom >"$card/DCIM/100KAMVI/MID.BIN"
  i=0
  while [ $i -lt 40 ]; do
    head -c $((1000 + i * 997)) /dev/urandom >"$card/DCIM/100KAMVI/S$i.BIN"
    i=$((i + 1))
  done
  kamvio-gadget.sh start "$card" --mhbs 65536
  kamvio-gadget.sh node >/dev/null
fi
k() { kamvio --device "$device" "$@"; }
fail() { echo "side by side: $*"; exit 1; }

# The mount first; it keeps the camera open for the whole run.
kamvio --device "$device" mount "$out/mnt" >"$out/mount.log" 2>&1 &
mount_pid=$!
n=0
until [ -e "$out/mnt/DCIM/100KAMVI/BIG.BIN" ]; do
  n=$((n + 1))
  [ $n -lt 100 ] || fail "the mount did not come up: $(cat "$out/mount.log")"
  sleep 0.1
done
k watch -o "$out/watch" --poll 0.1 --count 3 >"$out/watch.log" 2>&1 &
watch_pid=$!
sleep 0.3  # the watch's first listing, so the captures are new to it

(for r in 1 2; do cmp "$out/mnt/DCIM/100KAMVI/BIG.BIN" "$card/DCIM/100KAMVI/BIG.BIN" || exit 1
  cmp "$out/mnt/DCIM/100KAMVI/S7.BIN" "$card/DCIM/100KAMVI/S7.BIN" || exit 1; done) &
reads=$!
k -q get --all -o "$out/all" >"$out/all.log" 2>&1 &
import=$!
(for r in 1 2 3; do k -q get -f -o "$out/get" DCIM/100KAMVI/MID.BIN || exit 1
  cmp "$out/get/MID.BIN" "$card/DCIM/100KAMVI/MID.BIN" || exit 1; done) >"$out/get.log" 2>&1 &
getter=$!
# The library processes besides the exchange loop: the mount, the watch,
# get --all, the repeated get, the captures (and the Python program; the
# guest has the interpreter and the package under /opt/kamvio when the
# machine that made it had Python).
others=5 python=
if [ -x /usr/bin/python3 ] && [ -f "$here/side.py" ]; then
  [ -d /opt/kamvio/python ] && export PYTHONPATH=/opt/kamvio/python
  [ -e /opt/kamvio/lib/libQxKamvio.so.1 ] && export KAMVIO_LIB=/opt/kamvio/lib/libQxKamvio.so.1
  /usr/bin/python3 -S "$here/side.py" "$device" "$card" 3 >"$out/python.log" 2>&1 &
  python=$!
  others=6
else
  echo "side by side: no Python here, the Python program is left out"
fi
usb_probe turns "$device" 300 0 >"$out/turns.log" 2>&1 &
turns=$!
(for r in 1 2 3; do k capture || exit 1; done) >"$out/capture.log" 2>&1 &
capture=$!
ok=1
wait $reads || { echo "side by side: reading through the mount failed"; ok=0; }
wait $import || { echo "side by side: get --all failed: $(cat "$out/all.log")"; ok=0; }
wait $getter || { echo "side by side: the repeated get failed: $(cat "$out/get.log")"; ok=0; }
wait $turns || { echo "side by side: the exchange loop failed: $(cat "$out/turns.log")"; ok=0; }
# "N calls, overtaken at most W times (M calls measured)": measured where
# the library's requests go through libusb, so on a USB camera.
worst=$(sed -n 's/.*overtaken at most \([0-9]*\) times (\([0-9]*\) calls measured).*/\1 \2/p' "$out/turns.log")
set -- $worst
if [ $# -ne 2 ] || [ "$2" -eq 0 ]; then
  case "$device" in
    usb:*|/dev/bus/usb/*) echo "side by side: the exchange loop measured no overtakes: $(cat "$out/turns.log")"; ok=0 ;;
    *) echo "side by side: overtakes are counted on a USB camera only" ;;
  esac
elif [ "$1" -gt $((2 * others)) ]; then
  echo "side by side: an exchange was overtaken $1 times, more than twice per other process ($others)"; ok=0
else
  echo "side by side: $(cat "$out/turns.log")"
fi
if [ -n "$python" ]; then
  if wait $python; then cat "$out/python.log"; else echo "side by side: the Python program failed: $(cat "$out/python.log")"; ok=0; fi
fi
wait $capture || { echo "side by side: capture failed: $(cat "$out/capture.log")"; ok=0; }
wait $watch_pid || { echo "side by side: watch failed: $(cat "$out/watch.log")"; ok=0; }
# A background job ignores SIGINT; the mount ends on SIGTERM as on Ctrl+C.
kill -TERM $mount_pid
wait $mount_pid || { echo "side by side: the mount failed: $(cat "$out/mount.log")"; ok=0; }
[ $ok = 1 ] || exit 1

# Every byte: the import is the card as it was before the captures (or with
# some of them), the watch's files are the captures.
for f in "$card"/DCIM/100KAMVI/*; do
  name=${f##*/}
  got=$(find "$out/all" -name "$name" -type f | head -n 1)
  case "$name" in
    *.BIN) [ -n "$got" ] || fail "get --all missed $name" ;;
  esac
  [ -z "$got" ] || cmp "$got" "$f" || fail "get --all: $name differs"
done
n=0
for f in $(find "$out/watch" -type f ! -path '*/.kamvio/*'); do
  name=${f##*/}
  [ -f "$card/DCIM/100KAMVI/$name" ] || fail "watch saved $name, which is not on the card"
  cmp "$f" "$card/DCIM/100KAMVI/$name" || fail "watch: $name differs"
  n=$((n + 1))
done
[ $n -eq 3 ] || fail "watch saved $n pictures, not the 3 captured"
echo "side by side: every command worked, every byte is the card's"
