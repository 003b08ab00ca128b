#!/usr/bin/env bash
# Cross-builds the macOS artefacts from a fresh build folder (the macos-cross preset) and
# checks what a build can prove without a Mac, with llvm-nm and llvm-objdump:
#   clockpipe        a Mach-O x86-64 executable; its libraries exactly libSystem and the four
#                    frameworks by their install names; every symbol taken from a framework
#                    one of the calls clockpipe is written against, and none left unbound
#   deckrelay.bundle Contents/Info.plist well formed and naming the executable, package type
#                    BNDL; Contents/MacOS/deckrelay a Mach-O x86-64 bundle (MH_BUNDLE) whose
#                    one export is _DllGetClassObject and whose one library is libSystem
#   deckhost         a Mach-O x86-64 executable
# Prints the build's time.
#   bash scripts/check-macos.sh                    build afresh, then check
#   bash scripts/check-macos.sh --no-build [DIR]   check what DIR (build/macos-cross) holds
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/macos-cross
[ "${1:-}" != "--no-build" ] || build=${2:-$build}

if [ "${1:-}" != "--no-build" ]; then
  rm -rf "$build"
  t0=$SECONDS
  cmake --preset macos-cross >/dev/null
  cmake --build --preset macos-cross
  echo "check-macos: cross build took $((SECONDS - t0)) s"
fi

failures=0
fail() {
  echo "check-macos: $*" >&2
  failures=$((failures + 1))
}

# The first lines of a long list.
shorten() { awk 'NR <= 5; NR == 6 { print "  ..." }'; }

libsystem=/usr/lib/libSystem.B.dylib
framework() { echo "/System/Library/Frameworks/$1.framework/Versions/A/$1"; }

# What each framework may be asked for: the calls the program is written against, and the
# CoreFoundation text and run-loop calls that carry them.
declare -A allowed=(
  [CoreAudio]="AudioObjectGetPropertyDataSize AudioObjectGetPropertyData"
  [AudioToolbox]="AudioComponentFindNext AudioComponentInstanceNew AudioUnitSetProperty
    AudioUnitInitialize AudioOutputUnitStart AudioOutputUnitStop"
  [CoreMIDI]="MIDIGetNumberOfDestinations MIDIGetDestination MIDIObjectGetStringProperty
    MIDIObjectGetIntegerProperty MIDIClientCreate MIDIOutputPortCreate MIDIPacketListInit
    MIDIPacketListAdd MIDISend kMIDIPropertyDisplayName kMIDIPropertyOffline"
  [CoreFoundation]="CFStringGetLength CFStringGetMaximumSizeForEncoding CFStringGetCString
    CFStringCreateWithCString CFRelease CFRunLoopRunInMode kCFRunLoopDefaultMode"
)

# filetype (EXECUTE, BUNDLE, ...) and cputype of a Mach-O file; empty when it is not one.
header() {
  llvm-objdump --macho --private-header "$1" 2>/dev/null |
    awk '$1 == "MH_MAGIC_64" { printf "%s %s", $5, $2; for (i = 8; i <= NF; i++) printf " %s", $i; print "" }'
}

# The install names of the libraries a Mach-O file loads, one a line, sorted.
libraries() {
  llvm-objdump --macho --dylibs-used "$1" | tail -n +2 | sed -E 's/^[[:space:]]+//; s/ \(compatibility.*//' | sort
}

check_macho() {
  local file=$1 want_type=$2
  if [ ! -f "$file" ]; then
    fail "$file was not built"
    return 1
  fi
  local got
  got=$(header "$file")
  case $got in
    "$want_type X86_64"*) ;;
    *) fail "$file: not a Mach-O x86-64 $want_type (header: ${got:-none})" ;;
  esac
  case $got in
    *NOUNDEFS*) ;;
    *) fail "$file: the linker left symbols undefined (no NOUNDEFS flag)" ;;
  esac
}

