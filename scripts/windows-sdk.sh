#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows SDK archives, qxkamvio-<version>-win64.zip and
# -win32.zip, from the mingw-w64 cross builds (their target windows-sdk:
# cmake --install into a fresh folder, zipped; see cmake/WindowsSdk.cmake),
# then checks each archive as a user meets it, unpacked into a clean folder:
# - its files: bin/ holds QxKamvio.dll and the programs the build made
#   (kamvio-camera.exe, and kamvio.exe where the build has it), and every DLL
#   they import is in bin/ or is a system DLL, never a mingw runtime DLL
#   left behind; the DLL exports exactly the .def's names;
# - QxKamvio.lib, the MSVC import library: its symbols are the ones the
#   MSVC linker looks for (x86-64: Name, __imp_Name; 32-bit x86, cdecl:
#   _Name, __imp__Name; nothing decorated with @), and a program on the MSVC
#   ABI (tests/windows/sdk/msvc_round_trip.c, clang for *-windows-msvc,
#   lld-link, no C runtime) links against it and imports the DLL's own
#   export names;
# - the CMake package: the same program built by a CMake project with
#   clang for *-windows-msvc gets QxKamvio.lib; a mingw-w64 C++ project
#   gets libQxKamvio.dll.a and builds with QxKamvio.hpp; a project with
#   MSVC set (cl.exe, clang-cl) gets QxKamvio.lib, and one of the other
#   pointer size is refused;
# - under Wine: kamvio-camera.exe from the archive serves a card on a named
#   pipe, and both programs make a round trip with it through the archive's
#   QxKamvio.dll. 32-bit x86 runs where the kernel runs 32-bit programs and
#   wine32:i386 is installed, else one line says why (both 32-bit programs
#   are still built and linked).
#
#   scripts/windows-sdk.sh [BUILD_WIN64 [BUILD_WIN32]]
#
# Default build folders: build-sdk-win64 and build-sdk-win32 in the
# repository. A folder not configured yet is configured for the archive
# alone (no tests, no benchmarks); one configured already is used as it is:
# scripts/windows-tests.sh runs this script on its own build folders, so
# the archives hold the binaries its Wine suites ran. The archives are left
# in the build folders. Needs what windows-tests.sh needs,
# plus clang, lld and llvm (Debian packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win64=$(realpath -m "${1:-$root/build-sdk-win64}")
win32=$(realpath -m "${2:-$root/build-sdk-win32}")
jobs=${KAMVIO_JOBS:-2}

# The archives' entry dates.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

fail() {
  echo "windows-sdk: $*" >&2
  exit 1
}
for tool in clang lld-link llvm-dlltool llvm-nm x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump wine; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./dev.sh deps installs what the Windows builds need)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qxkamvio-sdk-XXXXXX")
camera_pid=
prefixes=()
cleanup() {
  if [ -n "$camera_pid" ]; then
    kill "$camera_pid" 2>/dev/null || true
    wait "$camera_pid" 2>/dev/null || true
  fi
  local prefix
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The README's commands for one archive. A folder configured already was
# built by its owner (windows-tests.sh); the target windows-sdk brings what
# it installs up to date, without a walk through every test program.
build_archive() {
  local dir=$1 toolchain=$2
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" "${launcher[@]}" \
      -DKAMVIO_BUILD_TESTS=OFF -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_WERROR="${KAMVIO_WERROR:-ON}" >/dev/null
    cmake --build "$dir" -j"$jobs" >/dev/null
  fi
  cmake --build "$dir" -j"$jobs" --target windows-sdk >/dev/null
}

# The DLL names a PE file imports, one a line.
imports_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ {print $3}'
}
# The names a PE file imports from one DLL.
imported_names() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /DLL Name:/ {d = (tolower($3) == tolower(dll)); next}
    d && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_]/ {print $3}
    d && NF == 0 {d = 0}' | sort
}
# The names a DLL exports.
exported_names() {
  "$objdump" -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
    t && /^[[:space:]]*\[ *[0-9]+\]/ {print $NF; next}
    t && NF == 0 {t = 0}' | sort
}

