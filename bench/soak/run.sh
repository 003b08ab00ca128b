#!/usr/bin/env bash
# Soak runs, outside the test suite; prints one table.
#   bash bench/soak/run.sh [FRAMES] [CYCLES]      (defaults: 2147483648 frames, 1000 cycles)
# 1. FRAMES sequence-coded frames of 8 channels, written in random sizes, through clockpipe
#    (release build) onto a free-running simulated device whose capture is a FIFO, checked as
#    it streams: nothing lost, repeated or reordered; the last "pos" line exact; the program's
#    resident memory, threads and descriptors sampled every few seconds.
# 2. CYCLES create/load/Release cycles of the plug-in in one process (AddressSanitizer build,
#    so LeakSanitizer checks the end) against a server that comes and goes, some with uploads.
set -euo pipefail
cd "$(dirname "$0")/../.."
frames=${1:-2147483648}
cycles=${2:-1000}
jobs=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target clockpipe soak_seq_feed soak_seq_check >/dev/null
cmake -S . -B build/soak-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARQUELL_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined -DMARQUELL_BUILD_TESTS=OFF >/dev/null
cmake --build build/soak-asan -j "$jobs" --target soak_plugin_cycles >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/capture.wav"
cat >"$work/machine.json" <<JSON
{"audio": {"devices": [{"name": "Soak", "rate": 48000, "buffer_frames": 4096, "clock": "free",
  "output_streams": [{"channels": 8}]}], "capture": "$work/capture.wav"}}
JSON

bin=build/release
"$bin/bench/soak/soak_seq_check" "$work/capture.wav" "$frames" >"$work/check.txt" 2>&1 &
checker=$!
start=$SECONDS
( "$bin/bench/soak/soak_seq_feed" "$frames" 7 \
    | CLOCKPIPE_BACKEND=sim CLOCKPIPE_SIM="$work/machine.json" \
      "$bin/clockpipe/clockpipe" --device soak --channels 1,2,3,4,5,6,7,8 --ring-ms 2000 \
    | awk '{ n++; last = $0 } END { print n, last }' >"$work/pos.txt" ) &
runner=$!

# Samples of the running program: RSS (KiB), threads, descriptors.
sleep 0.5
pid=$(pgrep -n -f "clockpipe/clockpipe --device soak" || true)
: >"$work/samples.txt"
while kill -0 "$runner" 2>/dev/null; do
  if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    thr=$(awk '/^Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    [ -n "$rss" ] && echo "$rss $thr $fds" >>"$work/samples.txt"
  fi
  sleep 2
done
wait "$runner" || true
wait "$checker" && check_ok=yes || check_ok=no
seconds=$((SECONDS - start))
read -r lines last_pos <"$work/pos.txt" || true
played=$(echo "$last_pos" | awk '{print $2}')
range() { awk -v c="$1" 'NR == 1 {min = max = $c} {if ($c < min) min = $c; if ($c > max) max = $c}
  END {if (NR) printf "%s..%s (%d samples)", min, max, NR; else printf "none"}' "$work/samples.txt"; }

# A small quarantine, so that resident memory says what the plug-in keeps, not what the
# sanitizer holds back.
cycle_out=$(ASAN_OPTIONS=quarantine_size_mb=4 build/soak-asan/bench/soak/soak_plugin_cycles "$cycles" 2>&1) && cycles_ok=yes || cycles_ok=no
leaks=$(echo "$cycle_out" | grep -c "LeakSanitizer" || true)

printf '\n%-22s %s\n' "soak" "result"
printf '%-22s %s\n' "clockpipe stream" "$frames frames x 8 channels in ${seconds} s; checker: $(cat "$work/check.txt")"
printf '%-22s %s\n' "  last pos line" "\"$last_pos\" after $lines lines ($([ "$played" = "$frames" ] && echo exact || echo WRONG))"
printf '%-22s %s\n' "  RSS KiB" "$(range 1)"
printf '%-22s %s\n' "  threads" "$(range 2)"
printf '%-22s %s\n' "  descriptors" "$(range 3)"
printf '%-22s %s\n' "plug-in cycles" "$(echo "$cycle_out" | grep '^cycles' || echo "$cycle_out" | tail -n 5)"
printf '%-22s %s\n' "  LeakSanitizer" "$leaks reports"
[ "$check_ok" = yes ] && [ "$played" = "$frames" ] && [ "$cycles_ok" = yes ] && [ "$leaks" = 0 ]
