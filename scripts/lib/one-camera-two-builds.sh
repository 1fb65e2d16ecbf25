#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of kamvio (a 32-bit and a 64-bit one) importing from one
# virtual camera at once, which judges the camera lock (--check): no
# request may start while another process's exchange or download is under
# way. Both share the camera only if they drive one lock alike.
#   scripts/lib/one-camera-two-builds.sh KAMVIO_A KAMVIO_B KAMVIO_CAMERA
#   (KAMVIO_SPLIT_RUNTIME=1: each build its own runtime folder, so that the
#   check is seen to catch two holders)
set -euo pipefail
kamvio_a=$1 kamvio_b=$2 camera=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/two-builds.XXXXXX")
cam=
cleanup() {
  [ -n "$cam" ] && kill "$cam" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "one camera, two builds: $*" >&2; exit 1; }
mkdir -p "$tmp/card/DCIM/100KAMVI" "$tmp/run-a" "$tmp/run-b"
for i in 1 2 3 4 5 6; do
  head -c $((150000 + i * 1000)) /dev/urandom >"$tmp/card/DCIM/100KAMVI/DATA000$i.BIN"
done
"$camera" --dir "$tmp/card" --socket "$tmp/cam.sock" --check 2>"$tmp/check.log" &
cam=$!
for _ in $(seq 1 100); do [ -S "$tmp/cam.sock" ] && break; sleep 0.05; done
[ -S "$tmp/cam.sock" ] || fail "the camera did not start"
run_b=$tmp/run-a
[ "${KAMVIO_SPLIT_RUNTIME:-}" = 1 ] && run_b=$tmp/run-b
pids=()
for round in 1 2 3; do
  KAMVIO_RUNTIME_DIR=$tmp/run-a "$kamvio_a" --device "$tmp/cam.sock" get --all -o "$tmp/a$round" >/dev/null &
  pids+=($!)
  KAMVIO_RUNTIME_DIR=$run_b "$kamvio_b" --device "$tmp/cam.sock" get --all -o "$tmp/b$round" >/dev/null &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "an import failed"; done
kill -TERM "$cam"
status=0
wait "$cam" || status=$?
cam=
grep '^check: ' "$tmp/check.log" | tail -1
[ "$status" -eq 0 ] || fail "the camera saw two holders at once (status $status): $(head -3 "$tmp/check.log")"
for round in 1 2 3; do
  for side in a b; do
    for f in "$tmp"/card/DCIM/100KAMVI/*.BIN; do
      cmp -s "$f" "$(find "$tmp/$side$round" -name "$(basename "$f")" -print -quit)" ||
        fail "import $side$round does not hold $(basename "$f") byte for byte"
    done
  done
done
echo "one camera, two builds: 6 imports at once, one lock"
