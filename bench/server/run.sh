#!/usr/bin/env bash
# The update server benchmark; every figure and ratio comes from this one run.
#  1. The program against farnolix-server: 1,000 files of 64 KiB, all out of
#     date, then all current (wall time, requests), beside wget -N fetching the
#     same 1,000 files from the same server.
#  2. Requests per second with 50 clients at once (wrk): the list and small
#     files from farnolix-server, beside nginx serving the export of the same
#     folder. Both answer one request per connection and log every request.
#  3. A folder of 100,000 files (100 small ones of 1 KiB, the rest empty in
#     100 subfolders): requests per second and the 99th percentile latency of
#     small files with 50 clients (wrk --latency), with the folder quiet and
#     while a file of it changes every 10 ms, beside nginx serving the export
#     of the quiet folder.
#  4. The server's memory (VmRSS) on that folder: at rest with its list read,
#     with 2,000 and then 3,000 idle connections (that send nothing), with 300
#     slow readers of its list (1 byte every 2 s, a small receive buffer) and
#     after they left.
#  5. A folder of 300,000 files with one file that grows every 50 ms (a log, a
#     download): the latency of list requests (median and 99th percentile,
#     goal: at most 1 s, the program waits 3 s) and 5 runs of the program
#     (each must get the list whole).
#  6. The server's memory per listed file on 100,000 files with long names
#     (140 bytes): its memory on the folder less its memory on an empty one.
# Usage: bench/server/run.sh [build folder]   (default: build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux}
for tool in wget wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
    { echo "$tool is needed: scripts/setup installs it" >&2; exit 1; }
done
nginx=$(PATH=$PATH:/usr/sbin command -v nginx)
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j4 --target farnolix farnolix-server >/dev/null
program=$PWD/$build/farnolix
# The connections of part 4 and the server's own descriptors.
most_files=$(ulimit -Hn)
[ "$most_files" = unlimited ] && most_files=65536
[ "$most_files" -ge 8192 ] || { echo "part 4 needs 8192 descriptors; ulimit -Hn is $most_files" >&2; exit 1; }
ulimit -n $((most_files < 65536 ? most_files : 65536))
server=$PWD/$build/farnolix-server

