#!/usr/bin/env bash
# Processor time of clockpipe's JACK backend beside jack-play (jack-tools), both playing the
# same 60 s at 48 kHz into one jackd (dummy driver, periods of 256 frames) at the same time,
# for 2 and for 8 channels. Every run gets a server of its own, started afresh, in a /dev/shm
# of its own (a stopping jackd deletes what all servers of the user share there). Prints one
# line per run and a table of the median ratios.
#   bash bench/clockpipe_playback/jack_cpu.sh [BUILD_DIR]   (default build/release; builds nothing)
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
command -v jackd >/dev/null && command -v jack-play >/dev/null ||
  { echo "jackd or jack-play missing: run scripts/setup.sh" >&2; exit 2; }

# A private /dev/shm needs a mount namespace of our own; re-run inside one.
if [ -z "${CLOCKPIPE_BENCH_OWN_SHM:-}" ]; then
  exec env CLOCKPIPE_BENCH_OWN_SHM=1 unshare --mount --ipc --propagation private \
    bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$@"
fi

clockpipe=$(realpath "$clockpipe")
bench=$(realpath "$bench")
seconds=${BENCH_SECONDS:-60}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d)
jackd_pid=
stop_server() {
  if [ -n "$jackd_pid" ]; then
    kill "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
  fi
  jackd_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
export CLOCKPIPE_BACKEND=jack

echo "load before: $(uptime)"
declare -A ratios
for chans in 2 8; do
  "$ltc_gen" --rate 48000 --fps 25 --seconds "$seconds" --columns "$chans" >"$work/in$chans.raw"
  "$bench" wav "$work/in$chans.raw" "$chans" "$work/in$chans.wav"
  for run in $(seq 1 "$runs"); do
    export JACK_DEFAULT_SERVER=marquell-cpu-$$-$chans-$run
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 -P 8 -C 0 \
      >"$work/jackd.log" 2>&1 &
    jackd_pid=$!
    jack_wait -w -t 20 -s "$JACK_DEFAULT_SERVER" >/dev/null 2>&1
    read -r ours theirs wall < <("$bench" cpu "$clockpipe" "$work/in$chans.raw" \
      "$work/in$chans.wav" "$chans")
    stop_server
    r=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    ratios[$chans]+="$r "
    printf '%d ch, run %d: clockpipe %.2f s, jack-play %.2f s, ratio %s (wall %.1f s)\n' \
      "$chans" "$run" "$ours" "$theirs" "$r" "$wall"
  done
done
echo "load after: $(uptime)"

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '| %s | %s | %s |\n' "CPU, $seconds s at 48 kHz, jackd dummy -p 256" "median ratio to jack-play" "target"
printf '|---|---|---|\n'
for chans in 2 8; do
  printf '| %d channels | %s (runs: %s) | <= 0.5 |\n' "$chans" \
    "$(echo "${ratios[$chans]}" | median)" "${ratios[$chans]% }"
done
