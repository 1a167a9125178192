#!/usr/bin/env bash
# The program over a slow link, beside wget -N. Needs root.
#
# Two network namespaces of the benchmark's own, joined by a link made in user
# space (bench/wan/delay_line.cpp: a TUN device in each, every packet delayed
# by half the round trip and paced at the link's rate, a queue per direction),
# with the documentation addresses 192.0.2.1 (the customer) and 192.0.2.2 (the
# servers); nothing leaves them, and everything is torn down at the end. On
# each link (50 ms / 100 Mbit/s and 150 ms / 20 Mbit/s) it first prints a
# check of the link (a TCP connect's round trip and one timed transfer), then
# for 200 files of 1 KiB and of 64 KiB, all new, all replaced (every local
# copy made older) and all current, the wall time of
#   - the Linux program against farnolix-server publishing the folder,
#   - the 64-bit Windows program under Wine against the same (its time
#     includes Wine's start, which is printed on its own),
#   - wget -N -i against nginx serving the same files with keep-alive,
# and each time's ratio to wget -N's and to the link's limit: 2 round trips
# for the list, 1 for all files at once, and every byte at the link's rate.
#
# Usage: bench/wan/run.sh [BUILD_ROOT]   (default: build; the Linux programs in
#   BUILD_ROOT/linux, the Windows program BUILD_ROOT/windows/farnolix.exe,
#   left out when not built)
#   WAN_ROUNDS=1   rounds (the median is printed)
#   WAN_FILES=200  files per folder
#   WAN_LINKS="50:100 150:20"   round trip in ms : rate in Mbit/s, per link
#   WAN_WINEPREFIX=~/.wine-farnolix-wan   the Wine prefix of the benchmark
#     (its own, so that no test's Wine server is touched; made on first use)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath "${1:-build}")
rounds=${WAN_ROUNDS:-1}
files=${WAN_FILES:-200}
links=${WAN_LINKS:-"50:100 150:20"}
wine_prefix=${WAN_WINEPREFIX:-$HOME/.wine-farnolix-wan}
export PATH=$PATH:/usr/sbin

[ "$(id -u)" -eq 0 ] || { echo "bench/wan/run.sh needs root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in ip nginx wget curl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: scripts/setup installs it" >&2; exit 1; }
done
[ -c /dev/net/tun ] || { echo "/dev/net/tun is missing" >&2; exit 1; }
cmake --preset linux -B "$root/linux" >/dev/null
cmake --build "$root/linux" -j3 --target farnolix farnolix-server wan_delay_line >/dev/null
program=$root/linux/farnolix
server=$root/linux/farnolix-server
delay_line=$root/linux/bench/wan/wan_delay_line
windows_program=$root/windows/farnolix.exe
[ -f "$windows_program" ] || windows_program=

