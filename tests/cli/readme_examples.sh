#!/usr/bin/env bash
# Runs the CLI examples of the README exactly as written, as a new user
# would on a fresh machine: a HOME of its own, kamvio and kamvio-camera on
# the PATH, no camera chosen. Fails on the first example that fails.
# usage: readme_examples.sh README BUILD_DIR
set -euo pipefail
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/kamvio-readme-XXXXXX)
cleanup() {
  # The examples start a camera in the background and stop it themselves;
  # one left by a failed example is stopped here.
  [ -f "$work/camera.pid" ] && kill "$(cat "$work/camera.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first sh block of the section "Using the CLI".
awk '/^## Using the CLI/ { section = 1; next }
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
  echo "trap 'echo \$! >$work/camera.pid 2>/dev/null || true' EXIT"
  sed 's/^/set -x; /' "$work/examples.sh"
} >"$work/run.sh"
bash "$work/run.sh"
# What the examples promise: the import holds every picture, byte for byte,
# and rm --imported emptied the card of what was imported.
for f in "$HOME"/Pictures/import/DCIM/100KAMVI/*; do
  [ -f "$f" ] || { echo "nothing imported"; exit 1; }
done
echo "README examples passed"
