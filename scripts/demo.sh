#!/usr/bin/env bash
# Plays SMPTE LTC through clockpipe on a simulated timecode interface and decodes what the
# device played. Exits non-zero unless every frame comes back, in order, on the routed channel.
#   bash scripts/demo.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
clockpipe=$build/clockpipe/clockpipe
gen=$build/tools/ltc/ltc_gen
decode=$build/tools/ltc/ltc_decode
for tool in "$clockpipe" "$gen" "$decode"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; build first: cmake --preset release && cmake --build --preset release" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp scripts/demo_machine.json "$work/machine.json"

seconds=4
fps=25
frames=$((seconds * fps))
echo "== simulated machine (scripts/demo_machine.json): 'Built-in Output' and a 4-channel 'Timecode Interface' at 48000 Hz"
echo "== generating $seconds s of SMPTE LTC at $fps fps (48000 Hz, 16-bit, one column)"
"$gen" --rate 48000 --fps "$fps" --seconds "$seconds" --columns 1 --column 1 >"$work/ltc.raw"

echo "== clockpipe --device \"timecode\" --channels 3"
(cd "$work" && CLOCKPIPE_BACKEND=sim CLOCKPIPE_SIM="$work/machine.json" \
  "$OLDPWD/$clockpipe" --device timecode --channels 3 <ltc.raw >out.txt 2>err.txt) || {
  echo "demo: clockpipe failed:" >&2
  cat "$work/err.txt" "$work/out.txt" >&2
  exit 1
}
head -n 4 "$work/out.txt"
echo "   ... ($(grep -c '^pos ' "$work/out.txt") pos lines in all)"
tail -n 1 "$work/out.txt"

echo "== decoding channel 3 of what the device played"
"$decode" "$work/capture.wav" --channel 3 --fps "$fps" --expect-frames "$frames" || {
  echo "demo: FAILED: expected $frames consecutive frames on channel 3" >&2
  exit 1
}
for other in 1 2 4; do
  summary=$("$decode" "$work/capture.wav" --channel "$other" --fps "$fps")
  case "$summary" in
    "frames 0 "*"peak 0.000000") ;;
    *)
      echo "demo: FAILED: channel $other should be silent: $summary" >&2
      exit 1
      ;;
  esac
done
echo "== channels 1, 2 and 4 are silent"
echo "demo: ok, all $frames LTC frames from 01:00:00:00 on came back in order (a guard frame around them may decode too)"
