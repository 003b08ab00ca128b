#!/usr/bin/env bash
# The fault matrix of clockpipe under ThreadSanitizer: every fault the simulated machine can
# stage (and those a JACK server can really produce) run through the built program, one row
# each with its result and the sanitizer's reports.
#   bash bench/soak/fault_matrix.sh [BUILD_DIR]      (default: build/tsan, built if missing)
# A row is the tests of one CTest label, given where the tests are declared
# (marquell_test_labels or gtest_discover_tests ... LABELS in tests/clockpipe/...), and run by
# that label (ctest -L). A row fails when a test fails, when ThreadSanitizer reports anything,
# or when it ran nothing (a test renamed away from its label, a build without JACK); a label
# fault:* that no row names fails the matrix too, so no fault is left out unseen.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/tsan}
if [ "$build" = build/tsan ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" >/dev/null
fi

# label (fault:WHERE:NAME) | what the fault is
rows=(
  "fault:sim:device-gone|device gone, stopped, alive read failing"
  "fault:sim:unit-refused|each unit step refused, no unit"
  "fault:sim:unit-refused-in-process|each unit step refused (in process)"
  "fault:sim:reader-gone|reader gone (closed standard output)"
  "fault:sim:midi-refused|MIDI client and port refused"
  "fault:sim:midi-offline|MIDI destination offline"
  "fault:sim:midi-send-fails|MIDI send failure"
  "fault:jack:no-server|no server at all"
  "fault:jack:client-leaves|device's client leaves"
  "fault:jack:server-stops|server stops"
  "fault:jack:midi-destination-gone|MIDI destination disappears"
  "fault:jack:midi-full|MIDI: queue and periods full, frozen"
  "fault:jack:server-frozen|server frozen (SIGSTOP)"
  "fault:jack:endings-leave-graph|other clients at our endings (-S)"
  "fault:jack:ports-renamed|device's ports renamed"
  "fault:jack:connections-removed|connections removed by a patchbay"
  "fault:jack:midi-start-burst|MIDI: first line of a run, bursts"
  "fault:jack:no-uuids|clients without a uuid"
)

status=0
named=()
printf '%-5s %-42s %6s %6s %s\n' where fault tests failed "ThreadSanitizer reports"
for row in "${rows[@]}"; do
  IFS='|' read -r label what <<<"$row"
  named+=("$label")
  where=$(cut -d: -f2 <<<"$label")
  # ctest -L takes a regular expression: anchored, it names exactly this label.
  log=$(ctest --test-dir "$build" -L "^${label}\$" --no-tests=error --output-on-failure -j 2 2>&1 || true)
  ran=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' <<<"$log")
  failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' <<<"$log")
  reports=$(grep -c "WARNING: ThreadSanitizer" <<<"$log" || true)
  if [ -z "$ran" ]; then ran=0 failed=0; fi
  [ "$ran" != 0 ] && [ "$failed" = 0 ] && [ "$reports" = 0 ] || status=1
  note=
  [ "$ran" != 0 ] || note="  ran nothing: no test has this label"
  printf '%-5s %-42s %6s %6s %s%s\n' "$where" "$what" "$ran" "$failed" "$reports" "$note"
done

# Labels of the build that are fault rows but missing above.
while read -r label; do
  case " ${named[*]} " in
    *" $label "*) ;;
    *) echo "fault_matrix: the label $label is in no row" >&2; status=1 ;;
  esac
done < <(ctest --test-dir "$build" --print-labels | sed -n 's/^ *\(fault:.*\)$/\1/p')
exit "$status"
