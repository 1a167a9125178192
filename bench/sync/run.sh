#!/usr/bin/env bash
# Builds the Linux program and the update list benchmark, then runs it.
# Usage: bench/sync/run.sh [build folder]   (default: build/linux)
# BENCH_ROUNDS=N sets the number of rounds (default 15).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/linux}
for tool in wget /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: apt-get install wget time" >&2; exit 1; }
done
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target farnolix floor_sync sync_bench >/dev/null
"$build/bench/sync/sync_bench" "$build/farnolix" "$build/bench/sync/floor_sync"
