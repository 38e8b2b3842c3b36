#!/usr/bin/env bash
# Measures the sync engine: manifest load + save (100,000 entries), SHA-256 of 1 GiB against
# `openssl dgst -sha256`, idle passes over 10,000 and 100,000 unchanged files, the push of one
# 1 GiB file (peak memory, event-loop stall) and the first push of 5,000 small files.
# Big files go to /tmp and are removed afterwards.
# Usage: bench/sync_bench.sh [build dir, default build-bench] [scenario ...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
shift || true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BUILD_TESTS=OFF \
  -DONDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target ondrel-devserver bench_sync_manifest bench_sync_hash \
  bench_sync_passes

echo "== manifest"
"$build/bench/bench_sync_manifest"
echo "== hashing"
"$build/bench/bench_sync_hash"
echo "== passes (each in a process of its own, so that memory figures are its own)"
scenarios=("$@")
[ "${#scenarios[@]}" -gt 0 ] || scenarios=(idle10k idle100k push1g push5000 renames rmrf)
for scenario in "${scenarios[@]}"; do
  "$build/bench/bench_sync_passes" --devserver "$build/devserver/ondrel-devserver" "$scenario"
done
