#!/usr/bin/env bash
# Processor time of clockpipe's native PipeWire backend beside pw-cat: both play the same
# 60 s of 16-bit audio at 48 kHz into one sink of a headless daemon at the same time
# (tests/support's pipewire_daemon: null sinks, no D-Bus), clockpipe with its own period of
# 1024 frames and `pw-cat --playback --latency 1024`, so the graph runs at one 1024-frame
# quantum for both; 2 channels into the stereo sink, 8 into the eight-channel one. Every run
# gets a daemon of its own. Prints each run and the median ratio per channel count.
#   bash bench/clockpipe_pipewire/run.sh [BUILD_DIR]   (default build/release; builds nothing)
# BENCH_MODE=pw-jack measures clockpipe's JACK backend under PipeWire's JACK (pw-jack) instead
# of the native backend, on the same daemon and against the same reference.
# Environment: CLOCKPIPE (another clockpipe binary, to compare builds), BENCH_SECONDS (60),
# BENCH_RUNS (3 per channel count).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
clockpipe=$(realpath "${CLOCKPIPE:-$build/clockpipe/clockpipe}")
daemon=$build/tests/support/pipewire_daemon
ltc_gen=$build/tools/ltc/ltc_gen
for f in "$clockpipe" "$daemon" "$ltc_gen"; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first (with PipeWire)" >&2; exit 2; }
done
command -v pw-cat >/dev/null || { echo "pw-cat missing: run scripts/setup.sh" >&2; exit 2; }
seconds=${BENCH_SECONDS:-60}
runs=${BENCH_RUNS:-3}
mode=${BENCH_MODE:-native}
case $mode in
  native | pw-jack) ;;
  *) echo "BENCH_MODE is native or pw-jack, not $mode" >&2; exit 2 ;;
esac
work=$(mktemp -d)
daemon_pid=
stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  daemon_pid=
}
trap 'stop_daemon; rm -rf "$work"' EXIT

start_daemon() {
  rm -f "$work/env"
  "$daemon" "$work/env" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  while [ ! -s "$work/env" ]; do
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
    sleep 0.05
  done
  # shellcheck disable=SC1091
  . "$work/env"
}

# clockpipe on the sink with node.name $1 (native) or description $2 (PipeWire's JACK names
# its clients by description), reading $3, playing channels $4.
play_ours() {
  if [ "$mode" = native ]; then
    CLOCKPIPE_BACKEND=pipewire cpu_of "$3" "$clockpipe" --device "$1" --channels "$4"
  else
    CLOCKPIPE_BACKEND=jack PIPEWIRE_LATENCY=1024/48000 cpu_of "$3" pw-jack "$clockpipe" \
      --device "$2" --channels "$4"
  fi
}

# 16-bit little-endian frames as a WAV file, for pw-cat.
le() { local v=$1 n=$2 i; for ((i = 0; i < n; i++)); do printf "\\x$(printf %02x $(((v >> (8 * i)) & 255)))"; done; }
wav() {
  local raw=$1 chans=$2 bytes
  bytes=$(stat -c %s "$raw")
  { printf RIFF; le $((36 + bytes)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le "$chans" 2
    le 48000 4; le $((48000 * 2 * chans)) 4; le $((2 * chans)) 2; le 16 2
    printf data; le "$bytes" 4; cat "$raw"; }
}

# Runs a command with standard input from $1 and prints its processor time (user + system,
# of it and of what it waited for) in seconds.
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
  wav "$work/in$chans.raw" "$chans" >"$work/in$chans.wav"
  list=$(seq -s, 1 "$chans")
  if [ "$chans" = 2 ]; then
    sink=marquell-stereo description="Marquell Stereo"
  else
    sink=marquell-eight description="Marquell Eight"
  fi
  for run in $(seq 1 "$runs"); do
    start_daemon
    cpu_of /dev/null pw-cat --playback --latency 1024 --target "$sink" "$work/in$chans.wav" \
      >"$work/theirs" &
    theirs_pid=$!
    play_ours "$sink" "$description" "$work/in$chans.raw" "$list" >"$work/ours"
    wait "$theirs_pid"
    stop_daemon
    ours=$(cat "$work/ours")
    theirs=$(cat "$work/theirs")
    r=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    ratios[$chans]+="$r "
    printf '%d ch, run %d: clockpipe %.2f s, pw-cat %.2f s, ratio %s\n' "$chans" "$run" "$ours" \
      "$theirs" "$r"
  done
done
echo "load after: $(uptime)"

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '| %s | %s | %s |\n' "CPU, $seconds s at 48 kHz, PipeWire ($mode), quantum 1024" \
  "median ratio to pw-cat --playback --latency 1024" "target"
printf '|---|---|---|\n'
for chans in 2 8; do
  printf '| %d channels | %s (runs: %s) | <= 1.0 |\n' "$chans" \
    "$(echo "${ratios[$chans]}" | median)" "${ratios[$chans]% }"
done