work=$(mktemp -d /tmp/farnolix-server-bench-XXXXXX)
server_pid=
nginx_pid=
loads=()
cleanup() {
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
repeats=${FARNOLIX_BENCH_REPEATS:-3}
wrk_seconds=5
latency_seconds=10

mkdir -p "$work/big" "$work/small" "$work/tmp"
for i in $(seq -w 0 999); do head -c 65536 /dev/urandom >"$work/big/f$i.dat"; done
for i in $(seq -w 0 99); do head -c 1024 /dev/urandom >"$work/small/f0$i.dat"; done
python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
os.mkdir(root)
for i in range(100):
    with open(f"{root}/f{i:03d}.dat", "wb") as small:
        small.write(os.urandom(1024))
for d in range(100):
    os.mkdir(f"{root}/d{d:03d}")
    for e in range(999):
        open(f"{root}/d{d:03d}/e{e:03d}.dat", "wb").close()
PY

now_ns() { date +%s%N; }

# Starts farnolix-server on a free port for the folder; sets url and server_pid.
# Further arguments go to the server.
start_server() {
  "$server" --listen 127.0.0.1:0 "${@:3}" "$1" >"$work/address" 2>"$2" &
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
"$server" --export "$work/export-many" --page /llista-gran "$work/many" >/dev/null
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
  # The hash sizes are those of the export with the most and the longest targets.
  include $work/export-many/nginx-http.conf;
  include $work/export/nginx-maps.conf;
  include $work/export-big/nginx-maps.conf;
  server {
    listen 127.0.0.1:$nginx_port;
    include $work/export/nginx-server.conf;
    include $work/export-big/nginx-server.conf;
    include $work/export-many/nginx-server.conf;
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

# Requests per second, the 99th percentile in milliseconds and the failed
# requests (answers other than 2xx and 3xx, broken connections) of small files.
# A slow answer counts with its time: wrk gives up only after 30 s.
rate_latency() {
  wrk -t4 -c50 -d"${latency_seconds}s" --timeout 30s --latency -s bench/server/files.lua "$1" | awk '
    /Requests\/sec/ { rps = sprintf("%.1f", $2) }
    $1 == "99%" {
      value = $2; unit = $2
      sub(/[a-z]+$/, "", value); sub(/^[0-9.]+/, "", unit)
      scale = unit == "us" ? 0.001 : unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : -1
      p99 = sprintf("%.2f", value * scale)
    }
    /Non-2xx/ { failed += $NF }
    /Socket errors/ { gsub(/,/, ""); failed += $4 + $6 + $8 + $10 }
    END { print rps, p99, failed + 0 }'
}
# Starts a side load of bench/server/load.py and waits for its first line.
start_load() {
  local out=$1
  shift
  python3 bench/server/load.py "$@" >"$out" &
  load_pid=$!
  loads+=("$load_pid")
  while [ ! -s "$out" ]; do
    kill -0 "$load_pid" 2>/dev/null || { echo "load.py $* stopped" >&2; exit 1; }
    sleep 0.05
  done
}
stop_load() {
  kill "$load_pid"
  wait "$load_pid" || true
}

echo
echo "== Small files (1 KiB) from a folder of 100,000 files, 50 clients (wrk --latency, ${latency_seconds} s each)"
start_server "$work/many" "$work/many.log"
for target in "$url" "$url?FITX=f000.dat" "http://127.0.0.1:$nginx_port/llista-gran?FITX=f000.dat"; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$target")" = 200 ] ||
    { echo "no answer 200 to $target" >&2; exit 1; }
done
read -r quiet_rps quiet_p99 quiet_failed < <(rate_latency "$url")
start_load "$work/touch.out" touch "$work/many" 10
read -r changing_rps changing_p99 changing_failed < <(rate_latency "$url")
stop_load
touches=$(tail -n1 "$work/touch.out")
stop_server
read -r nginx_rps nginx_p99 nginx_failed < <(rate_latency "http://127.0.0.1:$nginx_port/llista-gran")
printf '%-44s %10s %10s %8s\n' "" "requests/s" "p99 ms" "failed"
printf '%-44s %10s %10s %8s\n' "farnolix-server, folder quiet" "$quiet_rps" "$quiet_p99" "$quiet_failed"
printf '%-44s %10s %10s %8s\n' "farnolix-server, a file changes every 10 ms" "$changing_rps" "$changing_p99" "$changing_failed"
printf '%-44s %10s %10s %8s\n' "nginx (the export), quiet" "$nginx_rps" "$nginx_p99" "$nginx_failed"
echo "(the changes: $touches)"
echo "ratio p99 changing / p99 quiet: $(ratio "$changing_p99" "$quiet_p99") (goal: at most 2)"
echo "ratio requests/s farnolix-server / nginx, quiet: $(ratio "$quiet_rps" "$nginx_rps") (goal: at least 0.5)"

echo
echo "== farnolix-server's memory (VmRSS) on the folder of 100,000 files"
# A time limit for the head longer than this part, so that the idle
# connections stay.
start_server "$work/many" "$work/memory.log" --timeout 600
list_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$url")
sleep 0.5
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
descriptors() { find "/proc/$server_pid/fd" -mindepth 1 | wc -l; }
at_rest_fds=$(descriptors)
at_rest_kib=$(rss_kib)
# Waits (up to 20 s) until the server holds from $1 to $2 connections, then a
# second more for its threads to settle.
wait_connections() {
  local held
  for _ in $(seq 200); do
    held=$(($(descriptors) - at_rest_fds))
    [ "$held" -ge "$1" ] && [ "$held" -le "$2" ] && break
    sleep 0.1
  done
  sleep 1
}
memory_line() {
  printf '%-44s %11s %8s %9s\n' "$1" "$(($(descriptors) - at_rest_fds))" \
    "$(awk -v k="$2" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$2" -v r="$at_rest_kib" 'BEGIN { printf "%+.1f", (k - r) / 1024 }')"
}
printf '%-44s %11s %8s %9s\n' "" "connections" "RSS MB" "added MB"
memory_line "at rest, the list read" "$at_rest_kib"
start_load "$work/idle-2000.out" idle "$url" 2000
first_idle=$load_pid
wait_connections 2000 100000
memory_line "2,000 idle connections" "$(rss_kib)"
start_load "$work/idle-1000.out" idle "$url" 1000
wait_connections 3000 100000
idle_3000_kib=$(rss_kib)
memory_line "3,000 idle connections" "$idle_3000_kib"
stop_load
load_pid=$first_idle
stop_load
wait_connections -1000 0
start_load "$work/slow.out" slow "$url" 300
wait_connections 300 100000
sleep 2
memory_line "300 slow readers of the list" "$(rss_kib)"
stop_load
wait_connections -1000 0
memory_line "after the slow readers left" "$(rss_kib)"
stop_server
echo "(the list: $list_bytes bytes; of the slow readers $(cat "$work/slow.out"); added with 3,000 idle connections:" \
  "$(awk -v k="$idle_3000_kib" -v r="$at_rest_kib" 'BEGIN { printf "%.1f", (k - r) / 1024 }') MB, goal: under 50 MB)"

# 5. List latency and program runs with a churning file among 300,000.
churning_folder_rows() {
  echo
  echo "== A folder of 300,000 files, one growing every 50 ms"
  local folder=$work/churn dest=$work/churn-dest
  python3 - "$folder" <<'PY'
import os, sys
root = sys.argv[1]
os.mkdir(root)
for d in range(300):
    os.mkdir(f"{root}/d{d:03d}")
    for e in range(1000):
        open(f"{root}/d{d:03d}/e{e:03d}.dat", "wb").close()
PY
  # The program's folder already holds every file: a run fetches the list and
  # the growing file.
  cp -a "$folder" "$dest"
  start_server "$folder" "$work/churn.log"
  (while :; do echo "a line of the log" >>"$folder/growing.log"; sleep 0.05; done) &
  local churn_pid=$!
  loads+=("$churn_pid")
  sleep 1
  local times=()
  for _ in $(seq 100); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "$url")")
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local median p99
  median=$(echo "$sorted" | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] * 1000 }')
  p99=$(echo "$sorted" | awk '{ v[NR] = $1 } END { printf "%.0f", v[int(NR * 0.99)] * 1000 }')
  local runs_whole=0 before after
  for _ in 1 2 3 4 5; do
    # A list sent whole: status 200 and every byte of it sent.
    before=$(awk '$6 == 200 && $NF ~ /llista$/ { split($8, s, "/"); if (s[1] == s[2]) n++ } END { print n + 0 }' "$work/churn.log")
    TEMP=$work/tmp "$program" "$url" "$dest" </dev/null >/dev/null 2>&1 || true
    after=$(awk '$6 == 200 && $NF ~ /llista$/ { split($8, s, "/"); if (s[1] == s[2]) n++ } END { print n + 0 }' "$work/churn.log")
    [ "$after" -gt "$before" ] && runs_whole=$((runs_whole + 1))
  done
  kill "$churn_pid" 2>/dev/null && wait "$churn_pid" 2>/dev/null || true
  stop_server
  printf '%-44s %10s %10s\n' "" "median ms" "p99 ms"
  printf '%-44s %10s %10s\n' "list requests (100, one after another)" "$median" "$p99"
  echo "program runs that got the list whole: $runs_whole of 5 (goal: 5 of 5); p99 goal: at most 1000 ms"
  rm -rf "$folder" "$dest"
}

