#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one Windows program under Wine in a private prefix:
#   wine-run.sh [--win32] PREFIX PROGRAM.exe [ARGS...]
# The cross builds' ctest use this as their emulator: the x86-64 build with a
# 64-bit prefix, the 32-bit x86 build (--win32) with a 32-bit prefix of its
# own. The prefix is created on first use (about 7 s), under a lock so that
# parallel tests share one, and made again when the Wine loaders installed
# have changed since (a prefix made before wine32 was installed may fail to
# load kernel32.dll).
set -eu
arch=win64
if [ "${1:-}" = "--win32" ]; then
  arch=win32
  shift
fi
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d}"
# No window system is needed; keep Wine from looking for one.
unset DISPLAY WAYLAND_DISPLAY
wine=wine
if [ "$arch" = win32 ]; then
  export WINEARCH=win32
elif [ -x /usr/lib/wine/wine64 ]; then
  # The 64-bit loader itself: the `wine` launcher prefers the 32-bit one
  # when wine32 is installed, and that one may not run on this kernel.
  wine=/usr/lib/wine/wine64
  export WINELOADER="$wine"
fi
ready="$prefix/.kamvio-ready"
loaders="$arch $(ls /usr/lib/wine 2>/dev/null | tr '\n' ' ')"
if [ ! -f "$ready" ] || [ "$(cat "$ready")" != "$loaders" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$ready" ] || [ "$(cat "$ready")" != "$loaders" ]; then
      if [ -d "$prefix" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
      fi
      "$wine" wineboot --init >/dev/null 2>&1
      printf '%s' "$loaders" >"$ready"
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
