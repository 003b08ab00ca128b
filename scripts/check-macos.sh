#!/usr/bin/env bash
# Cross-builds the macOS artefacts for x86-64 and arm64 from fresh build folders, joins them
# into universal files (scripts/build-macos.sh) and checks, slice by slice, what a build can
# prove without a Mac, with llvm-objdump, llvm-nm and our own signature check:
#   every file       exactly the expected slices; in each, the file type and processor, no
#                    symbol left undefined, one LC_UUID (dyld refuses a file without one) and
#                    LC_BUILD_VERSION for macOS with minos 11.0; a valid code signature on
#                    arm64 slices (arm64 macOS kills unsigned code), none or a valid one on
#                    x86-64 slices; and a copy with one byte of an arm64 slice changed is caught
#   clockpipe        an executable; its libraries exactly libSystem and the four frameworks by
#                    their install names; every symbol taken from a framework one of the calls
#                    clockpipe is written against, and none left unbound
#   deckrelay.bundle Contents/Info.plist well formed and naming the executable, package type
#                    BNDL; Contents/MacOS/deckrelay a bundle (MH_BUNDLE) whose one export is
#                    _DllGetClassObject and whose one library is libSystem
#   deckhost         an executable
# Prints the time of each build.
#   bash scripts/check-macos.sh                                   build afresh, then check
#   bash scripts/check-macos.sh --no-build [DIR] [--arch ARCH]... check what DIR holds
# DIR is build/macos-universal unless given; --arch names the slices expected there (default
# x86_64 and arm64; a single-processor build folder such as build/macos-cross has one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/macos-universal
archs=()
no_build=false
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) no_build=true ;;
    --arch)
      [ $# -ge 2 ] || { echo "check-macos: --arch needs a processor name" >&2; exit 2; }
      archs+=("$2")
      shift
      ;;
    -*) echo "check-macos: unknown option $1" >&2; exit 2 ;;
    *) $no_build && build=$1 || { echo "check-macos: a folder goes with --no-build" >&2; exit 2; } ;;
  esac
  shift
done
[ "${#archs[@]}" -gt 0 ] || archs=(x86_64 arm64)
for arch in "${archs[@]}"; do
  case $arch in
    x86_64 | arm64) ;;
    *) echo "check-macos: no such processor: $arch" >&2; exit 2 ;;
  esac
done

if ! $no_build; then
  t0=$SECONDS
  bash scripts/build-macos.sh --fresh
  echo "check-macos: cross builds and join took $((SECONDS - t0)) s"
fi

lipo=
for candidate in llvm-lipo-14 llvm-lipo; do
  if command -v "$candidate" >/dev/null 2>&1; then
    lipo=$candidate
    break
  fi
done
[ -n "$lipo" ] || { echo "check-macos: llvm-lipo not found (Debian package llvm-14)" >&2; exit 1; }

failures=0
fail() {
  echo "check-macos: $*" >&2
  failures=$((failures + 1))
}

# The first lines of a long list.
shorten() { awk 'NR <= 5; NR == 6 { print "  ..." }'; }

libsystem=/usr/lib/libSystem.B.dylib
framework() { echo "/System/Library/Frameworks/$1.framework/Versions/A/$1"; }
declare -A cpu_name=([x86_64]=X86_64 [arm64]=ARM64)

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

# filetype (EXECUTE, BUNDLE, ...) and cputype of one slice; empty when it is not Mach-O.
header() {
  llvm-objdump --macho --private-header --arch="$2" "$1" 2>/dev/null |
    awk '$1 == "MH_MAGIC_64" { printf "%s %s", $5, $2; for (i = 8; i <= NF; i++) printf " %s", $i; print "" }'
}

