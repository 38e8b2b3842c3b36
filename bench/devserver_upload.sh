#!/usr/bin/env bash
# Measures the reference server: 1,000 uploads of 10 KiB and one 1 GiB upload, with the
# server's CPU seconds for each phase (and per GiB for the big file) and its peak memory.
# Usage: bench/devserver_upload.sh [build dir, default build-bench]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BUILD_TESTS=OFF \
  -DONDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target ondrel-devserver devserver_upload_bench

data="$(mktemp -d)"
log="$data/server.log"
"$build/devserver/ondrel-devserver" --host 127.0.0.1 --port 0 --ws-port 0 --data "$data/store" \
  --seed "$here/devserver/seed/demo.json" >"$log" 2>&1 &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$data"' EXIT
for _ in $(seq 100); do grep -q 'REST en' "$log" && break; sleep 0.1; done
url="$(sed -n 's#.*REST en \(http://[^/]*\)/api/v1#\1#p' "$log")"
echo "server: $url (pid $server, data $data/store)"
"$build/bench/devserver_upload_bench" --url "$url" --email lucia@ondrel.demo --password lucia-demo-2024 \
  --small-count 1000 --small-size 10240 --big-mib 1024 --server-pid "$server"