archives=()
check_archive() {
  local dir=$1 arch=$2 toolchain=$3 triple=$4 msvc_target=$5 dlltool_machine=$6 wine_args=$7
  objdump=$triple-objdump
  local version zip sdk f
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$dir/CMakeCache.txt")
  zip=$dir/qxkamvio-$version-$arch.zip
  [ -f "$zip" ] || fail "no $zip"
  archives+=("$zip")
  mkdir -p "$work/$arch"
  (cd "$work/$arch" && cmake -E tar xf "$zip")
  sdk=$work/$arch/qxkamvio-$version-$arch
  [ -d "$sdk" ] || fail "$(basename "$zip") does not unpack into qxkamvio-$version-$arch/"
  echo "$(basename "$zip"): $(find "$sdk" -type f | wc -l) files, $(du -k "$zip" | cut -f1) KiB"

  # The files. Each program the build has a target for is expected in bin/.
  local expected=(README.txt LICENSE.txt include/QxKamvio.h include/QxKamvio.hpp lib/QxKamvio.lib
    lib/libQxKamvio.dll.a lib/QxKamvio.def lib/cmake/QxKamvio/QxKamvioConfig.cmake
    lib/cmake/QxKamvio/QxKamvioConfigVersion.cmake lib/pkgconfig/qxkamvio.pc bin/QxKamvio.dll bin/kamvio-camera.exe)
  # Makefiles list "... kamvio", Ninja "kamvio: phony".
  # The whole list is read (no grep -q): make would die of a closed pipe,
  # and pipefail would take that for "no such target".
  if cmake --build "$dir" --target help | grep -E '^(\.\.\. )?kamvio(:.*)?$' >/dev/null; then
    expected+=(bin/kamvio.exe)
  fi
  for f in "${expected[@]}"; do
    [ -f "$sdk/$f" ] || fail "$arch: $f is missing"
  done
  # Anything else may only be data under share/ (none today).
  while IFS= read -r f; do
    case " ${expected[*]} " in *" $f "*) continue ;; esac
    case "$f" in share/*) echo "  also: $f" ;; *) fail "$arch: unexpected file $f" ;; esac
  done < <(cd "$sdk" && find . -type f | sed 's|^\./||' | sort)

  # Imports: in bin/, or system DLLs. The mingw toolchain's folders hold
  # its runtime DLLs and no system DLL, so a name found there is a runtime
  # DLL that the archive would lack.
  local dll
  for f in "$sdk"/bin/*.dll "$sdk"/bin/*.exe; do
    for dll in $(imports_of "$f"); do
      if [ -n "$(find "$sdk/bin" -maxdepth 1 -iname "$dll" -print -quit)" ]; then continue; fi
      if [ -n "$(find /usr/lib/gcc/"$triple" /usr/"$triple" -iname "$dll" -print -quit 2>/dev/null)" ]; then
        fail "$arch: bin/$(basename "$f") needs the mingw runtime DLL $dll, which bin/ lacks (link it statically)"
      fi
    done
    echo "  bin/$(basename "$f") imports: $(imports_of "$f" | sort -f | tr '\n' ' ')"
  done

  # Every program and DLL: stripped, with a debug link to its .debug file
  # in the symbols archive beside the SDK (the name and the file's CRC-32),
  # and a VERSIONINFO of the project's version; the programs a manifest.
  local symbols_zip=$dir/qxkamvio-$version-$arch-symbols.zip symbols name debug kind
  [ -f "$symbols_zip" ] || fail "no $symbols_zip"
  mkdir -p "$work/$arch/symbols"
  (cd "$work/$arch/symbols" && cmake -E tar xf "$symbols_zip")
  symbols=$work/$arch/symbols/qxkamvio-$version-$arch
  for f in "$sdk"/bin/*.dll "$sdk"/bin/*.exe; do
    name=$(basename "$f")
    debug=$symbols/bin/$name.debug
    [ -f "$debug" ] || fail "$arch: $(basename "$symbols_zip") has no bin/$name.debug"
    if "$objdump" -h "$f" | grep -q ' \.debug_'; then fail "$arch: bin/$name still carries debug information"; fi
    "$objdump" -h "$debug" | grep -q ' \.debug_info' || fail "$arch: bin/$name.debug holds no debug information"
    "$triple-objcopy" --dump-section .gnu_debuglink="$work/$arch/link" "$f" "$work/$arch/scratch.bin" ||
      fail "$arch: bin/$name has no debug link"
    python3 - "$work/$arch/link" "$debug" <<'PY' || fail "$arch: bin/$name's debug link does not name bin/$name.debug with its CRC"
import os, struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = struct.unpack_from("<I", link, len(link) - 4)[0]
sys.exit(0 if name == os.path.basename(sys.argv[2]) and crc == zlib.crc32(open(sys.argv[2], "rb").read()) else 1)
PY
    kind=dll
    [[ $name == *.exe ]] && kind=exe
    "$triple-objcopy" --dump-section .rsrc="$work/$arch/rsrc" "$f" "$work/$arch/scratch.bin" ||
      fail "$arch: bin/$name has no resources"
    found=$(python3 "$root/scripts/lib/pe-resources.py" "$work/$arch/rsrc" "$version" "$kind") ||
      fail "$arch: bin/$name: $found"
    echo "  bin/$name: $found; debug link to bin/$name.debug"
  done

  local listed
  listed=$(sed -e 's/;.*//' "$sdk/lib/QxKamvio.def" | awk 'toupper($1) == "EXPORTS" {e = 1; next} e && NF {print $1}' | sort)
  [ "$(printf '%s\n' "$listed" | wc -l)" -eq 20 ] || fail "$arch: QxKamvio.def does not list twenty names"
  [ "$(exported_names "$sdk/bin/QxKamvio.dll")" = "$listed" ] ||
    fail "$arch: QxKamvio.dll does not export exactly the names of QxKamvio.def"

  # QxKamvio.lib: for each name, the call thunk and the import pointer under
  # the MSVC linker's names; cdecl on 32-bit x86 is a leading underscore.
  local underscore='' symbols
  [ "$arch" = win32 ] && underscore=_
  symbols=$(llvm-nm -j "$sdk/lib/QxKamvio.lib" | sort -u)
  local missing
  missing=$(comm -23 <(printf '%s\n' "$listed" | sed "s/^/$underscore/; p; s/^/__imp_/" | sort -u) \
    <(printf '%s\n' "$symbols"))
  [ -z "$missing" ] || fail "$arch: QxKamvio.lib lacks the symbols $(printf '%s\n' "$missing" | tr '\n' ' ')"
  if printf '%s\n' "$symbols" | grep -q '@'; then
    fail "$arch: QxKamvio.lib has decorated (stdcall) symbols: $(printf '%s\n' "$symbols" | grep '@' | head -n3 | tr '\n' ' ')"
  fi
  echo "  lib/QxKamvio.lib: the twenty names as ${underscore}Name and __imp_${underscore}Name"

  # The MSVC-ABI program: kernel32.lib made like QxKamvio.lib, from a .def
  # of the four functions it calls (stdcall on 32-bit x86: Name@bytes,
  # imported under the plain name).
  local msvc=$work/$arch/msvc
  mkdir -p "$msvc"
  if [ "$arch" = win32 ]; then
    printf 'LIBRARY kernel32.dll\nEXPORTS\n ExitProcess@4\n GetStdHandle@4\n WriteFile@20\n GetCommandLineA@0\n'
  else
    printf 'LIBRARY kernel32.dll\nEXPORTS\n ExitProcess\n GetStdHandle\n WriteFile\n GetCommandLineA\n'
  fi >"$msvc/kernel32.def"
  llvm-dlltool -m "$dlltool_machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
  clang --target="$msvc_target" -O2 -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe \
    -Wall -Wextra -Werror -I "$sdk/include" -c "$root/tests/windows/sdk/msvc_round_trip.c" -o "$msvc/msvc_round_trip.obj"
  lld-link /nologo /nodefaultlib /entry:Start /subsystem:console /out:"$msvc/msvc_round_trip.exe" \
    "$msvc/msvc_round_trip.obj" "$msvc/kernel32.lib" "$sdk/lib/QxKamvio.lib" ||
    fail "$arch: the MSVC-ABI program does not link against QxKamvio.lib"
  [ "$(imports_of "$msvc/msvc_round_trip.exe" | sort -f | tr '\n' ' ')" = "kernel32.dll QxKamvio.dll " ] ||
    fail "$arch: the MSVC-ABI program imports more than kernel32.dll and QxKamvio.dll"
  local bound
  bound=$(imported_names "$msvc/msvc_round_trip.exe" QxKamvio.dll)
  if [ -z "$bound" ] || [ -n "$(comm -23 <(printf '%s\n' "$bound") <(printf '%s\n' "$listed"))" ]; then
    fail "$arch: the MSVC-ABI program imports names QxKamvio.dll does not export: $(printf '%s\n' "$bound" | tr '\n' ' ')"
  fi
  echo "  MSVC ABI ($msvc_target, lld-link): linked against lib/QxKamvio.lib, imports $(printf '%s\n' "$bound" | wc -l) plain names from QxKamvio.dll"

  # The same program built by a CMake project on the archive's package with
  # clang for *-windows-msvc (CMake: a compiler simulating MSVC): the
  # package must give it QxKamvio.lib. No C runtime here, so CMake is told
  # the compiler works rather than trying a program of its own.
  local cm=$work/$arch/msvc-cmake
  mkdir -p "$cm"
  cat >"$cm/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $([ "$arch" = win32 ] && echo X86 || echo AMD64))
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET $msvc_target)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-lib)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_MT llvm-mt)
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
EOF
  cat >"$cm/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(msvc_round_trip C)
