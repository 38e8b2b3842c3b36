#!/usr/bin/env bash
# rclone copying the same data sets as bench/transfer_bench.sh to and from its own WebDAV
# server (`rclone serve webdav`), through bench/latency_proxy, so that the two sync clients
# can be read side by side: wall time, the client's CPU (user + sys) and peak RSS from
# /usr/bin/time -v, and the server's CPU. rclone comes from Debian (`apt-get install rclone`),
# for this comparison only.
# Usage: bench/rclone_side_by_side.sh [build dir] [one-way delay in ms ...]   (default: 10)
#        CASES="small big" selects the cases; TRANSFERS="4 16" rclone's --transfers values;
#        SMALL_FILES=5000; SCHEME=https serves over TLS with a certificate made for the run
#        (the client is given it with --ca-cert).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-bench}"
shift || true
delays=("$@")
[ "${#delays[@]}" -gt 0 ] || delays=(10)
read -r -a cases <<<"${CASES:-small big}"
read -r -a lanes <<<"${TRANSFERS:-4 16}"
small_files="${SMALL_FILES:-5000}"
scheme="${SCHEME:-http}"
command -v rclone >/dev/null || { echo "rclone is not installed (apt-get install rclone)" >&2; exit 2; }
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDREL_BUILD_TESTS=OFF \
    -DONDREL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target latency_proxy bench_transfers >/dev/null
fi
bin="$build/bench"
work="$(mktemp -d /tmp/ondrel-rclone.XXXXXX)"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

tls=()
client_tls=()
if [ "$scheme" = https ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  tls=(--cert "$work/cert.pem" --key "$work/key.pem")
  client_tls=(--ca-cert "$work/cert.pem")
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_pair() { # $1 = one-way delay; sets $remote, $proxy_log, $server_pid
  rm -rf "$work/store"
  mkdir -p "$work/store"
  local port
  port="$(free_port)"
  rclone serve webdav "$work/store" --addr "127.0.0.1:$port" "${tls[@]}" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  proxy_log="$work/proxy.log"
  "$bin/latency_proxy" --target "127.0.0.1:$port" --delay-ms "$1" >"$proxy_log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'proxy en' "$proxy_log" && break; sleep 0.1; done
  local address
  address="$(sed -n 's#proxy en \(.*\)#\1#p' "$proxy_log")"
  # The client names the host its certificate was made for.
  remote=":webdav,url='$scheme://${address/127.0.0.1/localhost}':bench"
}

server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$server_pid/stat"
}

step() { # $1 = case, $2 = up|down, $3 = transfers
  local from to before cpu_before
  if [ "$2" = up ]; then from="$work/$1-up"; to="$remote"; else from="$remote"; to="$work/$1-down"; fi
  before="$(grep -c '^conexión' "$proxy_log" || true)"
  cpu_before="$(server_cpu)"
  /usr/bin/time -v rclone copy "$from" "$to" --transfers "$3" --checkers "$((2 * $3))" \
    "${client_tls[@]}" --config /dev/null 2>"$work/time.txt" || { cat "$work/time.txt"; exit 1; }
  awk -v label="rclone $1 $2 ($3 transfers)" -v conns="$(($(grep -c '^conexión' "$proxy_log" || true) - before))" \
    -v server="$(server_cpu)" -v server_before="$cpu_before" '
    /Elapsed \(wall clock\)/ {n=split($NF,t,":"); w=(n==3)? t[1]*3600+t[2]*60+t[3] : t[1]*60+t[2]}
    /User time/ {u=$NF} /System time/ {s=$NF} /Maximum resident/ {r=$NF}
    END {printf "  %s: %.2f s wall, client CPU %.2f s (user %.2f + sys %.2f), peak RSS %.1f MiB, %d connections; server CPU %.2f s\n",
         label, w, u+s, u, s, r/1024, conns, server - server_before}' "$work/time.txt"
}

for delay in "${delays[@]}"; do
  echo "== rclone $(rclone version | head -1 | cut -d' ' -f2), $scheme, round trip $((2 * delay)) ms added"
  for c in "${cases[@]}"; do
    rm -rf "$work/$c-up"
    case "$c" in
      small) "$bin/bench_transfers" make-small "$work/$c-up" "$small_files" ;;
      big) "$bin/bench_transfers" make-big "$work/$c-up" ;;
    esac
    for n in "${lanes[@]}"; do
      start_pair "$delay"
      rm -rf "$work/$c-down"
      sync
      step "$c" up "$n"
      step "$c" down "$n"
      stop_all
      rm -rf "$work/$c-down"
    done
    rm -rf "$work/$c-up"
  done
done
