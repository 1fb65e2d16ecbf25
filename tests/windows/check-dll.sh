#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks a built QxKamvio.dll from the outside, as a Windows application
# would see it:
#   check-dll.sh OBJDUMP QxKamvio.dll [DEF_FILE]
# - the export table names exactly the twenty functions, undecorated
#   (and, when DEF_FILE is given, exactly the names that file lists);
# - the DLL imports system DLLs only (runtime libraries linked statically);
# - on 32-bit x86: each export is a plain cdecl symbol (no @N) whose code
#   never returns with "ret N", since under cdecl the caller removes the
#   arguments.
# Exits 0 when all holds, 1 otherwise, naming each fault.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 OBJDUMP DLL [DEF_FILE]" >&2
  exit 1
fi
objdump=$1
dll=$2
def=${3:-}

expected="KamvioInitialize
KamvioExit
KamvioFlushBuffers
KamvioIsKamvioConnected
KamvioGetLastError
KamvioGetImageList
KamvioGetFileList
KamvioGetImageInfo
KamvioGetFileTimestamp
KamvioGetImage
KamvioGetThumbnailInfo
KamvioGetFileSize
KamvioStoreFile
KamvioEraseFile
KamvioGetProperty
KamvioSetProperty
KamvioPicturesTaken
KamvioTakePictureSeq
KamvioPassThrough
KamvioTest"
expected=$(printf '%s\n' "$expected" | sort)

faults=0
fault() {
  echo "FAULT: $*"
  faults=$((faults + 1))
}

if [ "$(printf '%s\n' "$expected" | wc -l)" -ne 20 ]; then
  fault "the expected list does not hold twenty names"
fi

headers=$("$objdump" -p "$dll") || { echo "FAULT: $objdump -p $dll failed"; exit 1; }

# Names from the "[Ordinal/Name Pointer] Table" of the export directory.
exported=$(printf '%s\n' "$headers" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
       t && /^[[:space:]]*\[ *[0-9]+\]/ {print $NF; next}
       t && NF == 0 {t = 0}' | sort)
if [ "$exported" != "$expected" ]; then
  fault "export table differs from the twenty names:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$exported") | sed 's/^/  /'
fi
if printf '%s\n' "$exported" | grep -q '[@?]'; then
  fault "decorated export names"
fi

if [ -n "$def" ]; then
  listed=$(sed -e 's/;.*//' "$def" |
    awk 'toupper($1) == "EXPORTS" {e = 1; next} e && NF {print $1}' | sort)
  if [ "$listed" != "$expected" ]; then
    fault "$def does not list exactly the twenty names"
  fi
fi

# Imports: system DLLs only; the runtime libraries must be linked in.
imports=$(printf '%s\n' "$headers" | awk '/DLL Name:/ {print $3}')
if [ -z "$imports" ]; then
  fault "no import directory found"
fi
for name in $imports; do
  case "$(printf '%s' "$name" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll | ws2_32.dll | ole32.dll) ;;
    *) fault "imports a non-system DLL: $name" ;;
  esac
done

# 32-bit x86: the calling convention, on the symbols and on the code.
if printf '%s\n' "$headers" | grep -q 'file format pei-i386'; then
  symbols=$("$objdump" -t "$dll" | awk '{print $NF}')
  disassembly=$("$objdump" -d --no-show-raw-insn "$dll")
  for name in $expected; do
    if printf '%s\n' "$symbols" | grep -qx "_${name}@[0-9]*"; then
      fault "$name is decorated as stdcall"
    fi
    if ! printf '%s\n' "$symbols" | grep -qx "_${name}"; then
      fault "no cdecl symbol _$name"
      continue
    fi
    # The function's code runs from its label to the next label.
    body=$(printf '%s\n' "$disassembly" |
      awk -v label="<_${name}>:" '$2 == label {f = 1; next} f && /^[0-9a-f]+ <.*>:$/ {exit} f {print}')
    if [ -z "$body" ]; then
      fault "no code found for _$name"
    elif ! printf '%s\n' "$body" | grep -q 'ret'; then
      # A function that only jumps elsewhere is fine; one with no ret and no
      # jmp means the label was misread.
      printf '%s\n' "$body" | grep -q 'jmp' || fault "no return found in _$name"
    fi
    if printf '%s\n' "$body" | grep -Eq 'ret[lw]? +\$'; then
      fault "_$name returns with 'ret N' (callee pops its arguments)"
    fi
  done
fi

if [ "$faults" -ne 0 ]; then
  echo "$dll: $faults fault(s)"
  exit 1
fi
echo "$dll: twenty undecorated exports, system imports only$(printf '%s\n' "$headers" | grep -q 'pei-i386' && echo ', cdecl returns')"
exit 0
