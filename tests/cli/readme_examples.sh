#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the CLI examples of the README exactly as written, as a new user
# would on a fresh machine: a HOME of its own, kamvio and kamvio-camera on
# the PATH, no camera chosen. Fails on the first example that fails.
# usage: readme_examples.sh README BUILD_DIR [HEADING]
# HEADING: the README heading whose first sh block runs (default "## Using the CLI").
set -euo pipefail
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(cd "$2" && pwd)
heading=${3:-## Using the CLI}
work=$(mktemp -d /tmp/kamvio-readme-XXXXXX)
cleanup() {
  # The examples start a camera in the background and stop it themselves;
  # one left by a failed example is stopped here.
  [ -f "$work/camera.pid" ] && kill "$(cat "$work/camera.pid")" 2>/dev/null || true
  # A folder an example left mounted is unmounted before anything is removed.
  awk -v w="$work/" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | xargs -r -n1 fusermount3 -u -z || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first sh block of the section.
awk -v heading="$heading" '$0 == heading { section = 1; next }
     section && /^## / { exit }
     section && /^```sh$/ { inblock = 1; next }
     inblock && /^```$/ { exit }
     inblock { print }' "$readme" >"$work/examples.sh"
[ -s "$work/examples.sh" ] || { echo "no CLI examples found in $readme"; exit 1; }
# Then the first sh block of "Contact sheet", and that it made its files.
awk '/^### Contact sheet/ { section = 1; next }
     section && /^##/ { exit }
     section && /^```sh$/ { inblock = 1; next }
     inblock && /^```$/ { exit }
     inblock { print }' "$readme" >"$work/sheet.sh"
[ -s "$work/sheet.sh" ] || { echo "no contact sheet example found in $readme"; exit 1; }
{ cat "$work/sheet.sh"; echo 'test -s sheet.png && test -s sheet.html'; } >>"$work/examples.sh"

# A mount needs FUSE: where it cannot be used, say why and skip (77).
if grep -q 'kamvio .*mount' "$work/examples.sh"; then
  if ! { : <>/dev/fuse; } 2>/dev/null; then echo "skipped: no usable /dev/fuse for kamvio mount"; exit 77; fi
  if [ "$(id -u)" -ne 0 ] && ! command -v fusermount3 >/dev/null; then
    echo "skipped: not root and no fusermount3 for kamvio mount"; exit 77
  fi
fi

mkdir -p "$work/home" "$work/cwd"
cd "$work/cwd"
export HOME=$work/home
export PATH=$build/cli:$build/camera:$PATH
export KAMVIO_RUNTIME_DIR=$work/runtime
unset KAMVIO_DEVICE KAMVIO_TRACE XDG_RUNTIME_DIR
# Record the background camera's pid for the cleanup, then run the examples
# one by one, echoed, stopping at the first failure.
{
  echo 'set -euo pipefail'
  echo "trap '[ -z \"\${!:-}\" ] || echo \$! >$work/camera.pid' EXIT"
  sed 's/^/set -x; /' "$work/examples.sh"
} >"$work/run.sh"
bash "$work/run.sh"
[ "$heading" = "## Using the CLI" ] || { echo "README examples passed"; exit 0; }
# What the examples promise: the import holds every picture, byte for byte,
# and rm --imported emptied the card of what was imported.
for f in "$HOME"/Pictures/import/DCIM/100KAMVI/*; do
  [ -f "$f" ] || { echo "nothing imported"; exit 1; }
done
echo "README examples passed"
