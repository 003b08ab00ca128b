#!/usr/bin/env bash
# clockpipe on a JACK server of its own (jackd's dummy driver at 48 kHz, periods of 256):
#   - processor time for 60 s of 8- and of 2-channel playback, each run at the same time as
#     jack-play (jack-tools) playing the same audio from a file into the same server;
#   - MIDI at 100 lines a second for 10 s, received by a client that keeps each event's frame
#     time: the spacing error, and the latency from the written line to the event.
#   bash bench/clockpipe_jack/run.sh [BUILD_DIR]   (default build/release; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
clockpipe=$build/clockpipe/clockpipe
bench=$build/bench/clockpipe_jack/clockpipe_jack_bench
ltc_gen=$build/tools/ltc/ltc_gen
for f in "$clockpipe" "$bench" "$ltc_gen"; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first (with JACK)" >&2; exit 2; }
done
command -v jackd >/dev/null && command -v jack-play >/dev/null ||
  { echo "jackd or jack-play missing: run scripts/setup.sh" >&2; exit 2; }

seconds=${BENCH_SECONDS:-60}
work=$(mktemp -d)
export JACK_DEFAULT_SERVER=marquell-bench-$$
export CLOCKPIPE_BACKEND=jack
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 -P 8 -C 0 \
  >"$work/jackd.log" 2>&1 &
jackd_pid=$!
trap 'kill $jackd_pid 2>/dev/null; wait $jackd_pid 2>/dev/null; rm -rf "$work"' EXIT
jack_wait -w -t 20 -s "$JACK_DEFAULT_SERVER" >/dev/null

declare -A ours theirs
for chans in 8 2; do
  "$ltc_gen" --rate 48000 --fps 25 --seconds "$seconds" --columns "$chans" >"$work/in$chans.raw"
  "$bench" wav "$work/in$chans.raw" "$chans" "$work/in$chans.wav"
  read -r ours[$chans] theirs[$chans] _ < <("$bench" cpu "$clockpipe" "$work/in$chans.raw" \
    "$work/in$chans.wav" "$chans")
done
read -r sp50 sp99 spmax wr99 lat50 lat99 del50 del99 received sent < \
  <("$bench" midi "$clockpipe" 100 10)

awk -v s="$seconds" -v o8="${ours[8]}" -v t8="${theirs[8]}" -v o2="${ours[2]}" -v t2="${theirs[2]}" \
    -v sp50="$sp50" -v sp99="$sp99" -v spmax="$spmax" -v wr99="$wr99" -v lat50="$lat50" \
    -v lat99="$lat99" -v del50="$del50" -v del99="$del99" -v got="$received" -v sent="$sent" 'BEGIN {
  printf "| %-52s | %11s | %11s | %7s | %-8s |\n", "benchmark", "clockpipe", "reference", "ratio", "target"
  printf "|%s|%s|%s|%s|%s|\n", "------------------------------------------------------", "-------------", "-------------", "---------", "----------"
  printf "| %-52s | %9.2f s | %9.2f s | %7.3f | %-8s |\n", "CPU, " s " s of 8 ch at 48 kHz (ref: jack-play)", o8, t8, o8 / t8, "<= 0.5"
  printf "| %-52s | %9.2f s | %9.2f s | %7.3f | %-8s |\n", "CPU, " s " s of 2 ch at 48 kHz (ref: jack-play)", o2, t2, o2 / t2, "<= 0.5"
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "MIDI spacing error p50, 100 lines/s for 10 s", sp50, "", "", ""
  printf "| %-52s | %8.3f ms | %8.3f ms | %7s | %-8s |\n", "MIDI spacing error p99 (ref: the writer'"'"'s own)", sp99, wr99, "", "< 1 ms"
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "MIDI spacing error max", spmax, "", "", ""
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "line to event time in the receiver, p50", lat50, "", "", ""
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "line to event time in the receiver, p99", lat99, "", "", ""
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "line to the receiving process call, p50", del50, "", "", ""
  printf "| %-52s | %8.3f ms | %11s | %7s | %-8s |\n", "line to the receiving process call, p99", del99, "", "", ""
  printf "| %-52s | %11s | %11s | %7s | %-8s |\n", "MIDI events received / lines sent", got " / " sent, "", "", "all"
}'
