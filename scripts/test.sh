#!/usr/bin/env bash
# Installs what is missing, checks the layout, then builds with warnings as errors and runs
# every test under each preset: dev (debug), asan (AddressSanitizer with UndefinedBehavior-
# Sanitizer and LeakSanitizer) and tsan (ThreadSanitizer); then builds the fuzz targets and runs
# each over its corpus for a bounded time (FUZZ_SECONDS, default 30). Prints the time of each
# step.
#   bash scripts/test.sh [PRESET...]      (default: dev asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(dev asan tsan fuzz)

started=$SECONDS
times=()
step() {
  local name=$1
  shift
  local t0=$SECONDS
  echo "== $name"
  "$@"
  times+=("$(printf '%-28s %4d s' "$name" $((SECONDS - t0)))")
}

step setup bash scripts/setup.sh
step format bash scripts/check-format.sh
step clang-tidy bash -c "cmake --preset tidy >/dev/null && cmake --build --preset tidy -j $(nproc)"
step "macos cross" bash scripts/check-macos.sh
step "macos package" bash scripts/package-macos.sh
step "windows cross and wine" bash scripts/check-windows.sh
for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    step "build fuzz" bash -c "cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(nproc)"
    step "fuzz ${FUZZ_SECONDS:-30} s each" bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-30}"
    continue
  fi
  step "build $preset" bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset -j $(nproc)"
  step "test $preset" ctest --preset "$preset" -j 2 --timeout 600
done

echo "== times"
printf '%s\n' "${times[@]}"
printf '%-28s %4d s\n' total $((SECONDS - started))
