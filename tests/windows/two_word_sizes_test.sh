#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 64-bit and the 32-bit kamvio.exe (each with its QxKamvio.dll) importing
# from one camera pipe at once, in one Wine prefix, while the camera judges
# the lock (--check): no request may start while another process's exchange
# or download is under way. The named mutex is one object for both.
#   tests/windows/two_word_sizes_test.sh PREFIX BIN64 BIN32
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(realpath -m "$1") bin64=$(cd "$2" && pwd) bin32=$(cd "$3" && pwd)
wine_run=("$here/wine-run.sh" "$prefix")
work=$(mktemp -d "${TMPDIR:-/tmp}/two-word-sizes.XXXXXX")
camera_pid=
cleanup() {
  if [ -n "$camera_pid" ]; then kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; sed 's/^/  | /' camera.log >&2 || true; exit 1; }
mkdir -p card/DCIM/100KAMVI
for i in 1 2 3 4; do head -c $((60000 + i * 1000)) /dev/urandom >"card/DCIM/100KAMVI/DATA000$i.BIN"; done
pipe="\\\\.\\pipe\\kamvio-two-sizes-$$"
"${wine_run[@]}" "$bin64/kamvio-camera.exe" --dir card --pipe "$pipe" --check >camera.log 2>&1 &
camera_pid=$!
export KAMVIO_DEVICE=$pipe
for _ in $(seq 100); do
  "${wine_run[@]}" "$bin64/kamvio.exe" status >/dev/null 2>&1 && break
  sleep 0.2
done
pids=()
for round in 1 2; do
  "${wine_run[@]}" "$bin64/kamvio.exe" get --all -o "w64-$round" >"w64-$round.log" 2>&1 &
  pids+=($!)
  "${wine_run[@]}" "$bin32/kamvio.exe" get --all -o "w32-$round" >"w32-$round.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "an import failed: $(cat w*.log)"; done
! grep -q "check: link" camera.log || fail "the camera saw two holders at once"
for d in w64-1 w64-2 w32-1 w32-2; do
  for f in card/DCIM/100KAMVI/*.BIN; do
    cmp -s "$f" "$(find "$d" -name "$(basename "$f")" -print -quit)" || fail "$d does not hold $(basename "$f") byte for byte"
  done
done
echo "PASS: the 64-bit and the 32-bit DLL shared one camera's lock (4 imports at once)"
