#!/usr/bin/env bash
# Playback benchmarks, side by side with their references in one run; prints one table and the
# machine's load before and after.
#   bash bench/clockpipe_playback/run.sh [BUILD_DIR]    (default build/release; builds nothing)
# Environment: CLOCKPIPE (another clockpipe binary, to compare builds), BENCH_SECONDS (60, the
# paced CPU run), BENCH_ROUNDS (3, runs of each throughput pair; the median is shown).
# Takes about three minutes: 1 GiB through the ring and through cat, three times each for
# 2 and 8 channels; the render timings; 2 × 12 s of paced play counting wake-ups; 60 s of paced
# play and 60 s of the bare wake-up schedule.
# The CPU of JACK playback beside its own player: jack_cpu.sh; of PipeWire playback beside
# pw-cat: bench/clockpipe_pipewire/run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
build=${1:-build/release}
clockpipe=${CLOCKPIPE:-$build/clockpipe/clockpipe}
renderBench=$build/bench/clockpipe_playback/clockpipe_render_bench
throughput=$build/bench/clockpipe_playback/clockpipe_ring_throughput
floor=$build/bench/clockpipe_playback/clockpipe_wakeup_floor
for f in "$clockpipe" "$renderBench" "$throughput" "$floor"; do
  [ -x "$f" ] || { echo "bench: $f is missing; build the release preset first" >&2; exit 2; }
done
clockpipe=$(realpath "$clockpipe")
renderBench=$(realpath "$renderBench")
throughput=$(realpath "$throughput")
floor=$(realpath "$floor")
seconds=${BENCH_SECONDS:-60}
rounds=${BENCH_ROUNDS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CLOCKPIPE_BACKEND=sim

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rows=()
echo "load before: $(uptime)"

# 1. stdin -> ring -> render in one process, render called back to back with no device,
#    against cat through the same pipe, pair by pair; MiB/s.
bytes=$((1024 * 1024 * 1024))
for chans in 2 8; do
  ours=() theirs=()
  for round in $(seq 1 "$rounds"); do
    t0=$(now)
    head -c "$bytes" /dev/zero | cat >/dev/null
    t1=$(now)
    got=$(head -c "$bytes" /dev/zero | "$throughput" "$chans")
    t2=$(now)
    [ "$got" -eq $((bytes / (2 * chans))) ] || { echo "bench: the ring passed $got frames" >&2; exit 1; }
    theirs+=("$(awk -v b="$bytes" -v a="$t0" -v c="$t1" 'BEGIN { printf "%.0f", b / (c - a) / 1048576 }')")
    ours+=("$(awk -v b="$bytes" -v a="$t1" -v c="$t2" 'BEGIN { printf "%.0f", b / (c - a) / 1048576 }')")
  done
  o=$(echo "${ours[*]}" | median)
  t=$(echo "${theirs[*]}" | median)
  rows+=("stdin -> ring -> render, $chans ch, back to back (MiB/s)|$o|cat: $t|$(ratio "$o" "$t")|>= 0.5")
done

# 2. Render cost of one 512-frame block to 8 channels, alone, beside a memcpy of its output.
"$renderBench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_filter='^(renderBlock|memcpyBlock)$' --benchmark_format=csv 2>/dev/null >"$work/render.csv"
render_ns=$(awk -F, '$1 ~ /renderBlock_median/ { print $4 }' "$work/render.csv")
memcpy_ns=$(awk -F, '$1 ~ /memcpyBlock_median/ { print $4 }' "$work/render.csv")
rows+=("render 512 x 8 ch alone, median (us)|$(awk -v n="$render_ns" 'BEGIN { printf "%.3f", n / 1000 }')|memcpy: $(awk -v n="$memcpy_ns" 'BEGIN { printf "%.3f", n / 1000 }')|$(ratio "$render_ns" "$memcpy_ns")|(context)")

# 3. The same block timed one by one while the reader fills the ring at full speed; the
#    reference is a memcpy of the same output bytes under the same conditions.
"$renderBench" --benchmark_filter='blockWithReader' --benchmark_format=csv 2>/dev/null >"$work/reader.csv"
header=$(grep '^name,' "$work/reader.csv" || true)
col() { awk -F, -v h="$header" -v want="$1" 'BEGIN { n = split(h, names, ",") } { for (i = 1; i <= n; i++) if (names[i] == want) printf "%.3f", $i }' <<<"$2"; }
mine=$(grep 'blockWithReader/0/' "$work/reader.csv" || true)
ref=$(grep 'blockWithReader/1/' "$work/reader.csv" || true)
rt=$(col '"realtime"' "$mine")
for p in p99 p999 max; do
  m=$(col "\"${p}_us\"" "$mine")
  r=$(col "\"${p}_us\"" "$ref")
  case $p in p99) goal="(context)" ;; p999) goal="<= 10 us" ;; *) goal="<= 50 us" ;; esac
  rows+=("render 512 x 8 ch with the reader at full speed, $p (us; real-time priority: $rt)|$m|memcpy: $r|$(ratio "$m" "$r")|$goal")
