#!/usr/bin/env bash
# Puts the universal macOS artefacts (x86-64 and arm64, from scripts/build-macos.sh), once they
# pass scripts/check-macos.sh, into one archive for the application's packagers, with a short
# README and the SHA-256 of every file:
#   marquell-machine-macos-universal/{README.txt, SHA256SUMS, clockpipe, deckrelay.bundle/...}
# and writes the archive's own SHA-256 beside it. The archive is the same for the same
# artefacts (file order, times and owners fixed). Files are copied as they are: the arm64
# slices carry the signature their linker wrote, which any change would break. The archive
# is unpacked again and checked before it is reported.
#   bash scripts/package-macos.sh [BUILD_DIR [OUT_DIR]]   (build/macos-universal, build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/macos-universal}
out=${2:-build/package}
name=marquell-machine-macos-universal

bash scripts/check-macos.sh --no-build "$build" >/dev/null

stage=$(mktemp -d)
check=
trap 'rm -rf "$stage" ${check:+"$check"}' EXIT
root=$stage/$name
mkdir -p "$root"
cp "$build/clockpipe/clockpipe" "$root/"
cp -R "$build/deckrelay/deckrelay.bundle" "$root/"
cat >"$root/README.txt" <<'TEXT'
Marquell machine side for macOS 11 (Big Sur) and later, on every Mac: Intel (x86-64) and
Apple silicon (arm64). Each program holds both, and macOS runs the one that fits the Mac.

clockpipe          the command-line program the Marquell application starts as a child
                   process (audio playback of timecode, device and MIDI listings, MIDI
                   sending). It links CoreAudio, AudioToolbox, CoreMIDI and CoreFoundation.
deckrelay.bundle   the plug-in bundle for the VirtualDJ host (SDK 8); copy it into the
                   host's plug-in folder. It links the system library only. The host loads
                   the part that matches the way it runs (natively or under Rosetta).
SHA256SUMS         the SHA-256 of every file here: shasum -a 256 -c SHA256SUMS

Checking a download: compare the archive with its .sha256 file (shasum -a 256 -c), then the
files with SHA256SUMS as above; `lipo -archs clockpipe` names x86_64 and arm64.

Signatures: the arm64 parts carry the ad-hoc signature their linker wrote (arm64 macOS runs
no unsigned code); the x86-64 parts are unsigned. Neither is signed with a Developer ID nor
notarised: a release that Gatekeeper accepts from a download signs both (codesign, which
replaces the ad-hoc signature) and notarises the package that carries them. Changing any
byte of a file breaks its arm64 signature; copy the files as they are.
TEXT
(cd "$root" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
  xargs -d '\n' sha256sum >SHA256SUMS)

mkdir -p "$out"
archive=$out/$name.tar.gz
tar -C "$stage" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - "$name" |
  gzip -n >"$archive"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
# What a packager unpacks: universal files whose checksums match SHA256SUMS, signatures intact.
check=$(mktemp -d)
tar -xzf "$archive" -C "$check"
(cd "$check/$name" && sha256sum --check --quiet SHA256SUMS) ||
  { echo "package-macos: the unpacked archive does not match its SHA256SUMS" >&2; exit 1; }
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
for file in clockpipe deckrelay.bundle/Contents/MacOS/deckrelay; do
  [ "$("$lipo" -archs "$check/$name/$file" | xargs)" = "x86_64 arm64" ] ||
    { echo "package-macos: $file in the archive is not universal (x86_64 and arm64)" >&2; exit 1; }
  python3 scripts/check-signature.py "$check/$name/$file" >/dev/null ||
    { echo "package-macos: $file in the archive has a broken signature" >&2; exit 1; }
done
rm -rf "$check"
echo "package-macos: $archive"
cat "$out/$name.tar.gz.sha256"
