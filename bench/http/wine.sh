#!/usr/bin/env bash
# The Windows download under Wine, on a console and redirected. Each Windows
# program (64-bit and 32-bit, where built) fetches a body from the Linux
# loopback server three ways in turn: on a console (a pseudo-terminal, which
# Wine's console shows) with its byte counter, on the same console without one
# (a .tmp name), and with its output redirected. Prints the median time of the
# download itself and the ratio of the counter's run to the run without it
# (goal: at most 1.1).
#
# Usage: bench/http/wine.sh [BUILD_ROOT]   (default: build)
#   the programs: BUILD_ROOT/windows{,-x86}/bench/http/http_download_bench.exe,
#   the server: BUILD_ROOT/linux/bench/http/http_body_server;
#   ROUNDS=5 rounds; SIZE64 and SIZE32 the body's bytes (20 MB and 8 MB: the
#   32-bit program runs under emulation); WINEPREFIX as for the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$here/../../build}
rounds=${ROUNDS:-5}
size64=${SIZE64:-20000000}
size32=${SIZE32:-8000000}
export WINEDEBUG=-all

server_program=$root/linux/bench/http/http_body_server
[[ -x $server_program ]] || { echo "missing $server_program: build the linux preset first" >&2; exit 1; }
command -v script >/dev/null || { echo "missing script (bsdutils)" >&2; exit 1; }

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

"$server_program" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(<"$work/port")
windows() { printf 'Z:%s' "${1//\//\\}"; }

# Each run leaves its time in $work/time; the file must have come whole.
take() {
  local file=$1 size=$2
  [[ -f $file && $(stat -c %s "$file") -eq $size ]] || { echo "download into $file incomplete" >&2; exit 1; }
  rm -f "$file"
  tr -d '\r' <"$work/time"
}

# A console: the program on a pseudo-terminal whose reader takes everything
# at once, as a terminal window does.
console_run() {
  local exe=$1 size=$2 name=$3 command
  command=$(printf '%q ' "$here/../../scripts/wine-run" "$exe" "$port" "/$size" \
    "$(windows "$work/$name")" "$(windows "$work/time")")
  script -qec "$command" /dev/null </dev/null >/dev/null
  take "$work/$name" "$size"
}
counter_run() { console_run "$1" "$2" file.dat; }
quiet_run() { console_run "$1" "$2" file.tmp; }
redirected_run() {
  "$here/../../scripts/wine-run" "$1" "$port" "/$2" "$(windows "$work/file.dat")" \
    "$(windows "$work/time")" </dev/null >"$work/out" 2>&1
  [[ ! -s $work/out ]] || { echo "output reached the redirected file" >&2; exit 1; }
  take "$work/file.dat" "$2"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for build in windows windows-x86; do
  exe=$root/$build/bench/http/http_download_bench.exe
  if [[ ! -f $exe ]]; then
    echo "$build: $exe not built, left out"
    continue
  fi
  size=$size64
  [[ $build == windows-x86 ]] && size=$size32
  # The first start of a program in the prefix is not timed.
  redirected_run "$exe" "$size" >/dev/null
  declare -A times=()
  for ((round = 1; round <= rounds; round++)); do
    for method in counter quiet redirected; do
      times[$method]+="$(${method}_run "$exe" "$size") "
    done
  done
  counter=$(median "${times[counter]}")
  quiet=$(median "${times[quiet]}")
  redirected=$(median "${times[redirected]}")
  echo "$build: $size bytes under Wine, median of $rounds rounds"
  echo "  on a console with the counter:    $counter s (${times[counter]})"
  echo "  on a console without the counter: $quiet s (${times[quiet]})"
  echo "  output redirected:                $redirected s (${times[redirected]})"
  awk -v c="$counter" -v q="$quiet" \
    'BEGIN { printf "  counter / no counter: %.2f (goal: at most 1.1)\n", c / (q > 0 ? q : 1e-9) }'
  unset times
done
