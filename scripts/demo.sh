#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo behind `./dev.sh demo`: a virtual camera on a freshly made card,
# the ten-line example program with its trace, and a short kamvio session
# ending in an import, a second import of what is new, and emptying the card
# of what was safely imported.
# usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/common.sh"
build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)

find_program() {
  local found
  found=$(find "$build" -name "$1" -type f -perm -u+x -print -quit)
  [ -n "$found" ] || { echo "demo: $1 not found under $build (build it first)" >&2; exit 1; }
  echo "$found"
}
kamvio_bin=$(find_program kamvio)
hello_bin=$(find_program kamvio-hello)
camera_bin=$(find_program kamvio-camera)
kamvio() { "$kamvio_bin" "$@"; }
kamvio-hello() { "$hello_bin" "$@"; }

make_work_dir kamvio-demo
# The demo's own camera lock and shared path, apart from any other user.
export KAMVIO_RUNTIME_DIR=$work/runtime
unset KAMVIO_DEVICE KAMVIO_TRACE

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }
run() {
  step "$*"
  "$@"
}

card=$work/card
mkdir -p "$card" "$work/photos"
echo "Making a demo card in $card: three pictures from the built-in virtual camera"
for _ in 1 2 3; do
  kamvio --virtual "$card" capture >/dev/null
done

socket=$work/camera.sock
"$camera_bin" --dir "$card" --socket "$socket" 2>"$work/camera.log" &
camera_pid=$!
stop_at_exit "$camera_pid"
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$camera_pid" 2>/dev/null || { cat "$work/camera.log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "demo: kamvio-camera did not start" >&2; exit 1; }
echo "kamvio-camera (pid $camera_pid) serves the card on $socket"

# The trace goes to standard error; shown in line with the program's output.
step "KAMVIO_TRACE=stderr kamvio-hello $socket"
KAMVIO_TRACE=stderr kamvio-hello "$socket" 2>&1

export KAMVIO_DEVICE=$socket
run kamvio status
run kamvio capture
run kamvio ls -l
run kamvio info DCIM/100KAMVI/IMG_0001.JPG
run kamvio get DCIM/100KAMVI/IMG_0001.JPG -o "$work/photos"
run kamvio thumb DCIM/100KAMVI/IMG_0002.JPG -o "$work/photos/thumb.png"
file_type=$(od -An -c -N4 "$work/photos/thumb.png" | tr -d ' ')
echo "thumb.png starts with $file_type"
echo "A note from the demo" >"$work/note.txt"
run kamvio put "$work/note.txt" DCIM/100KAMVI
run kamvio ls DCIM/100KAMVI
run kamvio rm DCIM/100KAMVI/NOTE.TXT
run kamvio get --all -o "$work/import"
run kamvio capture
run kamvio get --all --new -o "$work/import"
run kamvio --json ls -l
run kamvio rm --imported "$work/import"
run kamvio counts

echo
echo "demo finished"
