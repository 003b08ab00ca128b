#!/usr/bin/env bash
# Release latency of the built plug-in in every state it can be in when the host unloads it,
# against the 100 ms the host can afford: blocked receive, slow reply, upload under way, an
# exchange that starts after Release has looked for it, a connection wait, and a silent
# resolver (in a network and mount namespace of its own, so no query leaves the machine).
# Builds nothing.
#   usage: bench/deckrelay_release/run.sh [BUILD_DIR]   (default build/release)
# TRIES sets the tries per state (default 30).
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/deckrelay_release/deckrelay_release_bench"
[ -x "$bench" ] || { echo "missing $bench: build the release preset first" >&2; exit 1; }
tries=${TRIES:-30}

out=$("$bench" "$tries")
if unshare -n -m true 2>/dev/null; then
  out+=$'\n'$(unshare -n -m --propagation private "$bench" resolver "$tries")
else
  out+=$'\n'"silent_resolver - - 0"
  echo "(no network and mount namespace here: the silent resolver is not measured)" >&2
fi

label() {
  case $1 in
    blocked_receive) echo "post blocked in receive" ;;
    slow_reply) echo "reply trickling in" ;;
    upload) echo "upload under way (slow reader)" ;;
    late_published) echo "exchange published after Release looked" ;;
    connection_wait) echo "connection wait (full listen queue)" ;;
    silent_resolver) echo "silent DNS resolver" ;;
  esac
}
printf '\n%-44s %10s %10s %10s %8s\n' "Release during" "p50 ms" "max ms" "target ms" "max/tgt"
printf '%-44s %10s %10s %10s %8s\n' "----" "----" "----" "----" "----"
while read -r state p50 max n; do
  ratio=$(awk -v a="$max" 'BEGIN { if (a == "-") print "-"; else printf "%.2f", a / 100 }')
  printf '%-44s %10s %10s %10s %8s\n' "$(label "$state") [$n]" "$p50" "$max" 100 "$ratio"
done <<<"$out"
printf '\n(late_published: from the moment the held pass goes on; every other state: the whole Release call)\n'
