#!/usr/bin/env bash
# What the built Windows files show without Windows, read with MinGW's objdump:
#   deckrelay.dll  a PE32+ x86-64 DLL whose one export is DllGetClassObject, by that plain name,
#                  and which imports only DLLs every Windows has (the compiler's runtime is
#                  linked in)
#   deckhost.exe   a PE32+ x86-64 program importing only the same
#   check_artefacts.sh OBJDUMP DECKRELAY_DLL DECKHOST_EXE
set -euo pipefail
objdump=$1
dll=$2
exe=$3
system_dlls=" KERNEL32.dll msvcrt.dll WS2_32.dll "

failures=0
fail() {
  echo "check-artefacts: $*" >&2
  failures=$((failures + 1))
}

# The file's format, and for a DLL the characteristic that makes it one.
check_pe() {  # FILE dll|exe
  local format
  format=$("$objdump" -f "$1" | sed -n 's/.*file format //p')
  [ "$format" = pei-x86-64 ] || fail "$1: not a PE32+ x86-64 file (format ${format:-none})"
  if [ "$2" = dll ]; then
    "$objdump" -p "$1" | awk '/^Characteristics/ { inside = 1; next }
        inside && !/^[[:space:]]/ { inside = 0 }
        inside && $1 == "DLL" { found = 1 } END { exit !found }' || fail "$1: not marked as a DLL"
  fi
}

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u; }
# The names in the export table, one a line.
exports() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && /^[[:space:]]*\[/ { print $NF; next } inside { inside = 0 }'
}

check_imports() {  # FILE
  local lib
  while read -r lib; do
    [[ "$system_dlls" == *" $lib "* ]] || fail "$1 imports $lib, which is not a DLL every Windows has"
  done < <(imports "$1")
}

check_pe "$dll" dll
check_imports "$dll"
got=$(exports "$dll")
[ "$got" = DllGetClassObject ] || fail "$dll exports other than DllGetClassObject:
$got"
check_pe "$exe" exe
check_imports "$exe"

if [ "$failures" -gt 0 ]; then
  echo "check-artefacts: $failures problem(s)" >&2
  exit 1
fi
echo "check-artefacts: deckrelay.dll: PE32+ x86-64 DLL, exports DllGetClassObject only, imports $(imports "$dll" | tr '\n' ' ')"
echo "check-artefacts: deckhost.exe: PE32+ x86-64 program, imports $(imports "$exe" | tr '\n' ' ')"
