#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks cli/'s rule (cli/README.md): an OS header is included only in
# cli/os/, in the FUSE file system (cli/mount/mount_fs.cpp) and in files
# named *_posix.* or *_win32.*. Lists each include that breaks it and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
os_headers='unistd|fcntl|dirent|pwd|grp|signal|spawn|syslog|poll|termios|dlfcn|pthread|errno|io|sys/[a-z_]+|windows|winsock2|ws2tcpip|shellapi|objbase|wincodec|bcrypt|shlobj|libusb|fuse'
found=$(git ls-files 'cli/*.cpp' 'cli/*.h' |
  grep -Ev '^cli/os/|^cli/mount/mount_fs\.cpp$|_(posix|win32)\.(cpp|h)$' |
  xargs grep -nE "^#include <($os_headers)\.h>" || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "an OS header outside cli/os/, the FUSE file system or a *_posix/*_win32 file (cli/README.md)" >&2
  exit 1
fi
echo "cli/: OS headers only where cli/README.md allows"
