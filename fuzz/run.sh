#!/usr/bin/env bash
# Runs every fuzz target over its committed corpus for a bounded time, as many at once as
# there are cores, and prints one line per target: executions, coverage, findings.
#   bash fuzz/run.sh [BUILD_DIR] [SECONDS] [TARGET...]    (defaults: build/fuzz, 30, all)
#   FUZZ_RUNS=10000000 bash fuzz/run.sh ...   stops each target after that many executions
#                                             instead (SECONDS still bounds it)
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
# Exits 1 when a target crashed, leaked or failed one of its checks; its reproducer and log
# stay in the directory printed. New inputs are not written back to the committed corpus:
# merge the ones worth keeping with the target's -merge=1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-30}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
if [ ! -x "$build/fuzz/fuzz_${targets[0]}" ]; then
  echo "fuzz: $build/fuzz/fuzz_${targets[0]} is missing; build with the fuzz preset first" >&2
  exit 2
fi

work=$(mktemp -d /tmp/marquell-fuzz.XXXXXX)
run_one() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/new"
  # The committed corpus comes second, so it is only read; what the run finds goes to new/.
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -print_final_stats=1 -dict="fuzz/dict/$name.dict" -artifact_prefix="$dir/" \
    "$dir/new" "fuzz/corpus/$name" >"$dir/log" 2>&1 && echo 0 >"$dir/status" || echo 1 >"$dir/status"
}

jobs_max=$(nproc)
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '%-16s %14s %8s %s\n' target executions coverage findings
for name in "${targets[@]}"; do
  dir=$work/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | sed 's/cov: //')
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$(cat "$dir/status")" != 0 ] || [ "$findings" -gt 0 ]; then
    failed=1
    printf '%-16s %14s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" "FAILED: see $dir/log"
  else
    printf '%-16s %14s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" none
  fi
done
if [ "$failed" -eq 0 ]; then rm -rf "$work"; fi
exit "$failed"
