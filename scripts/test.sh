#!/usr/bin/env bash
# Everything CI checks, in order, printing the time of each step:
#   setup                    scripts/setup.sh: installs what is missing (apt, the pinned Zig)
#   format                   scripts/check-format.sh: every C++ file as .clang-format says
#   clang-tidy               the tidy preset: .clang-tidy's checks over clockpipe and deckrelay
#   macos cross              scripts/check-macos.sh: both slices cross-built, joined, checked
#   macos package            scripts/package-macos.sh: the archive for the packagers
#   windows cross and wine   scripts/check-windows.sh: the MinGW build, its checks under Wine
# then, per preset (default dev asan tsan fuzz):
#   dev, asan, tsan          a build with warnings as errors and every test (ctest -j 2):
#                            debug; AddressSanitizer with UndefinedBehaviorSanitizer and
#                            LeakSanitizer; ThreadSanitizer
#   fuzz                     the libFuzzer targets built, each run over its corpus for
#                            FUZZ_SECONDS (default 20; fuzz/run.sh)
#   bash scripts/test.sh [PRESET...]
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
    step "fuzz ${FUZZ_SECONDS:-20} s each" bash fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-20}"
    continue
  fi
  step "build $preset" bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset -j $(nproc)"
  step "test $preset" ctest --preset "$preset" -j 2 --timeout 600
done

echo "== times"
printf '%s\n' "${times[@]}"
printf '%-28s %4d s\n' total $((SECONDS - started))