work=$(mktemp -d /tmp/farnolix-wan-XXXXXX)
chmod 755 "$work"
ns_a=farnolix-wan-a-$$
ns_b=farnolix-wan-b-$$
line_pid=
pids=()
wine_started=
# A process ended by its signal leaves wait with a failing status, which
# must not end the benchmark between its links.
stop_link() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$line_pid" ]; then
    kill "$line_pid" 2>/dev/null && wait "$line_pid" 2>/dev/null || true
    line_pid=
  fi
}
cleanup() {
  set +e
  stop_link
  [ -n "$wine_started" ] && WINEPREFIX=$wine_prefix /usr/lib/wine/wineserver -k 2>/dev/null
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_a() { ip netns exec "$ns_a" "$@"; }
now_ns() { date +%s%N; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up

mkdir -p "$work/tmp" "$work/www/1k" "$work/www/64k" "$work/nginx/logs" "$work/nginx/temp"
for ((i = 0; i < files; i++)); do
  name=$(printf 'f%03d.dat' "$i")
  head -c 1024 /dev/urandom >"$work/www/1k/$name"
  head -c 65536 /dev/urandom >"$work/www/64k/$name"
done
# Published an hour ago, so that a copy made now is current.
find "$work/www" -type f -exec touch -d '1 hour ago' {} +
export TEMP=$work/tmp

cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 2;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 75;
  keepalive_requests 10000;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server {
    listen 192.0.2.2:8080;
    root $work/www;
  }
}
CONF

if [ -n "$windows_program" ]; then
  mkdir -p "$(dirname "$wine_prefix")"
  # The prefix is made on first use. One server lasts until the end, started
  # before any program, and its session (services, drivers) is started here.
  # Wine's server makes the programs' sockets, so it runs in the customer's
  # namespace: a server elsewhere would connect from outside the link.
  mkdir -p "$wine_prefix"
  WINEPREFIX=$wine_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  ip netns exec "$ns_a" env WINEPREFIX="$wine_prefix" /usr/lib/wine/wineserver -p
  wine_started=1
  ip netns exec "$ns_a" env WINEPREFIX="$wine_prefix" scripts/wine-run cmd /c exit \
    </dev/null >/dev/null 2>&1 || true
fi

# One run of a tool; prints its wall time in seconds.
timed() {
  local start end
  start=$(now_ns)
  "$@" </dev/null >/dev/null 2>&1 || true
  end=$(now_ns)
  awk -v t=$((end - start)) 'BEGIN { printf "%.3f", t / 1e9 }'
}
run_linux() { timed in_a "$program" "$1" "$work/d-linux"; }
run_windows() {
  timed in_a env WINEPREFIX="$wine_prefix" scripts/wine-run "$windows_program" "$1" \
    "$(windows_path "$work/d-windows")"
}
run_wget() { timed in_a wget -N -q -i "$work/urls-$2" -P "$work/d-wget"; }

# Every listed file arrived whole in a tool's folder.
check_arrived() {
  local folder=$1 size=$2
  cmp -s <(cd "$work/www/$size" && sha256sum -- * | sort) <(cd "$folder" && sha256sum -- f*.dat | sort) ||
    { echo "$folder does not hold every file of $size" >&2; exit 1; }
}

for link in $links; do
  rtt=${link%%:*}
  mbit=${link##*:}
  "$delay_line" "$ns_a" "$ns_b" fwan0 "$rtt" $((mbit * 1000)) >"$work/line.out" &
  line_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/line.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q ready "$work/line.out" || { echo "the link did not come up" >&2; exit 1; }
  ip -n "$ns_a" addr add 192.0.2.1/24 dev fwan0
  ip -n "$ns_b" addr add 192.0.2.2/24 dev fwan0
  ip -n "$ns_a" link set fwan0 up
  ip -n "$ns_b" link set fwan0 up

  ip netns exec "$ns_b" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
    -g "daemon off; pid $work/nginx/nginx.pid;" &
  pids+=($!)
  declare -A list_url=()
  for size in 1k 64k; do
    rm -f "$work/address-$size"
    port=8001
    [ "$size" = 64k ] && port=8064
    ip netns exec "$ns_b" "$server" --listen "192.0.2.2:$port" "$work/www/$size" >"$work/address-$size" \
      2>"$work/server-$size.log" &
    pids+=($!)
    for _ in $(seq 100); do
      [ -s "$work/address-$size" ] && break
      sleep 0.05
    done
    list_url[$size]=$(head -n1 "$work/address-$size")
    [ -n "${list_url[$size]}" ] || { echo "farnolix-server did not start" >&2; cat "$work/server-$size.log" >&2; exit 1; }
    for ((i = 0; i < files; i++)); do printf 'http://192.0.2.2:8080/%s/f%03d.dat\n' "$size" "$i"; done \
      >"$work/urls-$size"
  done
  for _ in $(seq 100); do
    in_a curl -s -o /dev/null "http://192.0.2.2:8080/1k/f000.dat" && break
    sleep 0.1
  done

  # The link's check: a TCP connect takes one round trip; one transfer of
  # about two seconds' worth of bytes (slow start included).
  check_bytes=$((mbit * 250000))
  head -c "$check_bytes" /dev/zero >"$work/www/check.bin"
  connects=
  for _ in 1 2 3 4 5; do
    connects+="$(in_a curl -s -o /dev/null -w '%{time_connect}' http://192.0.2.2:8080/1k/f000.dat) "
  done
  connect=$(median <<<"$connects")
  transfer=$(in_a curl -s -o /dev/null -w '%{time_total}' http://192.0.2.2:8080/check.bin)
  rm -f "$work/www/check.bin"
  echo "== link: ${rtt} ms round trip, ${mbit} Mbit/s"
  awk -v c="$connect" -v t="$transfer" -v b="$check_bytes" -v r="$rtt" -v m="$mbit" 'BEGIN {
    printf "check: TCP connect %.1f ms (set %d ms); %d bytes in %.2f s = %.1f Mbit/s (set %d, slow start included)\n",
      c * 1000, r, b, t, b * 8 / t / 1e6, m }'

  execs=
  for _ in 1 2 3 4 5; do execs+="$(timed in_a true) "; done
  echo "entering the customer's namespace alone (ip netns exec true): $(median <<<"$execs") s, part of every time"

  if [ -n "$windows_program" ]; then
    starts=
    for _ in 1 2 3; do
      starts+="$(timed in_a env WINEPREFIX="$wine_prefix" scripts/wine-run cmd /c exit) "
    done
    echo "Wine's start alone (cmd /c exit): $(median <<<"$starts") s, part of every Windows time"
  fi

  for size in 1k 64k; do
    bytes=1024
    [ "$size" = 64k ] && bytes=65536
    list_bytes=$(in_a curl -s "${list_url[$size]}" | wc -c)
    declare -A times=()
    tools="linux wget"
    [ -n "$windows_program" ] && tools="linux windows wget"
    for ((round = 1; round <= rounds; round++)); do
      for state in new replaced current; do
        for tool in $tools; do
          case $state in
            new) rm -rf "$work/d-$tool" && mkdir -p "$work/d-$tool" ;;
            replaced) find "$work/d-$tool" -type f -exec touch -d '2000-01-01' {} + ;;
            current) ;;
          esac
          url=${list_url[$size]}
          times[$state.$tool]+="$(run_"$tool" "$url" "$size") "
          check_arrived "$work/d-$tool" "$size"
        done
      done
    done
    echo "-- $files files of $size (list $list_bytes bytes), median of $rounds round(s), seconds"
    printf '%-13s %8s %8s %8s %8s %9s %9s %9s %9s %9s\n' "" linux windows "wget -N" limit \
      "lin/wget" "win/wget" "lin/limit" "win/limit" "wget/limit"
    for state in new replaced current; do
      payload=$list_bytes
      trips=2
      if [ "$state" != current ]; then
        payload=$((list_bytes + files * bytes))
        trips=3
      fi
      limit=$(awk -v r="$rtt" -v n="$trips" -v p="$payload" -v m="$mbit" \
        'BEGIN { printf "%.3f", n * r / 1000 + p * 8 / (m * 1e6) }')
      lin=$(median <<<"${times[$state.linux]}")
      win=-
      [ -n "$windows_program" ] && win=$(median <<<"${times[$state.windows]}")
      wg=$(median <<<"${times[$state.wget]}")
      printf '%-13s %8s %8s %8s %8s %9s %9s %9s %9s %9s\n' "all $state" "$lin" "$win" "$wg" "$limit" \
        "$(ratio "$lin" "$wg")" "$(ratio "$win" "$wg")" "$(ratio "$lin" "$limit")" \
        "$(ratio "$win" "$limit")" "$(ratio "$wg" "$limit")"
    done
    unset times
  done
  kill -USR1 "$line_pid"
  sleep 0.2
  echo "link: $(tail -n1 "$work/line.out")"
  stop_link
done
