#!/usr/bin/env bash
# Puts the cross-built macOS artefacts, once they pass scripts/check-macos.sh, into one archive
# for the application's packagers, with a short README and the SHA-256 of every file:
#   marquell-machine-macos-x86_64/{README.txt, SHA256SUMS, clockpipe, deckrelay.bundle/...}
# and writes the archive's own SHA-256 beside it. The archive is the same for the same
# artefacts (file order, times and owners fixed).
#   bash scripts/package-macos.sh [BUILD_DIR [OUT_DIR]]   (build/macos-cross, build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/macos-cross}
out=${2:-build/package}
name=marquell-machine-macos-x86_64

bash scripts/check-macos.sh --no-build "$build" >/dev/null

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root"
cp "$build/clockpipe/clockpipe" "$root/"
cp -R "$build/deckrelay/deckrelay.bundle" "$root/"
cat >"$root/README.txt" <<'TEXT'
Marquell machine side for macOS 11 and later on x86-64 (cross-built, unsigned)

clockpipe          the command-line program the Marquell application starts as a child
                   process (audio playback of timecode, device and MIDI listings, MIDI
                   sending). It links CoreAudio, AudioToolbox, CoreMIDI and CoreFoundation.
deckrelay.bundle   the plug-in bundle for the VirtualDJ host (SDK 8); copy it into the
                   host's plug-in folder. It links the system library only.
SHA256SUMS         the SHA-256 of every file here: shasum -a 256 -c SHA256SUMS

Neither is signed or notarised; a release that Gatekeeper accepts signs both first
(codesign) and notarises the package that carries them.
TEXT
(cd "$root" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
  xargs -d '\n' sha256sum >SHA256SUMS)

mkdir -p "$out"
archive=$out/$name.tar.gz
tar -C "$stage" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - "$name" |
  gzip -n >"$archive"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "package-macos: $archive"
cat "$out/$name.tar.gz.sha256"