# Every symbol the file takes from a library, as "LIBRARY SYMBOL" (the C name, without the
# leading underscore); "? SYMBOL" for one bound to no library.
imports() {
  llvm-nm -m -u "$1" | sed -E -n 's/^.*\(undefined\) (weak )?external _?([^ ]+)( \(from ([^)]+)\))?.*$/\4 \2/p' |
    awk '{ if (NF == 1) print "?", $1; else print }'
}

# ---- clockpipe ------------------------------------------------------------------------------
exe=$build/clockpipe/clockpipe
if check_macho "$exe" EXECUTE; then
  want=$(printf '%s\n' "$libsystem" "$(framework CoreAudio)" "$(framework AudioToolbox)" \
    "$(framework CoreMIDI)" "$(framework CoreFoundation)" | sort)
  got=$(libraries "$exe")
  [ "$got" = "$want" ] || fail "clockpipe loads other libraries than libSystem and the four frameworks:
$got"
  count=0
  while read -r lib sym; do
    case $lib in
      libSystem) ;;
      CoreAudio | AudioToolbox | CoreMIDI | CoreFoundation)
        count=$((count + 1))
        [[ " $(echo ${allowed[$lib]}) " == *" $sym "* ]] ||
          fail "clockpipe takes $sym from $lib, which is not one of the calls it is written against"
        ;;
      *) fail "clockpipe takes $sym from ${lib/#\?/no library}" ;;
    esac
  done < <(imports "$exe")
  if [ "$failures" -eq 0 ]; then
    echo "check-macos: clockpipe: Mach-O x86-64 executable; libSystem and the 4 frameworks; $count framework symbols, each an expected one:"
    imports "$exe" | { grep -v '^libSystem ' || true; } | sort | sed 's/^/  /'
  fi
fi

# ---- deckrelay.bundle -----------------------------------------------------------------------
bundle=$build/deckrelay/deckrelay.bundle
before=$failures
plist=$bundle/Contents/Info.plist
if [ ! -f "$plist" ]; then
  fail "$plist was not built"
elif ! executable=$(python3 - "$plist" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
problems = []
for key in ("CFBundleExecutable", "CFBundleIdentifier", "CFBundlePackageType"):
    if not isinstance(info.get(key), str) or not info[key]:
        problems.append(f"no {key}")
if info.get("CFBundlePackageType") != "BNDL":
    problems.append(f"package type {info.get('CFBundlePackageType')!r}, not 'BNDL'")
if problems:
    sys.exit("; ".join(problems))
print(info["CFBundleExecutable"])
PY
); then
  fail "$plist: not a well-formed bundle description"
else
  binary=$bundle/Contents/MacOS/$executable
  if check_macho "$binary" BUNDLE; then
    exports=$(llvm-objdump --macho --exports-trie "$binary" | awk 'NR > 3 { print $2 }')
    [ "$exports" = "_DllGetClassObject" ] || fail "the bundle exports other than _DllGetClassObject:
$(shorten <<<"$exports")"
    got=$(libraries "$binary")
    [ "$got" = "$libsystem" ] || fail "the bundle loads other libraries than libSystem:
$got"
    others=$(imports "$binary" | grep -v '^libSystem ' || true)
    [ -z "$others" ] || fail "the bundle takes symbols from elsewhere than libSystem:
$(shorten <<<"$others")"
    [ "$failures" -gt "$before" ] ||
      echo "check-macos: deckrelay.bundle: Info.plist well formed (executable $executable, BNDL); MH_BUNDLE x86-64; exports _DllGetClassObject only; libSystem only"
  fi
fi

# ---- tools ----------------------------------------------------------------------------------
check_macho "$build/tools/deckhost/deckhost" EXECUTE &&
  echo "check-macos: deckhost: Mach-O x86-64 executable"

if [ "$failures" -gt 0 ]; then
  echo "check-macos: $failures problem(s)" >&2
  exit 1
fi
echo "check-macos: every check passed"