# The identity load commands of one slice, a line each: "uuid VALUE" for LC_UUID,
# "build PLATFORM MINOS" for LC_BUILD_VERSION, "min-version" for the older LC_VERSION_MIN_*.
identity() {
  llvm-objdump --macho --private-headers --arch="$2" "$1" | awk '
    $1 == "cmd" { cmd = $2; if (cmd ~ /^LC_VERSION_MIN_/) print "min-version"; next }
    cmd == "LC_UUID" && $1 == "uuid" { print "uuid", $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "platform" { platform = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "minos" { print "build", platform, $2 }'
}

# The install names of the libraries one slice loads, one a line, sorted.
libraries() {
  llvm-objdump --macho --dylibs-used --arch="$2" "$1" | tail -n +2 |
    sed -E 's/^[[:space:]]+//; s/ \(compatibility.*//' | sort
}

# Every symbol one slice takes from a library, as "LIBRARY SYMBOL" (the C name, without the
# leading underscore); "? SYMBOL" for one bound to no library.
imports() {
  llvm-nm -m -u --arch="$2" "$1" |
    sed -E -n 's/^.*\(undefined\) (weak )?external _?([^ ]+)( \(from ([^)]+)\))?.*$/\4 \2/p' |
    awk '{ if (NF == 1) print "?", $1; else print }'
}

# The symbols one slice exports.
exports() {
  llvm-objdump --macho --exports-trie --arch="$2" "$1" | awk '$1 ~ /^0x/ { print $2 }'
}

# Changes one byte in the middle of the signed part of the file's arm64 slice, in a copy, and
# expects the signature check to name the page that no longer matches.
tamper_check() {
  local file=$1 copy offset=0 dataoff
  offset=$(llvm-objdump --macho --universal-headers "$file" 2>/dev/null |
    awk '$1 == "architecture" { arch = $2 } arch == "arm64" && $1 == "offset" { print $2; exit }')
  dataoff=$(llvm-objdump --macho --private-headers --arch=arm64 "$file" |
    awk '$1 == "cmd" { cmd = $2 } cmd == "LC_CODE_SIGNATURE" && $1 == "dataoff" { print $2 }')
  copy=$(mktemp)
  cp "$file" "$copy"
  python3 - "$copy" "$((${offset:-0} + dataoff / 2))" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2]))
    byte = f.read(1)
    f.seek(int(sys.argv[2]))
    f.write(bytes([byte[0] ^ 0x01]))
PY
  local out
  if out=$(python3 scripts/check-signature.py "$copy" 2>&1); then
    fail "$file: a copy with one byte of its arm64 slice changed still passes the signature check"
  elif [[ $out != *"do not match their hash"* ]]; then
    fail "$file: a changed byte was refused for another reason than its page hash: $out"
  fi
  rm -f "$copy"
}

want_archs=$(printf '%s\n' "${archs[@]}" | sort | xargs)

# Checks every slice of a Mach-O file of the given type; false when it cannot be read at all.
check_macho() {
  local file=$1 want_type=$2 got arch
  if [ ! -f "$file" ]; then
    fail "$file was not built"
    return 1
  fi
  got=$("$lipo" -archs "$file" 2>/dev/null | xargs -n 1 | sort | xargs) || true
  if [ "$got" != "$want_archs" ]; then
    fail "$file: slices '${got:-none}', not '$want_archs'"
    return 1
  fi
  for arch in "${archs[@]}"; do
    got=$(header "$file" "$arch")
    case $got in
      "$want_type ${cpu_name[$arch]}"*) ;;
      *) fail "$file ($arch): not a Mach-O ${cpu_name[$arch]} $want_type (header: ${got:-none})" ;;
    esac
    case $got in
      *NOUNDEFS*) ;;
      *) fail "$file ($arch): the linker left symbols undefined (no NOUNDEFS flag)" ;;
    esac
    local ids uuids
    ids=$(identity "$file" "$arch")
    uuids=$(grep -c '^uuid ' <<<"$ids" || true)
    [ "$uuids" -eq 1 ] || fail "$file ($arch): $uuids LC_UUID commands, not one"
    ! grep -q '^uuid 00000000-0000-0000-0000-000000000000$' <<<"$ids" ||
      fail "$file ($arch): its LC_UUID is all zeros"
    [ "$(grep '^build ' <<<"$ids")" = "build macos 11.0" ] ||
      fail "$file ($arch): LC_BUILD_VERSION is not one for macOS with minos 11.0: $(grep '^build ' <<<"$ids" | xargs)"
    ! grep -q '^min-version' <<<"$ids" || fail "$file ($arch): an LC_VERSION_MIN command besides LC_BUILD_VERSION"
  done
  if ! python3 scripts/check-signature.py "$file" >/dev/null; then
    fail "$file: a slice's code signature is missing or does not match the file"
  fi
  if [[ " ${archs[*]} " == *" arm64 "* ]]; then
    tamper_check "$file"
  fi
}

