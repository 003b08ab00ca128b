#!/usr/bin/env bash
# The plug-in's three benchmarks, each beside its reference, printed as one table.
#   bench/deckrelay_publish/run.sh [BUILD_DIR]      (default build/release; builds nothing)
# BENCH_SECONDS shortens the CPU run (default 60).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/release}"
seconds="${BENCH_SECONDS:-60}"
probes=1000

for f in deckrelay/deckrelay.so tools/deckhost/deckhost tools/testserver/testserver \
         bench/deckrelay_publish/bench_deck_document bench/deckrelay_publish/bench_probe; do
  [ -x "$build/$f" ] || [ -f "$build/$f" ] || { echo "missing $build/$f: build it first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed for the probe reference" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/testserver/testserver" --quiet >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" && break; sleep 0.05; done
port="$(awk '/^port /{print $2; exit}' "$work/server.out")"
[ -n "$port" ] || { echo "test server did not start" >&2; exit 1; }

# 1. Document build, against the 10 us budget.
"$build/bench/deckrelay_publish/bench_deck_document" --benchmark_format=console \
  >"$work/doc.out" 2>/dev/null
doc_us="$(awk '$1 ~ /^DeckDocument/{print $4; exit}' "$work/doc.out")"
host_us="$(awk '$1 ~ /^HostAnswersOnly/{print $4; exit}' "$work/doc.out")"

# 2. Probe exchange p50, the plug-in's client against curl from one process, same server.
"$build/bench/deckrelay_publish/bench_probe" "$port" "$probes" >"$work/probe.out"
probe_us="$(awk '/^p50_us/{print $2}' "$work/probe.out")"
exchange_cpu_us="$(awk '/^cpu_us_per_exchange/{print $2}' "$work/probe.out")"
for _ in $(seq "$probes"); do
  printf 'url = "http://127.0.0.1:%s/traktor"\noutput = "/dev/null"\n' "$port"
done >"$work/curl.cfg"
curl -s -K "$work/curl.cfg" -H 'Connection: close' -w '%{time_total}\n' >"$work/curl.out"
curl_us="$(sort -g "$work/curl.out" | awk '{v[NR]=$1} END{printf "%.1f", v[int(NR/2)+1]*1e6}')"

# 3. CPU of the host process with the plug-in posting four loaded decks at 20 Hz.
MARQUELL_PORT="$port" MARQUELL_MDNS_HOST=localhost "$build/tools/deckhost/deckhost" --library "$build/deckrelay/deckrelay.so" \
  --script "$here/four_decks.json" --seconds "$seconds" --no-record >"$work/host.out"
cpu_s="$(awk '/^cpu_seconds/{print $2}' "$work/host.out")"
wall_s="$(awk '/^wall_seconds/{print $2}' "$work/host.out")"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
posts="$(awk '/^stopped:/{print $4}' "$work/server.out")"
cpu_pct="$(awk -v c="$cpu_s" -v w="$wall_s" 'BEGIN{printf "%.3f", 100*c/w}')"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
printf '\n%-48s %14s %18s %7s %7s\n' "benchmark" "deckrelay" "reference" "ratio" "target"
printf '%-48s %11s us %15s us %7s %7s\n' "document, 4 loaded decks x 8 cues" "$doc_us" "budget 10" \
  "$(ratio "$doc_us" 10)" "<=1.0"
printf '%-48s %11s us %15s us %7s %7s\n' "probe exchange p50 over $probes (loopback)" "$probe_us" \
  "curl $curl_us" "$(ratio "$probe_us" "$curl_us")" "<=1.0"
printf '%-48s %12s %% %16s %% %7s %7s\n' "deckhost CPU, 4 loaded decks at 20 Hz, ${seconds} s" \
  "$cpu_pct" "budget 0.5" "$(ratio "$cpu_pct" 0.5)" "<=1.0"
printf '\n(document: CPU time, of which the host answering from memory alone takes %s us)\n' \
  "$host_us"
printf '(CPU run: %s documents posted in %s s; one probe exchange costs %s us of CPU back to back)\n' \
  "$posts" "$wall_s" "$exchange_cpu_us"
