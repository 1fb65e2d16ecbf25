# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Shell helpers shared by scripts/demo.sh and the install tests
# (tests/cli/install_test.sh, tests/cpp_wrapper/install_test.sh). Sourced, not
# run: after `set -euo pipefail`, by its path from the calling script's own
# folder, so that the script works from any current directory, e.g.
#   . "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/common.sh"

# make_work_dir NAME: makes a private folder /tmp/NAME-XXXXXX and sets $work
# to it. At exit the folder is removed, after the background process handed
# to stop_at_exit, if any, is stopped.
make_work_dir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  work_pid=
  trap remove_work_dir EXIT
}

# stop_at_exit PID: the background process the script started, stopped by
# its PID (and waited for) when the script exits.
stop_at_exit() {
  work_pid=$1
}

remove_work_dir() {
  if [ -n "$work_pid" ]; then
    kill "$work_pid" 2>/dev/null || true
    wait "$work_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# install_to_prefix BUILD_DIR PREFIX: installs the build under PREFIX, quietly.
install_to_prefix() {
  cmake --install "$1" --prefix "$2" >/dev/null
}

# build_consumer PREFIX DIR NAME SOURCE LANGUAGE [CMAKE_LINE]...: builds the
# file DIR/SOURCE into DIR/build/NAME the way a user's CMake project does,
# finding the library installed under PREFIX with find_package(QxKamvio 1).
# LANGUAGE is the project's (C, CXX); each CMAKE_LINE goes in before
# find_package (a language standard, compile options).
build_consumer() {
  local prefix=$1 dir=$2 name=$3 file=$4 language=$5
  shift 5
  {
    echo "cmake_minimum_required(VERSION 3.18)"
    echo "project($name $language)"
    [ "$#" -eq 0 ] || printf '%s\n' "$@"
    echo "find_package(QxKamvio 1 REQUIRED)"
    echo "add_executable($name $file)"
    echo "target_link_libraries($name PRIVATE QxKamvio::QxKamvio)"
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir/build" >/dev/null
}
