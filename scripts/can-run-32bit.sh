#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Exits 0 when this kernel runs 32-bit x86 programs; otherwise prints one
# line saying why not and exits 1. The probe is the smallest such program
# (it only calls exit), built with clang so that no 32-bit C library is
# needed.
#
#   scripts/can-run-32bit.sh [WORK_DIR]
set -uo pipefail
work=${1:-${TMPDIR:-/tmp}}
mkdir -p "$work"
probe=$(mktemp -d "$work/probe32.XXXXXX")
trap 'rm -rf "$probe"' EXIT
cat >"$probe/exit.c" <<'SRC'
void _start(void) { __asm__ volatile("movl $1, %eax\n\tmovl $42, %ebx\n\tint $0x80"); }
SRC
if ! command -v clang >/dev/null 2>&1; then
  echo "cannot tell whether this kernel runs 32-bit programs: clang is missing to build the probe"
  exit 1
fi
if ! clang -m32 -nostdlib -static -fno-pic -o "$probe/exit32" "$probe/exit.c" 2>"$probe/log"; then
  echo "cannot tell whether this kernel runs 32-bit programs: the probe did not build ($(head -n1 "$probe/log"))"
  exit 1
fi
"$probe/exit32" 2>"$probe/log"
rc=$?
if [ "$rc" -ne 42 ]; then
  why=$(sed -n '1s/^.*: //p' "$probe/log")
  echo "this kernel does not run 32-bit programs (a 32-bit probe gave: ${why:-exit status $rc})"
  exit 1
fi
exit 0
