#!/usr/bin/env bash
# First syncs over a link with latency: 5,000 small files up and down, one 1 GiB file up and
# down, each through bench/latency_proxy in front of the reference server. For every step:
# the sync's wall time, the client's CPU (user + sys) and peak RSS from /usr/bin/time -v,
# and how many TCP connections the client opened (counted by the proxy).
# Usage: bench/transfer_bench.sh [build dir] [one-way delay in ms ...]   (default: 0 10)
#        CASES="small big" selects the cases (also big4: four 1 GiB files); TRANSFERS="1 4"
#        the numbers of transfers at once to compare (default: the engine's own);
#        SMALL_FILES=1000 makes the small case smaller (default 5000); NO_BUILD=1 runs the
#        binaries already in the build dir (figures of an earlier version, say);
#        SCHEME=https runs the server with --tls (its own certificate, which the client is
#        given with --ca-cert) and the client over https; the proxy relays TCP, so TLS passes
#        through it untouched (default: http).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
shift || true
delays=("$@")
[ "${#delays[@]}" -gt 0 ] || delays=(0 10)
read -r -a cases <<<"${CASES:-small big}"
read -r -a lanes <<<"${TRANSFERS:-0}"
small_files="${SMALL_FILES:-5000}"
scheme="${SCHEME:-http}"
case "$scheme" in
  http) tls_args=() ;;
  https) tls_args=(--tls) ;;
  *) echo "SCHEME: http o https" >&2; exit 2 ;;
esac
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BUILD_TESTS=OFF \
    -DONDREL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target ondrel-devserver latency_proxy bench_transfers >/dev/null
fi

bin="$build/bench"
work="$(mktemp -d /tmp/ondrel-transfers.XXXXXX)"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

start_pair() { # $1 = one-way delay; sets $url, $proxy_log, $trust (client options)
  rm -rf "$work/server"
  "$build/devserver/ondrel-devserver" --port 0 --ws-port 0 --data "$work/server" \
    --seed :/devserver/seed/test.json "${tls_args[@]}" >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($!)
  for _ in $(seq 100); do grep -q 'datos en' "$work/server.log" && break; sleep 0.1; done
  local target
  target="$(sed -n 's#.*REST en https\{0,1\}://\([^/]*\)/api/v1#\1#p' "$work/server.log")"
  trust=()
  [ "$scheme" = http ] ||
    trust=(--ca-cert "$(sed -n 's#.*certificado TLS en \(.*\)#\1#p' "$work/server.log")")
  proxy_log="$work/proxy.log"
  "$bin/latency_proxy" --target "$target" --delay-ms "$1" >"$proxy_log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'proxy en' "$proxy_log" && break; sleep 0.1; done
  url="$scheme://$(sed -n 's#proxy en \(.*\)#\1#p' "$proxy_log")"
}

server_cpu() { # user + sys seconds of the server so far
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$server_pid/stat"
}

step() { # $1 = case, $2 = up|down, $3 = folder, $4 = transfers at once (0 = default)
  local before after cpu_before args=()
  [ "$4" = 0 ] || args=(--transfers "$4")
  before="$(grep -c '^conexión' "$proxy_log" || true)"
  cpu_before="$(server_cpu)"
  local rc=0
  /usr/bin/time -v "$bin/bench_transfers" --url "$url" "${trust[@]}" "${args[@]}" "$2" "$3" \
    2>"$work/time.txt" |
    sed "s#^#  $1 #" || rc=$?
  if [ "$rc" != 0 ]; then # what the step wrote on standard error, then stop
    echo "  $1 $2 failed (status $rc):" >&2
    tail -n 40 "$work/time.txt" >&2
    return "$rc"
  fi
  after="$(grep -c '^conexión' "$proxy_log" || true)"
  awk -v label="$1 $2" -v conns="$((after - before))" -v server="$(server_cpu)" \
    -v server_before="$cpu_before" '
    /User time/ {u=$NF} /System time/ {s=$NF} /Maximum resident/ {r=$NF}
    END {printf "  %s process: CPU %.2f s (user %.2f + sys %.2f), peak RSS %.1f MiB, %d connections; server CPU %.2f s\n",
         label, u+s, u, s, r/1024, conns, server - server_before}' "$work/time.txt"
}

goal() { # $1 = case, $2 = one-way delay: what the figures above are measured against
  case "$1" in
    small) [ "$2" = 10 ] && echo "  goal at 20 ms: under 20 s each way, client CPU under 3 s (0.2 ms a request)" ;;
    big) echo "  goal: a 1 GiB download in under 1.2 s of client CPU, wall no worse than rclone's (bench/rclone_side_by_side.sh)" ;;
  esac
  return 0
}

echo "== $scheme; load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for delay in "${delays[@]}"; do
  echo "== round trip $((2 * delay)) ms added"
  for c in "${cases[@]}"; do
    for n in "${lanes[@]}"; do
      start_pair "$delay"
      rm -rf "$work/$c-up" "$work/$c-down"
      case "$c" in
        small) "$bin/bench_transfers" make-small "$work/$c-up" "$small_files" ;;
        big) "$bin/bench_transfers" make-big "$work/$c-up" ;;
        big4) "$bin/bench_transfers" make-big "$work/$c-up" 4 ;;
      esac
      sync
      # As files stand before a sync: the hash cache keeps no hash of a file modified in the
      # last second, and such a file is read again while it is sent.
      sleep 1.1
      step "$c" up "$work/$c-up" "$n"
      step "$c" down "$work/$c-down" "$n"
      goal "$c" "$delay"
      stop_all
      rm -rf "$work/$c-up" "$work/$c-down"
    done
  done
done
