#!/usr/bin/env bash
# MIDI mode benchmarks: throughput against `wc -l` reading the same input, and the latency
# of one line from the pipe to the simulated destination.
#   bash bench/clockpipe_midi/run.sh [BUILD_DIR]   (default build/release; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
clockpipe=$build/clockpipe/clockpipe
latency=$build/bench/clockpipe_midi/clockpipe_midi_latency
for f in "$clockpipe" "$latency"; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first" >&2; exit 2; }
done

lines=10000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ yes '90 3c 7f' || true; } | head -n "$lines" >"$work/input"
cat >"$work/machine.json" <<JSON
{"midi": {"destinations": [{"name": "Sink", "tally": "$work/tally"}]}}
JSON

now() { date +%s%N; }
best_wc=""
best_cp=""
for round in 1 2 3 4 5; do
  cat "$work/input" >/dev/null  # the page cache holds the input for both; best of five each
  t0=$(now); counted=$(cat "$work/input" | wc -l); t1=$(now)
  [ "$counted" -eq "$lines" ] || { echo "wc -l counted $counted" >&2; exit 1; }
  rm -f "$work/tally"
  t2=$(now)
  cat "$work/input" | CLOCKPIPE_BACKEND=sim CLOCKPIPE_SIM="$work/machine.json" \
    "$clockpipe" --midi Sink >/dev/null
  t3=$(now)
  read -r packets bytes sum < <(od -An -t u8 -w24 "$work/tally")
  if [ "$packets" -ne "$lines" ] || [ "$bytes" -ne $((3 * lines)) ] ||
     [ "$sum" -ne $(((0x90 + 0x3c + 0x7f) * lines)) ]; then
    echo "the destination received $packets packets, $bytes bytes" >&2; exit 1
  fi
  wc_ns=$((t1 - t0)); cp_ns=$((t3 - t2))
  if [ -z "$best_wc" ] || [ "$wc_ns" -lt "$best_wc" ]; then best_wc=$wc_ns; fi
  if [ -z "$best_cp" ] || [ "$cp_ns" -lt "$best_cp" ]; then best_cp=$cp_ns; fi
done

read -r p50 p99 max n < <("$latency" "$clockpipe" "$work" 10000)

awk -v lines="$lines" -v wc="$best_wc" -v cp="$best_cp" -v p50="$p50" -v p99="$p99" \
    -v max="$max" -v n="$n" 'BEGIN {
  wc_rate = lines / (wc / 1e9); cp_rate = lines / (cp / 1e9)
  printf "| %-44s | %16s | %16s | %7s | %-14s |\n", "benchmark", "clockpipe", "reference", "ratio", "target"
  printf "|%s|%s|%s|%s|%s|\n", "----------------------------------------------", "------------------", "------------------", "---------", "----------------"
  printf "| %-44s | %9.2f Mline/s | %9.2f Mline/s | %7.3f | %-14s |\n", \
    "throughput, 10M 3-byte lines (ref: wc -l)", cp_rate / 1e6, wc_rate / 1e6, cp_rate / wc_rate, ">= 0.3"
  printf "| %-44s | %13.1f us | %13.1f us | %7.3f | %-14s |\n", \
    "latency p50, " n " lines one at a time", p50, 200, p50 / 200, "(p99 only)"
  printf "| %-44s | %13.1f us | %13.1f us | %7.3f | %-14s |\n", \
    "latency p99 (ref: the 200 us limit)", p99, 200, p99 / 200, "<= 1.0"
  printf "| %-44s | %13.1f us | %16s | %7s | %-14s |\n", "latency max", max, "", "", ""
}'
