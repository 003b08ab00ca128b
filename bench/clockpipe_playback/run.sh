#!/usr/bin/env bash
# Playback benchmarks, side by side with their references; prints one table.
#   bash bench/clockpipe_playback/run.sh [BUILD_DIR]    (default build/release; builds nothing)
# Takes about three minutes and a quarter: 2 × 1 GiB through clockpipe and through cat, 60 s of real-time
# play, and 60 s of the bare wake-up schedule for comparison.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build/release}
clockpipe=$build/clockpipe/clockpipe
renderBench=$build/bench/clockpipe_playback/clockpipe_render_bench
floor=$build/bench/clockpipe_playback/clockpipe_wakeup_floor
for f in "$clockpipe" "$renderBench" "$floor"; do
  [ -x "$f" ] || { echo "bench: $f is missing; build the release preset first" >&2; exit 2; }
done
clockpipe=$(realpath "$clockpipe")
renderBench=$(realpath "$renderBench")
floor=$(realpath "$floor")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CLOCKPIPE_BACKEND=sim

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
rows=()

# 1. Pipeline throughput: 1 GiB through clockpipe on a free-running device, against the same
#    bytes through cat into /dev/null.
bytes=$((1024 * 1024 * 1024))
for chans in 2 8; do
  list=$(seq -s, 1 "$chans")
  cat >"$work/free$chans.json" <<JSON
{"audio":{"devices":[{"name":"Bench","rate":48000,"buffer_frames":16384,"clock":"free",
  "output_streams":[{"channels":$chans}]}]}}
JSON
  t0=$(now)
  head -c "$bytes" /dev/zero | cat >/dev/null
  t1=$(now)
  pipe=$(awk -v b="$bytes" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.0f", b / (c - a) / 1048576 }')
  # The default ring (1000 ms) and a 10 s one: a free-running device drains a full ring of
  # 48000 frames well within the reader's 1000 us wait for space, so the ring size shows.
  for ring in 1000 10000; do
    t1=$(now)
    head -c "$bytes" /dev/zero | CLOCKPIPE_SIM="$work/free$chans.json" "$clockpipe" --device bench \
      --channels "$list" --ring-ms "$ring" >"$work/out$chans.txt"
    t2=$(now)
    last=$(tail -n 1 "$work/out$chans.txt")
    want=$((bytes / (2 * chans)))
    [ "${last#pos $want }" != "$last" ] || { echo "bench: clockpipe played too little: $last" >&2; exit 1; }
    ours=$(awk -v b="$bytes" -v a="$t1" -v c="$t2" 'BEGIN { printf "%.0f", b / (c - a) / 1048576 }')
    rows+=("throughput, $chans ch, --ring-ms $ring (MiB/s)|$ours|cat: $pipe|$(ratio "$ours" "$pipe")|>= 0.5")
  done
done

# 2. Render cost of one 512-frame block to 8 channels.
"$renderBench" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
  --benchmark_filter='renderBlock$' --benchmark_format=csv 2>/dev/null >"$work/render.csv"
median_ns=$(awk -F, '$1 ~ /renderBlock_median/ { print $4 }' "$work/render.csv")
median_us=$(awk -v n="$median_ns" 'BEGIN { printf "%.3f", n / 1000 }')
rows+=("render 512 frames x 8 ch, median (us)|$median_us|target 2|$(ratio "$median_us" 2)|<= 1")
"$renderBench" --benchmark_filter='renderBlockWithReader' --benchmark_format=csv 2>/dev/null >"$work/reader.csv"
header=$(grep '^name,' "$work/reader.csv")
col() { awk -F, -v h="$header" -v want="$1" 'BEGIN { n = split(h, names, ",") } { for (i = 1; i <= n; i++) if (names[i] == want) printf "%.3f", $i }' <<<"$2"; }
p999=$(col '"p999_us"' "$(grep 'renderBlockWithReader/0/' "$work/reader.csv")")
rows+=("render with reader, p99.9 (us)|$p999|target 20|$(ratio "$p999" 20)|<= 1")
# The same while a middle real-time priority preempts the reader: the ring lock's priority
# inheritance keeps the render call from waiting out the middle thread's 1 ms bursts.
p999=$(col '"p999_us"' "$(grep 'renderBlockWithReader/1/' "$work/reader.csv")")
rows+=("  and a middle-priority thread beside the reader, p99.9 (us)|$p999|target 20|$(ratio "$p999" 20)|<= 1")

# 3. Real-time cost: CPU time of 60 s of stereo at 48 kHz on a paced device.
cat >"$work/paced.json" <<JSON
{"audio":{"devices":[{"name":"Bench","rate":48000,"buffer_frames":512,"output_streams":[{"channels":2}]}]}}
JSON
head -c $((60 * 48000 * 4)) /dev/urandom >"$work/60s.raw"
TIMEFORMAT='%U %S'
cpu=$( { time CLOCKPIPE_SIM="$work/paced.json" "$clockpipe" --device bench --channels 1,2 \
  <"$work/60s.raw" >/dev/null; } 2>&1 )
cpu_s=$(awk -v u="${cpu% *}" -v s="${cpu#* }" 'BEGIN { printf "%.2f", u + s }')
rows+=("CPU time, 60 s stereo 48 kHz paced (s)|$cpu_s|target 0.6|$(ratio "$cpu_s" 0.6)|<= 1")
# The same wake-ups doing no work, on this machine: what any program on this schedule pays.
base=$( { time "$floor" 60 >/dev/null; } 2>&1 )
base_s=$(awk -v u="${base% *}" -v s="${base#* }" 'BEGIN { printf "%.2f", u + s }')
rows+=("  same wake-ups doing nothing (s)|$base_s|clockpipe: $cpu_s|$(ratio "$cpu_s" "$base_s")|(context)")

printf '| %s | %s | %s | %s | %s |\n' "benchmark" "measured" "reference" "ratio" "goal"
printf '|---|---|---|---|---|\n'
for r in "${rows[@]}"; do
  IFS='|' read -r a b c d e <<<"$r"
  printf '| %s | %s | %s | %s | %s |\n' "$a" "$b" "$c" "$d" "$e"
done