describe() {
  local signed="signatures valid or absent"
  [[ " ${archs[*]} " != *" arm64 "* ]] || signed="arm64 signature valid, a changed byte caught"
  echo "Mach-O $(printf '%s+' "${archs[@]}" | sed 's/+$//') $1; LC_UUID; minos 11.0; $signed"
}

# ---- clockpipe ------------------------------------------------------------------------------
exe=$build/clockpipe/clockpipe
before=$failures
if check_macho "$exe" EXECUTE; then
  want=$(printf '%s\n' "$libsystem" "$(framework CoreAudio)" "$(framework AudioToolbox)" \
    "$(framework CoreMIDI)" "$(framework CoreFoundation)" | sort)
  for arch in "${archs[@]}"; do
    got=$(libraries "$exe" "$arch")
    [ "$got" = "$want" ] || fail "clockpipe ($arch) loads other libraries than libSystem and the four frameworks:
$got"
    while read -r lib sym; do
      case $lib in
        libSystem) ;;
        CoreAudio | AudioToolbox | CoreMIDI | CoreFoundation)
          [[ " $(echo ${allowed[$lib]}) " == *" $sym "* ]] ||
            fail "clockpipe ($arch) takes $sym from $lib, which is not one of the calls it is written against"
          ;;
        *) fail "clockpipe ($arch) takes $sym from ${lib/#\?/no library}" ;;
      esac
    done < <(imports "$exe" "$arch")
  done
  # The slices are two compilations of one program: they must ask the frameworks for the same.
  first=$(imports "$exe" "${archs[0]}" | grep -v '^libSystem ' | sort || true)
  for arch in "${archs[@]}"; do
    [ "$(imports "$exe" "$arch" | grep -v '^libSystem ' | sort || true)" = "$first" ] ||
      fail "clockpipe: the $arch slice takes other framework symbols than the ${archs[0]} slice"
  done
  if [ "$failures" -eq "$before" ]; then
    echo "check-macos: clockpipe: $(describe executable); libSystem and the 4 frameworks; $(wc -l <<<"$first") framework symbols per slice, each an expected one:"
    sed 's/^/  /' <<<"$first"
  fi
fi

# ---- deckrelay.bundle -----------------------------------------------------------------------
bundle=$build/deckrelay/deckrelay.bundle
binary=$bundle/Contents/MacOS/deckrelay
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
    for arch in "${archs[@]}"; do
      got=$(exports "$binary" "$arch")
      [ "$got" = "_DllGetClassObject" ] || fail "the bundle ($arch) exports other than _DllGetClassObject:
$(shorten <<<"$got")"
      got=$(libraries "$binary" "$arch")
      [ "$got" = "$libsystem" ] || fail "the bundle ($arch) loads other libraries than libSystem:
$got"
      others=$(imports "$binary" "$arch" | grep -v '^libSystem ' || true)
      [ -z "$others" ] || fail "the bundle ($arch) takes symbols from elsewhere than libSystem:
$(shorten <<<"$others")"
    done
    [ "$failures" -gt "$before" ] ||
      echo "check-macos: deckrelay.bundle: Info.plist well formed (executable $executable, BNDL); $(describe MH_BUNDLE); exports _DllGetClassObject only; libSystem only"
  fi
fi

# ---- tools ----------------------------------------------------------------------------------
before=$failures
check_macho "$build/tools/deckhost/deckhost" EXECUTE && [ "$failures" -eq "$before" ] &&
  echo "check-macos: deckhost: $(describe executable)"

echo "check-macos: signatures, slice by slice:"
python3 scripts/check-signature.py "$exe" "$binary" "$build/tools/deckhost/deckhost" 2>&1 |
  sed "s|^$build/|  |" || true

if [ "$failures" -gt 0 ]; then
  echo "check-macos: $failures problem(s)" >&2
  exit 1
fi
echo "check-macos: every check passed"
