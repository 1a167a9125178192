#!/usr/bin/env bash
# The download benchmark. A loopback server serves a 256 MiB body; in the same
# run it is fetched by the program's download with the counter off (a .tmp
# name), on (on a pseudo-terminal), and on a pseudo-terminal whose reader takes
# at most 50 KB a second (a terminal over a slow line), by curl, and by the
# floor, which does only one receive of at most 2048 bytes, one write and one
# length query per chunk. Prints the median time of each download (the download itself, process
# start-up left out), its ratios to the floor and to curl, and the download's
# peak memory for a 1 MiB and a 256 MiB body.
#
# Usage: bench/http/run.sh [BUILD_DIR]   (default build/linux; ROUNDS=5 rounds)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/linux}
bin=$build/bench/http
rounds=${ROUNDS:-5}
big=$((256 * 1024 * 1024))
small=$((1024 * 1024))

for program in http_body_server http_download_bench http_floor_bench slow_terminal; do
  [[ -x $bin/$program ]] || { echo "missing $bin/$program: build the linux preset first" >&2; exit 1; }
done
for tool in curl script /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/http_body_server" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(<"$work/port")

# Each run leaves its time in $work/time; the file must have come complete.
take() {
  local file=$1 least=$2
  local size
  size=$(stat -c %s "$file")
  if ((size < least)); then
    echo "download into $file stopped at $size bytes" >&2
    exit 1
  fi
  rm -f "$file"
  cat "$work/time"
}

floor_run() {
  "$bin/http_floor_bench" "$port" "/$big" "$work/floor.dat" "$work/time"
  take "$work/floor.dat" "$big"
}
off_run() {
  "$bin/http_download_bench" "$port" "/$big" "$work/off.tmp" "$work/time" </dev/null >/dev/null 2>&1
  take "$work/off.tmp" "$big"
}
on_run() {
  local command
  command=$(printf '%q ' "$bin/http_download_bench" "$port" "/$big" "$work/on.dat" "$work/time")
  script -qec "$command" /dev/null </dev/null >/dev/null
  take "$work/on.dat" "$big"
}
slow_run() {
  "$bin/slow_terminal" 51200 "$bin/http_download_bench" "$port" "/$big" "$work/slow.dat" "$work/time"
  take "$work/slow.dat" "$big"
}
curl_run() {
  curl -s -o "$work/curl.dat" -w '%{time_total}' "http://127.0.0.1:$port/$big" >"$work/time"
  take "$work/curl.dat" "$big"
}

declare -A times
for ((round = 1; round <= rounds; round++)); do
  for method in floor off on slow curl; do
    times[$method]+="$(${method}_run) "
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A m
for method in floor off on slow curl; do m[$method]=$(median "${times[$method]}"); done

echo "body $big bytes over loopback, median of $rounds rounds"
printf '%-12s %9s %10s %10s %10s\n' "" seconds "/ floor" "/ curl" "/ off"
for method in floor off on slow curl; do
  case $method in
    floor) label="floor" ;;
    off) label="counter off" ;;
    on) label="counter on" ;;
    slow) label="slow term" ;;
    curl) label="curl" ;;
  esac
  awk -v l="$label" -v t="${m[$method]}" -v f="${m[floor]}" -v c="${m[curl]}" -v o="${m[off]}" \
    'BEGIN { printf "%-12s %9.3f %9.2fx %9.2fx %9.2fx\n", l, t, t / f, t / c, t / o }'
done

peak() {
  /usr/bin/time -f %M -o "$work/rss" \
    "$bin/http_download_bench" "$port" "/$1" "$work/peak.tmp" "$work/time" </dev/null >/dev/null 2>&1
  take "$work/peak.tmp" "$1" >/dev/null
  cat "$work/rss"
}
echo "peak memory of the download (counter off): 1 MiB body $(peak "$small") KiB," \
  "256 MiB body $(peak "$big") KiB"