# 6. Memory per listed file on 100,000 files with long names.
memory_per_file_rows() {
  echo
  echo "== farnolix-server's memory per listed file: 100,000 files with long names"
  local folder=$work/long empty=$work/empty
  mkdir -p "$empty"
  python3 - "$folder" <<'PY'
import os, sys
root = sys.argv[1]
os.mkdir(root)
for d in range(100):
    sub = f"{root}/folder-with-a-rather-long-name-number-{d:03d}"
    os.mkdir(sub)
    for e in range(1000):
        open(f"{sub}/a-data-file-with-a-long-descriptive-name-as-publishers-give-them-"
             f"{e:04d}-version-2026-final-copy.dat", "wb").close()
PY
  local empty_kib full_kib list_bytes
  start_server "$empty" "$work/empty.log"
  curl -s -o /dev/null "$url"
  sleep 0.5
  empty_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")
  stop_server
  start_server "$folder" "$work/long.log"
  list_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$url")
  sleep 0.5
  full_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")
  stop_server
  printf '%-44s %10s %12s\n' "" "RSS MB" "bytes/file"
  printf '%-44s %10s %12s\n' "empty folder" "$(awk -v k="$empty_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "-"
  printf '%-44s %10s %12s\n' "100,000 files, lines of 156 bytes" \
    "$(awk -v k="$full_kib" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$full_kib" -v e="$empty_kib" 'BEGIN { printf "%.0f", (k - e) * 1024 / 100000 }')"
  echo "(the list: $list_bytes bytes, $((list_bytes / 100000)) per file; nginx keeps no like figure: it serves the export's files from the disk)"
  rm -rf "$folder" "$empty"
}

churning_folder_rows
memory_per_file_rows
