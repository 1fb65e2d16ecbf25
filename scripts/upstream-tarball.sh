#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the upstream release tarball qxkamvio-<version>.tar.xz (one folder
# qxkamvio-<version>/) from the checkout as it is now: its tracked and new
# files, not the ignored ones, and not debian/, which the Debian source
# package adds on top (3.0 (quilt)). The bytes depend only on the files:
# names sorted, owner root, modes normalised, every date SOURCE_DATE_EPOCH
# (default: the last commit's date).
#
#   scripts/upstream-tarball.sh OUT_DIR     prints the tarball's path
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:?usage: upstream-tarball.sh OUT_DIR}")
version=$(sed -n 's/^project(QxKamvio VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "upstream-tarball: no project version in CMakeLists.txt" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
name=qxkamvio-$version
mkdir -p "$out"
tarball=$out/$name.tar.xz
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$root" && while IFS= read -r -d '' f; do
    case "$f" in debian/*) continue ;; esac
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done) | LC_ALL=C sort -z |
  tar -C "$root" --null -T - --sort=name --transform "s|^|$name/|" --mtime="@$epoch" \
    --owner=0 --group=0 --numeric-owner --mode='u+rw,go=rX' --format=gnu -cf - |
  xz -T1 -6 >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "$tarball"
