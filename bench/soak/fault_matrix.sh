#!/usr/bin/env bash
# The fault matrix of clockpipe under ThreadSanitizer: every fault the simulated machine can
# stage (and those a JACK server can really produce) run through the built program, one row
# each with its result and the sanitizer's reports.
#   bash bench/soak/fault_matrix.sh [BUILD_DIR]      (default: build/tsan, built if missing)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/tsan}
if [ "$build" = build/tsan ]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" >/dev/null
fi

rows=(
  "sim|device gone, stopped, alive read failing|Watchdog\\.GoneAndSilentEndings"
  "sim|each unit step refused, no unit|Console\\.EveryFatalMessageOnStandardErrorWithStatusOne"
  "sim|each unit step refused (in process)|SimAudio\\.EachUnitStepCanBeRefusedWithItsStatus"
  "sim|reader gone (closed standard output)|Console\\.ClosedStandardOutputEndsWithStatusOne"
  "sim|MIDI client and port refused|MidiRun.*the (client|port) is refused"
  "sim|MIDI destination offline|MidiRun.*(offline|unplugged)"
  "sim|MIDI send failure|MidiRun.*(send fails|send status)"
  "jack|no server at all|JackWithoutServer\\."
  "jack|device's client leaves|JackEndings\\.TheDevicesClientLeaving"
  "jack|server stops|JackEndings\\.TheServerStopping"
  "jack|MIDI destination disappears|JackMidi\\.ADestinationThatDisappears"
  "jack|MIDI: queue and periods full, frozen|JackMidiBackend\\."
  "jack|server frozen (SIGSTOP)|JackFrozenServer\\."
  "jack|other clients at our endings (-S)|JackEndingsLeaveTheGraph\\."
  "jack|device's ports renamed|JackDevicePorts\\."
  "jack|connections removed by a patchbay|JackLostConnection\\."
  "jack|MIDI: first line of a run, bursts|JackMidi(Start|Burst)"
  "jack|clients without a uuid|JackWithoutUuids\\."
)

printf '%-5s %-42s %6s %6s %s\n' where fault tests failed "ThreadSanitizer reports"
status=0
for row in "${rows[@]}"; do
  IFS='|' read -r where what pattern <<<"$row"
  log=$(ctest --test-dir "$build" -R "$pattern" --output-on-failure -j 2 2>&1 || true)
  ran=$(echo "$log" | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p')
  failed=$(echo "$log" | sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p')
  reports=$(echo "$log" | grep -c "WARNING: ThreadSanitizer" || true)
  if [ -z "$ran" ]; then ran=0 failed=0; fi
  [ "$failed" = 0 ] && [ "$reports" = 0 ] || status=1
  [ "$ran" != 0 ] || [ "$where" = jack ] || status=1
  printf '%-5s %-42s %6s %6s %s\n' "$where" "$what" "$ran" "$failed" "$reports"
done
exit "$status"
