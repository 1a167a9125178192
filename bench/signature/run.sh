#!/usr/bin/env bash
# Signed releases: the program built with a publisher key against the one
# without, each fetching the same signed release from farnolix-server into
# an empty folder, beside sha256sum of the same bytes, in one run:
#   - 1,000 files of 1 KiB;
#   - 1,000 files of 64 KiB;
#   - one file of 256 MiB.
# The keyed program costs one signature check per run and the digest of each
# body; its extra time is shown against sha256sum's time for the same bytes.
# Goal: keyed/unkeyed at most 1.05 on each; the script says whether it holds.
# Usage: bench/signature/run.sh [build folder]   (default: build/linux; RUNS=5)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:-build/linux}")
runs=${RUNS:-5}
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j4 --target farnolix farnolix-keyed farnolix-server >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export TZ=UTC
# The tests' key, kept as a publisher keeps a key: readable by its owner only.
key=$work/publisher.key
install -m 600 tests/signature/test_publisher.key "$key"
mkdir -p "$work/tiny" "$work/small" "$work/large" "$work/run" "$work/temp"
for i in $(seq -w 0 999); do
  head -c 1024 /dev/urandom >"$work/tiny/f$i.dat"
  head -c 65536 /dev/urandom >"$work/small/f$i.dat"
done
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/large/big.dat"

measure() {  # measure NAME FOLDER
  local name=$1 folder=$2
  "$build/farnolix-server" --sign "$key" "$folder" >/dev/null
  "$build/farnolix-server" --listen 127.0.0.1:0 "$folder" >"$work/address" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.1; done
  local url
  url=$(head -n 1 "$work/address")
  [ -n "$url" ] || { echo "farnolix-server did not start" >&2; exit 1; }
  (
    cd "$work/run"
    TEMP="$work/temp" hyperfine --style basic --runs "$runs" --warmup 1 \
      --prepare "rm -rf '$work/run/dest' && mkdir '$work/run/dest'" \
      --export-json "$work/$name.json" \
      -n unkeyed "$build/farnolix $url dest" \
      -n keyed "$build/farnolix-keyed $url dest" \
      -n sha256sum "find '$folder' -name '*.dat' -exec sha256sum {} + >/dev/null" >/dev/null
  )
  # One more keyed run: every file arrives and is the published one.
  rm -rf "$work/run/dest" && mkdir "$work/run/dest"
  (cd "$work/run" && TEMP="$work/temp" "$build/farnolix-keyed" "$url" dest)
  (cd "$folder" && find . -name '*.dat' -exec cmp {} "$work/run/dest/{}" \;) ||
    { echo "$name: the keyed program did not fetch every file" >&2; exit 1; }
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=
  python3 - "$name" "$work/$name.json" <<'PY'
import json, sys
name, path = sys.argv[1], sys.argv[2]
t = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
extra = t["keyed"] - t["unkeyed"]
print(f"{name}: unkeyed {t['unkeyed']:.3f} s, keyed {t['keyed']:.3f} s "
      f"(keyed/unkeyed {t['keyed'] / t['unkeyed']:.3f}); sha256sum {t['sha256sum']:.3f} s; "
      f"keyed extra {extra:+.3f} s = {extra / t['sha256sum']:.2f} x sha256sum; "
      f"goal 1.05: {'met' if t['keyed'] / t['unkeyed'] <= 1.05 else 'MISSED'}")
PY
}

echo "Medians of $runs runs, each into an empty folder:"
measure "1,000 files of 1 KiB" "$work/tiny"
measure "1,000 files of 64 KiB" "$work/small"
measure "1 file of 256 MiB" "$work/large"
