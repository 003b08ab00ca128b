#!/usr/bin/env bash
# Track upload, side by side with curl: a 400 MiB file posted to nginx on loopback by the
# plug-in's upload and by `curl -T FILE -X POST`, alternating, and the plug-in's Release latency
# while an upload runs and while an exchange is stalled. Builds nothing.
#   usage: bench/deckrelay_upload/run.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/deckrelay_upload/deckrelay_upload_bench"
[ -x "$bench" ] || { echo "missing $bench: build the release preset first" >&2; exit 1; }
rounds=${ROUNDS:-5}
release_tries=${RELEASE_TRIES:-50}

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$bench" port)
mkdir -p "$work/tmp"
cat >"$work/nginx.conf" <<CONF
master_process off;
daemon off;
worker_processes 1;
error_log $work/error.log warn;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 500m;
    # The whole body is read into memory before the answer, so both clients send every byte.
    client_body_buffer_size 512m;
    location /traktor/file { proxy_pass http://127.0.0.1:$port/sink; }
    location = /sink { access_log off; return 200; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

file="$work/track 400MiB.bin"
head -c $((400 * 1048576)) /dev/urandom >"$file"
url="http://127.0.0.1:$port$("$bench" encode "$file")"

ours=()
theirs=()
for _ in $(seq "$rounds"); do
  ours+=("$("$bench" upload "$port" "$file")")
  theirs+=("$(curl -s -o /dev/null -w '%{time_total}' -T "$file" -X POST "$url")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
codes=$(awk '$7 ~ /traktor/ {print $9}' "$work/access.log" | sort | uniq -c | tr -s ' ' | tr '\n' ';')

release_out=$("$bench" release "$release_tries")
read -r _ up_p50 up_max <<<"$(grep '^release_during_upload ' <<<"$release_out")"
read -r _ st_p50 st_max <<<"$(grep '^release_during_stalled_exchange ' <<<"$release_out")"

printf '\n%-52s %12s %12s %8s\n' "measure" "deckrelay" "reference" "ratio"
printf '%-52s %12s %12s %8s\n' "----" "----" "----" "----"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '%-52s %11.3fs %11.3fs %8s\n' "upload 400 MiB to nginx, median of $rounds (vs curl -T)" \
  "$m_ours" "$m_theirs" "$(ratio "$m_ours" "$m_theirs")"
printf '%-52s %10.3fms %12s %8s\n' "Release during an upload, p50 of $release_tries" "$up_p50" "100 ms" \
  "$(ratio "$up_p50" 100)"
printf '%-52s %10.3fms %12s %8s\n' "Release during an upload, max" "$up_max" "100 ms" \
  "$(ratio "$up_max" 100)"
printf '%-52s %10.3fms %12s %8s\n' "Release during a stalled exchange, p50" "$st_p50" "100 ms" \
  "$(ratio "$st_p50" 100)"
printf '%-52s %10.3fms %12s %8s\n' "Release during a stalled exchange, max" "$st_max" "100 ms" \
  "$(ratio "$st_max" 100)"
printf '\nnginx answers to the uploads (count status): %s\n' "$codes"
