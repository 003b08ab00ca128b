#!/usr/bin/env bash
# Cross-builds the macOS artefacts for both processors (the macos-cross preset for x86-64, the
# macos-cross-arm64 preset for Apple silicon) and joins each pair into one universal file with
# llvm-lipo, in build/macos-universal/ laid out as a build folder:
#   clockpipe/clockpipe, deckrelay/deckrelay.bundle/{Contents/Info.plist, Contents/MacOS/deckrelay},
#   tools/deckhost/deckhost
# llvm-lipo copies each slice as it is, so the arm64 slices keep the signature their linker
# gave them; a slice that differs from the file it came from stops the build. Prints the time
# of each build.
#   bash scripts/build-macos.sh            build what changed, then join
#   bash scripts/build-macos.sh --fresh    from fresh build folders (Zig's own cache is kept)
set -euo pipefail
cd "$(dirname "$0")/.."

fresh=false
case ${1:-} in
  "") ;;
  --fresh) fresh=true ;;
  *) echo "usage: bash scripts/build-macos.sh [--fresh]" >&2; exit 2 ;;
esac

lipo=
for candidate in llvm-lipo-14 llvm-lipo; do
  if command -v "$candidate" >/dev/null 2>&1; then
    lipo=$candidate
    break
  fi
done
[ -n "$lipo" ] || { echo "build-macos: llvm-lipo not found (Debian package llvm-14)" >&2; exit 1; }

declare -A build_dir=([x86_64]=build/macos-cross [arm64]=build/macos-cross-arm64)
declare -A preset=([x86_64]=macos-cross [arm64]=macos-cross-arm64)
out=build/macos-universal

for arch in x86_64 arm64; do
  t0=$SECONDS
  if $fresh || [ ! -f "${build_dir[$arch]}/CMakeCache.txt" ]; then
    rm -rf "${build_dir[$arch]}"
    cmake --preset "${preset[$arch]}" >/dev/null
  fi
  cmake --build --preset "${preset[$arch]}"
  echo "build-macos: $arch build took $((SECONDS - t0)) s"
done

rm -rf "$out"
# The bundle's folder and Info.plist as built; only its executable is replaced.
plist=deckrelay/deckrelay.bundle/Contents/Info.plist
cmp -s "${build_dir[x86_64]}/$plist" "${build_dir[arm64]}/$plist" ||
  { echo "build-macos: the two builds wrote different $plist" >&2; exit 1; }
mkdir -p "$out/deckrelay" "$out/clockpipe" "$out/tools/deckhost"
cp -R "${build_dir[x86_64]}/deckrelay/deckrelay.bundle" "$out/deckrelay/"

for file in clockpipe/clockpipe deckrelay/deckrelay.bundle/Contents/MacOS/deckrelay tools/deckhost/deckhost; do
  rm -f "$out/$file"
  "$lipo" -create "${build_dir[x86_64]}/$file" "${build_dir[arm64]}/$file" -output "$out/$file"
  for arch in x86_64 arm64; do
    "$lipo" "$out/$file" -thin "$arch" -output "$out/.slice"
    cmp -s "$out/.slice" "${build_dir[$arch]}/$file" ||
      { echo "build-macos: the $arch slice of $out/$file differs from the file it was made from" >&2; exit 1; }
  done
  rm -f "$out/.slice"
done
echo "build-macos: universal files in $out"