find_package(QxKamvio 1 REQUIRED)
get_target_property(implib QxKamvio::QxKamvio IMPORTED_IMPLIB)
message(STATUS "QxKamvio import library: \${implib}")
add_executable(msvc_round_trip "$root/tests/windows/sdk/msvc_round_trip.c")
target_compile_options(msvc_round_trip PRIVATE -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe)
target_link_options(msvc_round_trip PRIVATE -nostdlib -Wl,/nodefaultlib,/entry:Start,/subsystem:console)
target_link_libraries(msvc_round_trip PRIVATE QxKamvio::QxKamvio "$msvc/kernel32.lib")
EOF
  cmake -S "$cm" -B "$cm/build" -DCMAKE_TOOLCHAIN_FILE="$cm/toolchain.cmake" -DCMAKE_C_STANDARD_LIBRARIES= \
    -DQxKamvio_DIR="$sdk/lib/cmake/QxKamvio" >"$cm/configure.log" 2>&1 ||
    { cat "$cm/configure.log"; fail "$arch: the MSVC-ABI CMake project does not configure on the archive's package"; }
  grep -q "QxKamvio import library: $sdk/lib/QxKamvio.lib\$" "$cm/configure.log" ||
    fail "$arch: the package gives an MSVC-ABI project $(sed -n 's/.*QxKamvio import library: //p' "$cm/configure.log"), not lib/QxKamvio.lib"
  cmake --build "$cm/build" >"$cm/build.log" 2>&1 || { cat "$cm/build.log"; fail "$arch: the MSVC-ABI CMake project does not build"; }
  [ "$(imported_names "$cm/build/msvc_round_trip.exe" QxKamvio.dll)" = "$bound" ] ||
    fail "$arch: the MSVC-ABI CMake project's program imports other names from QxKamvio.dll"
  echo "  MSVC-ABI CMake project: find_package(QxKamvio) gave lib/QxKamvio.lib, built"

  # A mingw-w64 CMake project on the archive's package (the toolchain file
  # confines find_package to its sysroot, so the folder is named outright).
  local mingw=$work/$arch/mingw
  mkdir -p "$mingw"
  cp "$root/tests/windows/sdk/mingw_consumer.cpp" "$mingw/"
  cat >"$mingw/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(mingw_consumer CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(QxKamvio 1 REQUIRED)
