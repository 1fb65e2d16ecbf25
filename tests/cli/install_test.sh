#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks what a user of the
# installed library relies on: a C program builds through pkg-config and
# through find_package(QxKamvio), and runs; the installed kamvio starts.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib/common.sh"
build=$1
source=$2
make_work_dir kamvio-install
prefix=$work/prefix

install_to_prefix "$build" "$prefix"
pc=$(find "$prefix" -name qxkamvio.pc)
[ -n "$pc" ] || { echo "no qxkamvio.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/lib/udev/rules.d/60-qxkamvio.rules" ] || { echo "no udev rule installed"; exit 1; }

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/hello-pc" "$source/examples/hello.c" $(pkg-config --cflags --libs qxkamvio)

# Through find_package.
mkdir -p "$work/consumer"
cp "$source/examples/hello.c" "$work/consumer/"
build_consumer "$prefix" "$work/consumer" hello hello.c C

# Both run against the installed library: with no camera at the path they
# report that and exit 1 (2 would be a usage error, 127 a missing library).
export KAMVIO_RUNTIME_DIR=$work/runtime
for program in "$work/hello-pc" "$work/consumer/build/hello"; do
  rc=0
  LD_LIBRARY_PATH=$libdir "$program" "$work/no-camera" 2>/dev/null || rc=$?
  [ "$rc" -eq 1 ] || { echo "$program exited $rc"; exit 1; }
done

# The README's way to run against a custom prefix without LD_LIBRARY_PATH:
# the library's folder built in as a run path.
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/hello-rpath" "$source/examples/hello.c" $(pkg-config --cflags --libs qxkamvio) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qxkamvio)"
rc=0
"$work/hello-rpath" "$work/no-camera" 2>/dev/null || rc=$?
[ "$rc" -eq 1 ] || { echo "hello-rpath exited $rc"; exit 1; }

# The installed tool finds its library without help (its run path), and
# comes with its result code table, bash completion and man page.
"$prefix/bin/kamvio" --help >/dev/null
for f in share/qxkamvio/result-codes.tsv share/bash-completion/completions/kamvio; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
bash -n "$prefix/share/bash-completion/completions/kamvio" || { echo "the bash completion does not parse"; exit 1; }
if command -v help2man >/dev/null; then
  [ -n "$(find "$prefix" -name kamvio.1)" ] || { echo "no man page installed"; exit 1; }
fi
echo "install test passed"
