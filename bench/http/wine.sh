#!/usr/bin/env bash
# The Windows download under Wine with its output redirected (no console): a
# 64 MiB body from the Linux loopback server, the counter asked for (the name
# does not end in .tmp). Prints the median time of the download itself.
#
# Usage: bench/http/wine.sh [WINDOWS_DOWNLOAD_BENCH.exe] [LINUX_BUILD_DIR]
#   defaults: build/windows/bench/http/http_download_bench.exe, build/linux;
#   ROUNDS=5 rounds; WINEPREFIX as for the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-$here/../../build/windows/bench/http/http_download_bench.exe}
build=${2:-$here/../../build/linux}
rounds=${ROUNDS:-5}
size=$((64 * 1024 * 1024))
export WINEDEBUG=-all

[[ -f $exe ]] || { echo "missing $exe: build the windows preset first" >&2; exit 1; }
[[ -x $build/bench/http/http_body_server ]] || { echo "build the linux preset first" >&2; exit 1; }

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

"$build/bench/http/http_body_server" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(<"$work/port")
windows() { printf 'Z:%s' "${1//\//\\}"; }

times=
for ((round = 1; round <= rounds; round++)); do
  "$here/../../scripts/wine-run" "$exe" "$port" "/$size" "$(windows "$work/file.dat")" \
    "$(windows "$work/time")" </dev/null >"$work/out" 2>&1
  [[ $(stat -c %s "$work/file.dat") -eq $size ]] || { echo "download incomplete" >&2; exit 1; }
  [[ ! -s $work/out ]] || { echo "output reached the redirected file" >&2; exit 1; }
  rm -f "$work/file.dat"
  times+="$(tr -d '\r' <"$work/time") "
done
median=$(tr ' ' '\n' <<<"$times" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "64 MiB under Wine, output redirected: median $median s of $rounds rounds ($times)"