get_target_property(implib QxKamvio::QxKamvio IMPORTED_IMPLIB)
message(STATUS "QxKamvio import library: ${implib}")
add_executable(mingw_consumer mingw_consumer.cpp)
target_link_libraries(mingw_consumer PRIVATE QxKamvio::QxKamvio)
target_link_options(mingw_consumer PRIVATE -static-libgcc -static-libstdc++ -static)
EOF
  cmake -S "$mingw" -B "$mingw/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
    -DQxKamvio_DIR="$sdk/lib/cmake/QxKamvio" "${launcher[@]}" >"$mingw/configure.log" ||
    { cat "$mingw/configure.log"; fail "$arch: the mingw-w64 project does not configure on the archive's package"; }
  grep -q "QxKamvio import library: $sdk/lib/libQxKamvio.dll.a\$" "$mingw/configure.log" ||
    fail "$arch: the package gives a mingw-w64 project $(sed -n 's/.*QxKamvio import library: //p' "$mingw/configure.log"), not lib/libQxKamvio.dll.a"
  cmake --build "$mingw/build" >/dev/null || fail "$arch: the mingw-w64 project does not build"
  echo "  mingw-w64 CMake project: find_package(QxKamvio) gave lib/libQxKamvio.dll.a, built"

  # The same program through the archive's pkg-config file, as an MSYS2
  # user builds it: the prefix follows the unpacked folder.
  local pc_flags
  read -ra pc_flags < <(PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs qxkamvio)
  [[ " ${pc_flags[*]} " == *" -I$sdk/lib/pkgconfig/../../include "* ]] ||
    fail "$arch: lib/pkgconfig/qxkamvio.pc gives ${pc_flags[*]}, not the unpacked folder's include/"
  "$triple-g++-posix" -std=c++17 -o "$mingw/pc_consumer.exe" "$mingw/mingw_consumer.cpp" "${pc_flags[@]}" \
    -static-libgcc -static-libstdc++ -static || fail "$arch: a program does not build through lib/pkgconfig/qxkamvio.pc"
  imports_of "$mingw/pc_consumer.exe" | grep -qix QxKamvio.dll || fail "$arch: the pkg-config program does not import QxKamvio.dll"
  echo "  pkg-config: lib/pkgconfig/qxkamvio.pc built the same program against lib/libQxKamvio.dll.a"

  # The package's choices without a compiler: the other architecture's
  # projects are refused, and cl.exe or clang-cl (CMake sets MSVC for them)
  # get QxKamvio.lib. A project of no language sets these itself.
  local pointer=8 other=4
  [ "$arch" = win32 ] && pointer=4 other=8
  mkdir -p "$work/$arch/package"
  cat >"$work/$arch/package/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(package_check NONE)
