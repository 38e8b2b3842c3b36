#!/usr/bin/env bash
# One first sync of many small files with ondrel-cloud-sync against ondrel-devserver: wall
# time, client CPU seconds and peak memory, as /usr/bin/time -v reports them.
# Usage: bench/cli_first_sync.sh [build dir, default build-release] [files, default 5000]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-release}"
count="${2:-5000}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target ondrel-devserver ondrel-cloud-sync

work="$(mktemp -d)"
log="$work/server.log"
"$build/devserver/ondrel-devserver" --host 127.0.0.1 --port 0 --ws-port 0 --data "$work/store" \
  --seed "$here/devserver/seed/test.json" >"$log" 2>&1 &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q 'REST en' "$log" && break; sleep 0.1; done
url="$(sed -n 's#.*REST en \(http://[^/]*\)/api/v1#\1#p' "$log")"

# count files of 1-4 KiB in folders of 100.
folder="$work/Carpeta"
for ((i = 0; i < count; i++)); do
  dir="$folder/lote-$((i / 100))"
  [ -d "$dir" ] || mkdir -p "$dir"
  head -c $((1024 + (i % 4) * 1024)) /dev/urandom >"$dir/archivo-$i.bin"
done
echo "server: $url; $count files, $(du -sh "$folder" | cut -f1) in $folder"

HOME="$work/home" XDG_DATA_HOME="$work/home/share" XDG_CONFIG_HOME="$work/home/config" \
  ONDREL_PASSWORD=ana-secreta \
  /usr/bin/time -v "$build/cli/ondrel-cloud-sync" --server "$url" --email ana@ondrel.test \
  --once --quiet "$folder" 2>"$work/time.txt" || { cat "$work/time.txt"; exit 1; }
grep -E 'Elapsed \(wall clock\)|User time|System time|Maximum resident set size|Exit status' \
  "$work/time.txt"
