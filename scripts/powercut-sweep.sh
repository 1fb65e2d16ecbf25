#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The power-cut sweep at full length: an import of 72 pictures (more than
# one batch) into two folders on powercut_fs, the power cut at every one of
# its changing operations in turn, the ledger, a second import and
# rm --imported checked after each. CI runs the short form (36 cut points
# over 4 pictures) in ctest. Needs root and /dev/fuse.
# usage: scripts/powercut-sweep.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
KAMVIO_POWERCUT_FULL=1 exec "$build/tests/cli/cli_powercut_test" \
  --gtest_filter='PowerCut.AtEveryStepOfAnImportTheLedgerNamesOnlyDurableCopies'