set(CMAKE_SIZEOF_VOID_P $other)
find_package(QxKamvio 1 QUIET PATHS "$sdk/lib/cmake/QxKamvio" NO_DEFAULT_PATH)
if(QxKamvio_FOUND)
  message(FATAL_ERROR "a project with $other-byte pointers was given the $arch package")
endif()
set(CMAKE_SIZEOF_VOID_P $pointer)
set(MSVC 1)
find_package(QxKamvio 1 REQUIRED PATHS "$sdk/lib/cmake/QxKamvio" NO_DEFAULT_PATH)
get_target_property(implib QxKamvio::QxKamvio IMPORTED_IMPLIB)
if(NOT implib STREQUAL "$sdk/lib/QxKamvio.lib")
  message(FATAL_ERROR "MSVC: the package gives \${implib}, not lib/QxKamvio.lib")
endif()
EOF
  cmake -S "$work/$arch/package" -B "$work/$arch/package/build" >"$work/$arch/package/configure.log" 2>&1 ||
    { cat "$work/$arch/package/configure.log"; fail "$arch: the CMake package's checks failed"; }
  echo "  CMake package: lib/QxKamvio.lib when MSVC is set; refused to a project with $other-byte pointers"

  # The round trips under Wine, the DLL taken from the archive's bin/.
  if [ -n "$skip_run" ]; then
    echo "  $skip_run"
    return
  fi
  local prefix=$dir/wineprefix card=$work/$arch/card pipe="\\\\.\\pipe\\qxkamvio-sdk-$arch-$$"
  prefixes+=("$prefix")
  local run=("$root/tests/windows/wine-run.sh")
  [ -z "$wine_args" ] || run+=("$wine_args")
  run+=("$prefix")
  mkdir -p "$card/DCIM/100KAMVI"
  head -c 3000 /dev/zero >"$card/DCIM/100KAMVI/IMG_0001.JPG"
  "${run[@]}" "$sdk/bin/kamvio-camera.exe" --dir "$(windows_path "$card")" --pipe "$pipe" 2>"$work/$arch/camera.log" &
  camera_pid=$!
  # Up to 60 s: a Wine prefix is made on first use.
  for _ in $(seq 600); do
    grep -q '^listening on' "$work/$arch/camera.log" && break
    kill -0 "$camera_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^listening on' "$work/$arch/camera.log" || { cat "$work/$arch/camera.log" >&2; fail "$arch: kamvio-camera.exe did not start"; }
  export WINEPATH
  WINEPATH=$(windows_path "$sdk/bin")
  timeout 60 "${run[@]}" "$msvc/msvc_round_trip.exe" "$pipe" || fail "$arch: the MSVC-ABI program's round trip failed"
  timeout 60 "${run[@]}" "$mingw/build/mingw_consumer.exe" "$pipe" || fail "$arch: the mingw-w64 program's round trip failed"
  unset WINEPATH
  # The archive's own kamvio.exe, from its bin/, lists the card.
  if [ -f "$sdk/bin/kamvio.exe" ]; then
    local listed
    listed=$(timeout 60 "${run[@]}" "$sdk/bin/kamvio.exe" --device "$pipe" ls) ||
      fail "$arch: the archive's kamvio.exe could not list the card"
    [[ $listed == *DCIM/100KAMVI/IMG_0001.JPG* ]] || fail "$arch: the archive's kamvio.exe listed '$listed'"
    echo "kamvio.exe (from the archive): listed ${listed//$'\r'/}"
  fi
  kill "$camera_pid"
  wait "$camera_pid" 2>/dev/null || true
  camera_pid=
}

