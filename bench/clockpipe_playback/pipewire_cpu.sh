#!/usr/bin/env bash
# Processor time of clockpipe on PipeWire beside pw-cat, both playing the same 60 s at 48 kHz
# into one headless daemon (pipewire_daemon.sh: a null sink driving a 1024-frame quantum) at
# the same time, for 2 and for 8 channels: clockpipe through its JACK backend under pw-jack,
# pw-cat --playback --latency 1024. Every run gets a daemon of its own, started afresh.
#   bash bench/clockpipe_playback/pipewire_cpu.sh [BUILD_DIR]   (default build/release)
# Environment: CLOCKPIPE (another clockpipe binary, to compare builds), BENCH_SECONDS (60),
# BENCH_RUNS (3 per channel count).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build/release}
clockpipe=${CLOCKPIPE:-$build/clockpipe/clockpipe}
bench=$build/bench/clockpipe_jack/clockpipe_jack_bench
ltc_gen=$build/tools/ltc/ltc_gen
for f in "$clockpipe" "$bench" "$ltc_gen"; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first (with JACK)" >&2; exit 2; }
done
for p in pipewire wireplumber pw-cat pw-jack pw-link pw-metadata; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/setup.sh" >&2; exit 2; }
done
clockpipe=$(realpath "$clockpipe")
seconds=${BENCH_SECONDS:-60}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d)
source "$here/pipewire_daemon.sh"
trap 'pw_stop; rm -rf "$work"' EXIT

# Runs a command with standard input from $1 and prints its processor time (user + system,
# of it and everything it waited for) in seconds.
cpu_of() {
  local input=$1
  shift
  bash -c '"$@" <"$0" >/dev/null 2>&1 || echo "failed: $*" >&2; times' "$input" "$@" |
    awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

echo "load before: $(uptime)"
declare -A ratios
for chans in 2 8; do
  "$ltc_gen" --rate 48000 --fps 25 --seconds "$seconds" --columns "$chans" >"$work/in$chans.raw"
  "$bench" wav "$work/in$chans.raw" "$chans" "$work/in$chans.wav"
  list=$(seq -s, 1 "$chans")
  for run in $(seq 1 "$runs"); do
    rm -rf "$work/daemon"
    pw_start "$work/daemon" 1024
    cpu_of /dev/null pw-cat --playback --latency 1024 "$work/in$chans.wav" >"$work/theirs" &
    theirs_pid=$!
    CLOCKPIPE_BACKEND=jack PIPEWIRE_LATENCY=1024/48000 cpu_of "$work/in$chans.raw" \
      pw-jack "$clockpipe" --device "Marquell Bench" --channels "$list" >"$work/ours"
    wait "$theirs_pid"
    pw_stop
    ours=$(cat "$work/ours")
    theirs=$(cat "$work/theirs")
    r=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    ratios[$chans]+="$r "
    printf '%d ch, run %d: clockpipe %.2f s, pw-cat %.2f s, ratio %s\n' "$chans" "$run" "$ours" "$theirs" "$r"
  done
done
echo "load after: $(uptime)"

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '| %s | %s | %s |\n' "CPU, $seconds s at 48 kHz, headless PipeWire, quantum 1024" "median ratio to pw-cat" "target"
printf '|---|---|---|\n'
for chans in 2 8; do
  printf '| %d channels | %s (runs: %s) | <= 1.0 |\n' "$chans" \
    "$(echo "${ratios[$chans]}" | median)" "${ratios[$chans]% }"
done
