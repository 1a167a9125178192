#!/usr/bin/env bash
# The update server benchmark; every figure and ratio comes from this one run.
#  1. The program against farnolix-server: 1,000 files of 64 KiB, all out of
#     date, then all current (wall time, requests), beside wget -N fetching the
#     same 1,000 files from the same server.
#  2. Requests per second with 50 clients at once (wrk): the list and small
#     files from farnolix-server, beside nginx serving the export of the same
#     folder. Both answer one request per connection and log every request.
# Usage: bench/server/run.sh [build folder]   (default: build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux}
for tool in wget wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
    { echo "$tool is needed: scripts/setup installs it" >&2; exit 1; }
done
nginx=$(PATH=$PATH:/usr/sbin command -v nginx)
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j4 --target farnolix farnolix-server >/dev/null
program=$PWD/$build/farnolix
server=$PWD/$build/farnolix-server

work=$(mktemp -d /tmp/farnolix-server-bench-XXXXXX)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
repeats=${FARNOLIX_BENCH_REPEATS:-3}
wrk_seconds=5

mkdir -p "$work/big" "$work/small" "$work/tmp"
for i in $(seq -w 0 999); do head -c 65536 /dev/urandom >"$work/big/f$i.dat"; done
for i in $(seq -w 0 99); do head -c 1024 /dev/urandom >"$work/small/f0$i.dat"; done

now_ns() { date +%s%N; }

# Starts farnolix-server on a free port for the folder; sets url and server_pid.
start_server() {
  "$server" --listen 127.0.0.1:0 "$1" >"$work/address" 2>"$2" &
  server_pid=$!
  while [ ! -s "$work/address" ]; do sleep 0.05; done
  url=$(head -n1 "$work/address")
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
  rm -f "$work/address"
}

# Requests that the server logged so far.
logged() { grep -c ' /llista' "$1" || true; }

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs a command repeats times; prints the median milliseconds and the
# requests of one run. A preparation command runs before each (not timed).
measure() {
  local prepare=$1 log=$2
  shift 2
  local times=() requests=0
  for _ in $(seq "$repeats"); do
    eval "$prepare"
    local before start end
    before=$(logged "$log")
    start=$(now_ns)
    "$@" </dev/null >/dev/null 2>&1 || true
    end=$(now_ns)
    requests=$(($(logged "$log") - before))
    times+=($(((end - start) / 1000000)))
  done
  echo "$(printf '%s\n' "${times[@]}" | median) $requests"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

echo "== The program against farnolix-server: 1,000 files of 64 KiB (median of $repeats runs)"
start_server "$work/big" "$work/server.log"
for i in $(seq -w 0 999); do echo "$url?FITX=f$i.dat"; done >"$work/urls"
export TEMP=$work/tmp
read -r fresh_ms fresh_req < <(measure 'rm -rf "$work/dest"' "$work/server.log" "$program" "$url" "$work/dest")
read -r current_ms current_req < <(measure ':' "$work/server.log" "$program" "$url" "$work/dest")
read -r wfresh_ms wfresh_req < <(measure 'rm -rf "$work/wget"' "$work/server.log" wget -N -q -i "$work/urls" -P "$work/wget")
read -r wcurrent_ms wcurrent_req < <(measure ':' "$work/server.log" wget -N -q -i "$work/urls" -P "$work/wget")
stop_server
printf '%-40s %8s ms %6s requests\n' "farnolix, all out of date" "$fresh_ms" "$fresh_req"
printf '%-40s %8s ms %6s requests\n' "farnolix, all current" "$current_ms" "$current_req"
printf '%-40s %8s ms %6s requests\n' "wget -N, into an empty folder" "$wfresh_ms" "$wfresh_req"
printf '%-40s %8s ms %6s requests\n' "wget -N, all current" "$wcurrent_ms" "$wcurrent_req"
echo "ratio farnolix / wget -N: all out of date $(ratio "$fresh_ms" "$wfresh_ms"), all current $(ratio "$current_ms" "$wcurrent_ms")"

echo
echo "== Requests per second, 50 clients at once (wrk, ${wrk_seconds} s each)"
"$server" --export "$work/export" "$work/small" >/dev/null
"$server" --export "$work/export-big" --page /llista-big "$work/big" >/dev/null
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"  # workers must read the private folder
nginx_port=
for _ in 1 2 3 4 5; do
  nginx_port=$((20000 + RANDOM % 40000))
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  include $work/export-big/nginx-http.conf;
  include $work/export/nginx-maps.conf;
  server {
    listen 127.0.0.1:$nginx_port;
    include $work/export/nginx-server.conf;
    include $work/export-big/nginx-server.conf;
  }
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
    -g "daemon off; pid $work/nginx/nginx.pid;" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/llista" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/llista" && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

rate() {
  wrk -t4 -c50 -d"${wrk_seconds}s" "$@" | awk '/Requests\/sec/ { print int($2) }'
}
start_server "$work/small" "$work/rate.log"
server_list=$(rate "$url")
server_files=$(rate -s bench/server/files.lua "$url")
stop_server
start_server "$work/big" "$work/rate-big.log"
server_big_list=$(rate "$url")
stop_server
nginx_list=$(rate "http://127.0.0.1:$nginx_port/llista")
nginx_files=$(rate -s bench/server/files.lua "http://127.0.0.1:$nginx_port/llista")
nginx_big_list=$(rate "http://127.0.0.1:$nginx_port/llista-big")
printf '%-34s %12s %12s %8s\n' "" "farnolix-server" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "list of 100 files" "$server_list" "$nginx_list" "$(ratio "$server_list" "$nginx_list")"
printf '%-34s %12s %12s %8s\n' "list of 1,000 files" "$server_big_list" "$nginx_big_list" "$(ratio "$server_big_list" "$nginx_big_list")"
printf '%-34s %12s %12s %8s\n' "small files (1 KiB)" "$server_files" "$nginx_files" "$(ratio "$server_files" "$nginx_files")"
echo "(nginx: worker_processes auto, one request per connection; $(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg))"
