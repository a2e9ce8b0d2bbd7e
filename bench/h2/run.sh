#!/usr/bin/env bash
# HTTP/2 load test with h2load: 16 connections x 16 concurrent streams for
# 20 s against a 100 KiB body; prints requests/s, MB/s and latency (p50/p99).
#
#   bench/h2/run.sh                 build h2_bench_server and measure it
#   bench/h2/run.sh URL [label]     measure an https URL already served
#
# With nginx installed (and NGINX=1, the default) the same body is also
# served by nginx with "http2" on the same certificate, as a baseline
# measured in the same run.
#
# Environment: BUILD_DIR (default <repo>/build-h2bench), DURATION (20),
# CONNS (16), STREAMS (16), THREADS (server threads, default 0 = one per
# core), H2LOAD_THREADS (1), SIZE (body bytes, 102400).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$repo/build-h2bench}
DURATION=${DURATION:-20}
CONNS=${CONNS:-16}
STREAMS=${STREAMS:-16}
THREADS=${THREADS:-0}
H2LOAD_THREADS=${H2LOAD_THREADS:-1}
SIZE=${SIZE:-102400}
NGINX=${NGINX:-1}

command -v h2load >/dev/null || { echo "h2load not found (Debian: nghttp2-client)" >&2; exit 1; }

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  for p in $server_pid $nginx_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# CPU time (clock ticks) used so far by the given processes, threads included.
cpu_ticks() {
  local total=0 p f
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# The machine may be shared: besides the rates, the server's CPU seconds per
# GB served tell how much work each byte costs, whatever else runs.
measure() {  # url label [server pids...]
  local url=$1 label=$2
  shift 2
  local pids=("$@") c0=0 c1=0
  [ ${#pids[@]} -gt 0 ] && c0=$(cpu_ticks "${pids[@]}")
  h2load -c "$CONNS" -m "$STREAMS" -t "$H2LOAD_THREADS" -D "$DURATION" --log-file="$tmp/log" "$url" >"$tmp/out" 2>&1 || {
    cat "$tmp/out" >&2
    return 1
  }
  [ ${#pids[@]} -gt 0 ] && c1=$(cpu_ticks "${pids[@]}")
  # "finished in 20.00s, 8123.45 req/s, 794.10MB/s"
  local fin reqs mbs ok
  fin=$(grep '^finished in' "$tmp/out")
  reqs=$(echo "$fin" | sed -E 's/.* ([0-9.]+) req\/s.*/\1/')
  mbs=$(echo "$fin" | sed -E 's/.*, ([0-9.]+[KMG]?B)\/s.*/\1/')
  ok=$(grep -E '^requests:' "$tmp/out" | sed -E 's/.* ([0-9]+) succeeded.*/\1/')
  # Per-request log: start(us) status duration(us).
  local lat
  lat=$(awk '{print $3}' "$tmp/log" | sort -n | awk '{a[NR]=$1} END {
      if (NR == 0) { print "n/a"; exit }
      p50 = a[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]; p99 = a[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
      printf "p50 %.2f ms, p99 %.2f ms", p50 / 1000, p99 / 1000 }')
  local cpu=""
  if [ ${#pids[@]} -gt 0 ]; then
    local bytes
    bytes=$(grep -E '^traffic:' "$tmp/out" | sed -E 's/.*\(([0-9]+)\) total.*/\1/')
    cpu=$(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v b="$bytes" \
      'BEGIN { s = t / hz; printf "  server CPU %.1f s, %.2f CPU-s/GB", s, (b > 0 ? s / (b / 1e9) : 0) }')
  fi
  printf '%-12s %10s req/s  %10s/s  %s  (%s succeeded, %dx%d, %ss)%s\n' "$label" "$reqs" "$mbs" "$lat" "$ok" \
    "$CONNS" "$STREAMS" "$DURATION" "$cpu"
}

if [ $# -ge 1 ]; then
  measure "$1" "${2:-target}"
  exit
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLS_COMPONENTS="log;net;web" >/dev/null
fi
ninja -C "$BUILD_DIR" -j2 h2_bench_server >/dev/null
server=$(find "$BUILD_DIR" -name h2_bench_server -type f -perm -u+x | head -1)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(freeport)
"$server" "$port" "$tmp/cert.pem" "$tmp/key.pem" "$SIZE" "$THREADS" 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'server started' "$tmp/server.log" 2>/dev/null && break
  sleep 0.05
done
measure "https://127.0.0.1:$port/seg.ts" "h2 session" "$server_pid"

if [ "$NGINX" = 1 ] && command -v nginx >/dev/null; then
  nport=$(freeport)
  workers=$THREADS
  [ "$workers" = 0 ] && workers=$(nproc)
  mkdir -p "$tmp/www" "$tmp/ngx"
  chmod 755 "$tmp" "$tmp/www"  # nginx workers run as an unprivileged user
  head -c "$SIZE" /dev/zero | tr '\0' 'A' >"$tmp/www/seg.ts"
  cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;  # else each h2 connection ends after 1000 requests
  client_body_temp_path $tmp/ngx; proxy_temp_path $tmp/ngx; fastcgi_temp_path $tmp/ngx;
  uwsgi_temp_path $tmp/ngx; scgi_temp_path $tmp/ngx;
  server {
    listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    root $tmp/www;
  }
}
EOF
  nginx -p "$tmp" -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$nport/seg.ts" 2>/dev/null && break
    sleep 0.05
  done
  # shellcheck disable=SC2046
  measure "https://127.0.0.1:$nport/seg.ts" "nginx" "$nginx_pid" $(pgrep -P "$nginx_pid")
fi