done

# What one post to the sleeping reader costs the render call that makes it, on this machine.
"$renderBench" --benchmark_filter='postToSleepingThread' --benchmark_format=csv 2>/dev/null >"$work/post.csv"
header=$(grep '^name,' "$work/post.csv" || true)
post=$(grep 'postToSleepingThread' "$work/post.csv" | tail -n 1 || true)
rows+=("  one post to the sleeping reader, p50 / p99.9 / max (us)|$(col '"p50_us"' "$post") / $(col '"p999_us"' "$post") / $(col '"max_us"' "$post")|||(context)")

# 4. Wake-ups a second of playback: a paced device (512-frame blocks at 48 kHz) fed through a
#    pipe faster than it plays, so the ring stays full. Counted by the kernel per thread
#    (voluntary context switches) over 10 s after 2 s of start: the main thread (the watchdog,
#    200 passes a second by design) and the reader (the highest thread id: started last).
#    The device thread is the simulated machine's, not ours, and shown apart.
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/task/$2/status" 2>/dev/null || echo 0; }
for chans in 2 8; do
  list=$(seq -s, 1 "$chans")
  cat >"$work/paced$chans.json" <<JSON
{"audio":{"devices":[{"name":"Bench","rate":48000,"buffer_frames":512,"output_streams":[{"channels":$chans}]}]}}
JSON
  head -c $((20 * 48000 * 2 * chans)) /dev/urandom >"$work/wake$chans.raw"
  cat "$work/wake$chans.raw" | CLOCKPIPE_SIM="$work/paced$chans.json" "$clockpipe" --device bench \
    --channels "$list" >/dev/null &
  pid=$!
  sleep 2
  mapfile -t tids < <(ls "/proc/$pid/task" | sort -n)
  reader=${tids[${#tids[@]} - 1]}
  declare -A first=()
  for t in "${tids[@]}"; do first[$t]=$(switches "$pid" "$t"); done
  sleep 10
  main=$(( $(switches "$pid" "$pid") - first[$pid] ))
  read_=$(( $(switches "$pid" "$reader") - first[$reader] ))
  other=0
  for t in "${tids[@]}"; do
    [ "$t" = "$pid" ] || [ "$t" = "$reader" ] || other=$((other + $(switches "$pid" "$t") - first[$t]))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ours=$(awk -v a="$main" -v b="$read_" 'BEGIN { printf "%.0f", (a + b) / 10 }')
  rows+=("wake-ups/s, $chans ch paced: watchdog $((main / 10)) + reader $((read_ / 10)) (device thread $((other / 10)))|$ours|200 passes|$(ratio "$ours" 200)|<= 250 in all")
done

# 5. Real-time cost: CPU time of 60 s of stereo at 48 kHz on a paced device, beside the same
#    schedule of wake-ups doing no work on this machine.
head -c $((seconds * 48000 * 4)) /dev/urandom >"$work/play.raw"
TIMEFORMAT='%U %S'
cpu=$( { time CLOCKPIPE_SIM="$work/paced2.json" "$clockpipe" --device bench --channels 1,2 \
  <"$work/play.raw" >/dev/null; } 2>&1 )
cpu_s=$(awk -v u="${cpu% *}" -v s="${cpu#* }" 'BEGIN { printf "%.2f", u + s }')
base=$( { time "$floor" "$seconds" >/dev/null; } 2>&1 )
base_s=$(awk -v u="${base% *}" -v s="${base#* }" 'BEGIN { printf "%.2f", u + s }')
rows+=("CPU time, $seconds s stereo 48 kHz paced (s)|$cpu_s|same wake-ups idle: $base_s|$(ratio "$cpu_s" "$base_s")|(context)")

echo "load after: $(uptime)"
printf '| %s | %s | %s | %s | %s |\n' "benchmark" "measured" "reference" "ratio" "goal"
printf '|---|---|---|---|---|\n'
for r in "${rows[@]}"; do
  IFS='|' read -r a b c d e <<<"$r"
  printf '| %s | %s | %s | %s | %s |\n' "$a" "$b" "$c" "$d" "$e"
done