# /a/b -> Z:\a\b, the drive Wine maps to the Unix root.
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}

echo "== x86-64 archive ($win64)"
build_archive "$win64" mingw-w64-x86_64.toolchain.cmake
skip_run=
check_archive "$win64" win64 mingw-w64-x86_64.toolchain.cmake x86_64-w64-mingw32 x86_64-pc-windows-msvc i386:x86-64 ""

echo "== 32-bit x86 archive ($win32)"
build_archive "$win32" mingw-w64-i686.toolchain.cmake
if ! why=$("$root/scripts/can-run-32bit.sh" "$work"); then
  skip_run="32-bit x86 round trips skipped: $why"
elif [ ! -x /usr/lib/wine/wine ]; then
  skip_run="32-bit x86 round trips skipped: wine32:i386 is not installed (./dev.sh deps installs it where the kernel runs 32-bit programs)"
else
  skip_run=
fi
check_archive "$win32" win32 mingw-w64-i686.toolchain.cmake i686-w64-mingw32 i686-pc-windows-msvc i386 --win32

# Two builds from different folders, under another time zone and umask,
# give the same archives byte for byte: no link time stamps, no build
# folder in the debug information, zip entries dated SOURCE_DATE_EPOCH.
# The second build sits beside the first at the same depth, so ccache
# answers its compiles (paths are hashed relative to the checkout); the
# links, resources, symbol files and archives are made anew.
echo "== reproducible: the x86-64 archives again, from another folder"
start=$SECONDS
second=$(dirname "$win64")/$(basename "$win64")-second-folder
(umask 002 && export TZ=NPT-5:45 &&
  cmake -S "$root" -B "$second" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.toolchain.cmake" "${launcher[@]}" \
    -DKAMVIO_BUILD_TESTS=OFF -DKAMVIO_BUILD_BENCH=OFF -DKAMVIO_WERROR="${KAMVIO_WERROR:-ON}" >/dev/null &&
  cmake --build "$second" -j"$jobs" --target windows-sdk >/dev/null) || fail "the second x86-64 build failed"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$win64/CMakeCache.txt")
for zip in "qxkamvio-$version-win64.zip" "qxkamvio-$version-win64-symbols.zip"; do
  if ! cmp -s "$win64/$zip" "$second/$zip"; then
    mkdir -p "$work/again/first" "$work/again/second"
    (cd "$work/again/first" && cmake -E tar xf "$win64/$zip")
    (cd "$work/again/second" && cmake -E tar xf "$second/$zip")
    diff -r "$work/again/first" "$work/again/second" >&2 || true
    fail "$zip differs between $win64 and $second"
  fi
done
echo "qxkamvio-$version-win64.zip and its symbols archive: byte-identical from $win64 and $second ($((SECONDS - start)) s)"
echo "Windows SDK archives, checked: ${archives[*]}"
