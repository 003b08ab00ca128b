#!/usr/bin/env bash
# Compiles the host interface's declarations (deckrelay/sdk) alone with clang, once as the
# Windows host's compiler lays tables out (x86_64-pc-windows-msvc: the Microsoft C++ ABI, one
# slot for a virtual destructor) and once as our Windows build does (the MinGW target: the
# Itanium ABI), has the compiler print both layouts, and checks that every function of the
# plug-in base and of the host's callback table sits at the same slot in both, the slot the host
# calls it by. The macOS layout (Itanium, two destructor slots) is checked beside them.
#   check_vtable_slots.sh CLANG SOURCE_DIR
set -euo pipefail
clang=$1
src=$2
here=$(cd "$(dirname "$0")" && pwd)

windows_plugin="0 OnLoad
1 OnGetPluginInfo
2 Release
3 destructor
4 OnParameter
5 OnGetParameterString
6 OnGetUserInterface"
macos_plugin="0 OnLoad
1 OnGetPluginInfo
2 Release
3 destructor
4 destructor
5 OnParameter
6 OnGetParameterString
7 OnGetUserInterface"
callbacks="0 SendCommand
1 GetInfo
2 GetStringInfo
3 DeclareParameter
4 GetSongBuffer"

# The layout dump of TARGET on standard output.
dump() {
  "$clang" -target "$1" -std=c++20 -ffreestanding -nostdinc++ -isystem "$here/vtable/include" \
    -I "$src/deckrelay" -S -emit-llvm -o /dev/null -Xclang -fdump-vtable-layouts \
    "$here/vtable/slot_users.cpp"
}

# "SLOT NAME" for every slot of CLASS in a dump on standard input; both destructor shapes
# (~Class, the Microsoft-shaped stand-in) are called "destructor".
slots() {
  awk -v cls="'$1'" '
    /^V[A-Za-z]*[Tt]able indices for / { inside = index($0, cls) > 0; next }
    inside && /^ *[0-9]+ \| / {
      slot = $1
      f = $0
      sub(/^ *[0-9]+ \| /, "", f)
      sub(/\(.*/, "", f)
      n = split(f, parts, "::")
      name = parts[n]
      if (name ~ /^~/ || name == "scalar_deleting_destructor") name = "destructor"
      print slot, name
      next
    }
    inside && !/^ *[0-9]+ \| / { inside = 0 }'
}

failures=0
check() {  # TARGET CLASS EXPECTED WHAT
  local got
  got=$(slots "$2" <<<"$dumped")
  if [ "$got" = "$3" ]; then
    echo "check-vtable-slots: $1 $2: $(tr '\n' ',' <<<"$got" | sed 's/,$//; s/,/, /g')"
  else
    echo "check-vtable-slots: $1 $2 is not laid out as $4 calls it:" >&2
    diff <(echo "$3") <(echo "$got") | sed 's/^/  /' >&2 || true
    failures=$((failures + 1))
  fi
}

for target in x86_64-pc-windows-msvc x86_64-w64-windows-gnu x86_64-apple-macos11; do
  dumped=$(dump "$target")
  case $target in
    *windows*) plugin=$windows_plugin who="the Windows host" ;;
    *) plugin=$macos_plugin who="the macOS host" ;;
  esac
  check "$target" vdj::IVdjPlugin8 "$plugin" "$who"
  check "$target" vdj::IVdjCallbacks8 "$callbacks" "$who"
done

if [ "$failures" -gt 0 ]; then
  echo "check-vtable-slots: $failures table(s) out of the host's order" >&2
  exit 1
fi
echo "check-vtable-slots: both Windows layouts (the host's compiler and ours) and the macOS one hold every function at the host's slot"
