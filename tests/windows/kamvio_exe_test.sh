#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kamvio.exe under Wine against kamvio-camera.exe on a named pipe: a listing,
# imports (all, only the new, a name pattern), a thumbnail, an upload, erases,
# Ctrl+C (one: stop after the file in flight; two: abort now) and a tethered
# shot with an --exec command, with local folders whose names have spaces and
# letters outside ASCII. Each step checks the files on both sides, not only
# the exit code.
#
#   kamvio_exe_test.sh [--win32] PREFIX BIN_DIR
#
# BIN_DIR holds kamvio.exe, kamvio-camera.exe, ctrl_break.exe and the DLL.
# Wine delivers console events only to a console it keeps for a terminal,
# so the Ctrl+C steps run under script(1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=()
if [ "${1:-}" = "--win32" ]; then
  arch=(--win32)
  shift
fi
prefix=${1:?usage: $0 [--win32] PREFIX BIN_DIR}
bin=$(cd "${2:?usage: $0 [--win32] PREFIX BIN_DIR}" && pwd)
wine_run=("$here/wine-run.sh" "${arch[@]}" "$prefix")

work=$(mktemp -d "${TMPDIR:-/tmp}/kamvio-exe.XXXXXX")
camera_pid=
cleanup() {
  if [ -n "$camera_pid" ]; then kill "$camera_pid" 2>/dev/null || true; wait "$camera_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; [ -f out ] && sed 's/^/  | /' out >&2; exit 1; }
kamvio() { "${wine_run[@]}" "$bin/kamvio.exe" "$@" >out 2>&1; }
expect() {  # expect CODE TEXT ARGS...: exit code CODE and TEXT in the output
  local code=$1 text=$2 rc=0
  shift 2
  kamvio "$@" || rc=$?
  [ "$rc" -eq "$code" ] || fail "kamvio $*: exit $rc, expected $code"
  grep -qF -- "$text" out || fail "kamvio $*: no '$text' in the output"
}
no_temporaries() { ! find "$1" -name '.kamvio-*' | grep -q . || fail "temporary files left in $1"; }

# A card of five pictures: one taken by the built-in virtual camera (on a
# card folder with a non-ASCII name), copied.
mkdir "virtual ä" card
expect 0 IMG_0001.JPG --virtual "virtual ä" capture
cp -r "virtual ä/DCIM" card/
for n in 2 3 4 5; do cp card/DCIM/100KAMVI/IMG_0001.JPG "card/DCIM/100KAMVI/IMG_000$n.JPG"; done

# Every block read waits 100 ms, so that an import is still busy when Ctrl+C
# comes; the whole run stays within seconds.
pipe="\\\\.\\pipe\\kamvio-exe-test-$$"
"${wine_run[@]}" "$bin/kamvio-camera.exe" --dir card --pipe "$pipe" --fault 'delay:cmd=0x42,ms=100,every' >camera.log 2>&1 &
camera_pid=$!
export KAMVIO_DEVICE=$pipe
for _ in $(seq 50); do
  kamvio status && break
  kill -0 "$camera_pid" 2>/dev/null || { cat camera.log >&2; fail "kamvio-camera.exe ended"; }
  sleep 0.2
done

expect 0 DCIM/100KAMVI/IMG_0005.JPG ls
[ "$(grep -c 'IMG_000' out)" -eq 5 ] || fail "ls listed $(grep -c 'IMG_000' out) of 5 pictures"

photos="photos Ä/Fotos é ñ"
expect 0 "imported 5, skipped 0" get --all --new -o "$photos"
for n in 1 2 3 4 5; do
  cmp -s "card/DCIM/100KAMVI/IMG_000$n.JPG" "$photos/DCIM/100KAMVI/IMG_000$n.JPG" || fail "IMG_000$n.JPG differs"
done
[ "$(wc -l <"$photos/.kamvio/imported.jsonl")" -eq 5 ] || fail "the ledger does not hold five lines"
# A ledger line that a crash cut short is cut off, and nothing is fetched twice.
printf '{"camera":"DCIM/100KA' >>"$photos/.kamvio/imported.jsonl"
expect 0 "imported 0" -v get --all --new -o "$photos"
grep -q dropped out || fail "the torn ledger line was not reported"
[ "$(grep -c . "$photos/.kamvio/imported.jsonl")" -eq 5 ] && [ -z "$(tail -c 1 "$photos/.kamvio/imported.jsonl")" ] ||
  fail "the torn ledger line was not cut off"

expect 0 "imported 5" get --all --filename '%Y/%F/%f.%C' -o "named ü"
named=$(find "named ü" -path '*/DCIM/100KAMVI/IMG_0003.JPG')
[[ $named =~ ^"named ü"/[0-9]{4}/DCIM/100KAMVI/IMG_0003.JPG$ ]] || fail "the pattern gave '$named'"
cmp -s card/DCIM/100KAMVI/IMG_0003.JPG "$named" || fail "the pattern's file differs"

expect 0 "56x40" thumb DCIM/100KAMVI/IMG_0002.JPG -o "photos Ä/thümb nail.png"
[ "$(head -c 8 "photos Ä/thümb nail.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "no PNG file"
# Standard output takes the same bytes: no CR added before an LF byte.
"${wine_run[@]}" "$bin/kamvio.exe" thumb DCIM/100KAMVI/IMG_0002.JPG -o - >stdout.png 2>out || fail "thumb -o -"
cmp -s stdout.png "photos Ä/thümb nail.png" || fail "thumb -o - differs from the file"
# --force replaces the file in one step (MoveFileExW).
expect 0 "56x40" thumb DCIM/100KAMVI/IMG_0003.JPG -o "photos Ä/thümb nail.png" --force
no_temporaries "photos Ä"
# A contact sheet as one page (HTML only here: no cairo for mingw).
expect 0 "5 thumbnails" sheet -o "photos Ä/sheet é.html"
[ "$(grep -o 'data:image/png;base64' "photos Ä/sheet é.html" | wc -l)" -eq 5 ] || fail "the sheet lacks thumbnails"
expect 2 "HTML" sheet -o "photos Ä/sheet.png"

mkdir "up load ß"
head -c 70000 /dev/urandom >"up load ß/up.jpg"
expect 0 UP.JPG put "up load ß/up.jpg" DCIM/100KAMVI
cmp -s "up load ß/up.jpg" card/DCIM/100KAMVI/UP.JPG || fail "the upload differs"
expect 0 UP.JPG rm DCIM/100KAMVI/UP.JPG
[ ! -e card/DCIM/100KAMVI/UP.JPG ] || fail "rm left UP.JPG on the card"

# Ctrl+C once: the file in flight is finished, then the import stops (130).
ctrl_c() {  # ctrl_c once|twice FOLDER: an import into FOLDER, Ctrl+C once its first file is there
  local rc=0 twice=()
  [ "$1" = twice ] && twice=(--twice)
  SHELL=/bin/bash script -qec "$(printf '%q ' "${wine_run[@]}" "$bin/ctrl_break.exe" "${twice[@]}" ctrl.log \
                 "$2\\DCIM\\100KAMVI\\IMG_0001.JPG" "$bin/kamvio.exe" get --all -o "$2")" /dev/null \
    >/dev/null 2>&1 </dev/null || rc=$?
  cp ctrl.log out
  return "$rc"
}
[ "$(ctrl_c once "stop ä" || echo $?)" = 130 ] || fail "one Ctrl+C: not exit 130"
grep -q "kamvio: stopping" out && grep -q "interrupted" out || fail "one Ctrl+C: no stop message"
no_temporaries "stop ä"
saved=$(find "stop ä/DCIM" -name 'IMG_*' | wc -l)
[ "$saved" -ge 1 ] && [ "$saved" -lt 5 ] || fail "one Ctrl+C: $saved of 5 saved"
[ "$(wc -l <"stop ä/.kamvio/imported.jsonl")" -eq "$saved" ] || fail "one Ctrl+C: ledger and files disagree"
for f in "stop ä"/DCIM/100KAMVI/IMG_*; do cmp -s "card/DCIM/100KAMVI/${f##*/}" "$f" || fail "$f differs"; done

# Twice: abort now, and the file being written is removed.
[ "$(ctrl_c twice "abort ä" || echo $?)" = 130 ] || fail "two Ctrl+C: not exit 130"
grep -q "aborted" out || fail "two Ctrl+C: no abort message"
no_temporaries "abort ä"

# Erase what was imported safely: the card keeps nothing of it.
expect 0 IMG_0005.JPG rm --imported "$photos"
[ -z "$(ls card/DCIM/100KAMVI)" ] || fail "rm --imported left $(ls card/DCIM/100KAMVI)"

# Tethered shooting: the new picture is saved and the --exec command (run by
# cmd.exe) gets its path whole, the & ^ !OS! ( in it never read as code. A
# path with a % and a command that leaves a quote open are refused.
hooked="hook & ^ !OS! (a) ä"
expect 0 "saved 1, failed 0, exec failed 0" capture --download -o "$hooked" --exec 'if exist "%KAMVIO_FILE%" echo hook-saw'
shot=$(find "$hooked" -name 'IMG_*')
[ "$(printf '%s\n' "$shot" | grep -c .)" -eq 1 ] || fail "capture --download saved '$shot'"
cmp -s "card/DCIM/100KAMVI/${shot##*/}" "$shot" || fail "the saved picture differs"
grep -qF "hook-saw \"hook & ^ !OS! (a) " out && grep -qF "${shot##*/}\"" out || fail "the --exec command did not get the path"
expect 1 "has a %" capture --download -o "hook %OS%" --exec 'echo'
expect 1 "leaves a quote" capture --download -o "$hooked" --exec 'echo "'
no_temporaries "$hooked"
echo "kamvio.exe scenario: all steps passed"
