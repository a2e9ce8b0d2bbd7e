# shellcheck shell=bash
# Shared helpers of the load benchmarks under bench/ (sourced, not run).
#
# Every benchmark starts its own servers on 127.0.0.1 with free ports and
# configs in a temporary directory, and stops exactly the processes it
# started (by PID) when it exits, however it exits.
#
# Environment: RELAY (the hls-relay binary; default <repo>/build-bench/hls-relay,
# built in Release when missing), NGINX_WORKERS (2), WRK_THREADS (2).
#
# PIN (a CPU list for taskset, e.g. "0-3") pins the servers started next to
# those CPUs, CLIENT_PIN pins wrk; both are empty (no pinning) by default.

set -euo pipefail

bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# RELAY names a binary to measure; by default the benches build their own
# (Release) and bring it up to date on every run, so a stale one is never
# measured.
RELAY_GIVEN=${RELAY:+1}
RELAY=${RELAY:-$bench_repo/build-bench/hls-relay}
NGINX_WORKERS=${NGINX_WORKERS:-2}
WRK_THREADS=${WRK_THREADS:-2}
PIN=${PIN:-}
CLIENT_PIN=${CLIENT_PIN:-}
CLK_TCK=$(getconf CLK_TCK)
# Debian's interpreter: a version-manager shim in PATH can take seconds to start.
PY=${PY:-/usr/bin/python3}

# Installs the Debian packages that are missing, and only those.
need_pkgs() {
  local missing="" p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  # Installing nginx may start the packaged service on port 80; the benchmarks
  # never use it and run their own instances.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >&2
}

# The relay binary: the one RELAY names, or our own Release build, updated.
need_relay() {
  [ -n "$RELAY_GIVEN" ] && [ -x "$RELAY" ] && return 0
  echo "building $RELAY (Release; slow the first time)" >&2
  local dir
  dir=$(dirname "$RELAY")
  cmake -S "$bench_repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLS_BENCH=OFF >&2
  ninja -C "$dir" -j2 hls-relay >&2
}

bench_tmp=$(mktemp -d /tmp/hls-bench.XXXXXX)
chmod 755 "$bench_tmp"  # nginx workers may run as an unprivileged user
bench_pids=()

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${bench_pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  [ -n "${KEEP_TMP:-}" ] || rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

freeport() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until URL answers (any status), at most about 10 s.
wait_url() {
  local url=$1 i
  for i in $(seq 200); do
    curl -sk -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.05
  done
  echo "no answer from $url" >&2
  return 1
}

# nginx_conf NAME SERVER_BLOCKS [HTTP_EXTRA]: writes $bench_tmp/NAME/nginx.conf.
nginx_conf() {
  local name=$1 servers=$2 extra=${3:-} dir=$bench_tmp/$1 user=""
  mkdir -p "$dir/tmp"
  [ "$(id -u)" -eq 0 ] && user="user root;"
  cat >"$dir/nginx.conf" <<EOF
$user
daemon off;
master_process on;
worker_processes $NGINX_WORKERS;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; text/plain txt; }
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  $extra
  $servers
}
EOF
}

# The command prefix that pins to the CPU list $1 (nothing when empty).
pinned() {
  if [ -n "$1" ]; then echo "taskset -c $1"; fi
}

# start_nginx NAME: runs the config written by nginx_conf; sets LAST_PID.
start_nginx() {
  local dir=$bench_tmp/$1
  $(pinned "$PIN") nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  LAST_PID=$!
  bench_pids+=("$LAST_PID")
}

# start_relay PORT [FLAGS...]: runs hls-relay; sets LAST_PID and RELAY_LOG.
start_relay() {
  local port=$1
  shift
  RELAY_LOG=$bench_tmp/relay-$port.log
  NO_COLOR=1 $(pinned "$PIN") "$RELAY" -port "$port" "$@" >"$RELAY_LOG" 2>&1 &
  LAST_PID=$!
  bench_pids+=("$LAST_PID")
}

# segment_playlist [LINE]: prints the benchmarks' VOD playlist of SEGMENTS
# segments, with LINE (if given) right after its first line.
segment_playlist() {
  local i
  printf '#EXTM3U\n'
  [ -z "${1:-}" ] || printf '%s\n' "$1"
  printf '#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n'
  for i in $(seq 0 $((SEGMENTS - 1))); do
    printf '#EXTINF:6.006000,\nmedia/720p/segment_%05d.ts?sig=%032x\n' "$i" $((i * 2654435761 % 4294967296))
  done
  printf '#EXT-X-ENDLIST\n'
}
# The line that nginx's SSI turns into the request id: a playlist with it
# changes on every request.
CHANGING_LINE='#EXT-X-COMMENT:<!--# echo var="request_id" -->'

# A playlist of SEGMENTS segments under $bench_tmp/www/live that nginx's SSI
# makes change on every request (the request id in a comment line), so
# every request through the relay is rewritten in full; and a signing key
# in $bench_tmp/sign.key. Prints the nginx location block that serves it.
changing_playlist() {
  local www=$bench_tmp/www
  mkdir -p "$www/live"
  chmod 755 "$www" "$www/live"
  segment_playlist "$CHANGING_LINE" >"$www/live/index.m3u8"
  head -c 32 /dev/urandom | base64 >"$bench_tmp/sign.key"
  echo "root $www;
    location /live/ { ssi on; ssi_types *; tcp_nopush off; output_buffers 2 128k; }"
}

# The core layout of the side-by-side scripts. On 8 cores or more every
# process gets its own cores: the servers under test 0..N-1 for each N of NS
# (1 2 4), the origin ORIGIN_CPUS with ORIGIN_WORKERS workers, the clients
# CLIENT_PIN; on 12 or more the origin gets as many cores as the largest
# server under test, so the segment rows measure the relays rather than the
# origin. On fewer cores nothing is pinned (PINNED_RUN empty, NS "0").
bench_layout() {
  local cores
  cores=$(nproc)
  if [ "$cores" -ge 8 ]; then
    PINNED_RUN=1
    read -r -a ns <<<"${NS:-1 2 4}"
    if [ "$cores" -ge 12 ]; then
      origin_cpus=4-7 origin_workers=4 client_cpus=8-10
    else
      origin_cpus=4-5 origin_workers=2 client_cpus=6-$((cores > 9 ? 8 : cores - 1))
    fi
    WRK_THREADS=3
  else
    PINNED_RUN=""
    ns=(0)  # 0: nothing pinned, the servers' own defaults
    origin_cpus="" client_cpus=""
  fi
  CLIENT_PIN=$client_cpus
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR + 1) / 2)] : 0)}'; }

# CPU microseconds per request between tick counts A and B of a run of
# DURATION at R requests a second.
us_per_req() {
  awk -v a="$1" -v b="$2" -v hz="$CLK_TCK" -v d="${DURATION%s}" -v r="$3" \
    'BEGIN {printf "%.1f", (r > 0 ? (b - a) / hz / (r * d) * 1e6 : 0)}'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
# CPU time (user + system, all threads) of a process and its direct children
# (the nginx workers) in clock ticks.
cpu_ticks() {
  local p t=0 kids
  kids=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for p in "$1" $kids; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
fds() { ls "/proc/$1/fd" | wc -l; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# Fails loudly when a process we started has died.
alive() {
  local pid=$1 name=$2
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "!! $name (pid $pid) is gone" >&2
    return 1
  fi
}

# Checks that URL answers 200 with exactly the bytes of FILE.
check_body() {
  local url=$1 file=$2 got
  got=$(curl -sk --max-time 20 -w '%{http_code}' -o "$bench_tmp/check.body" "$url" || echo "curl-failed")
  if [ "$got" != 200 ]; then
    echo "!! $url answered $got" >&2
    return 1
  fi
  if ! cmp -s "$bench_tmp/check.body" "$file"; then
    echo "!! $url: body differs from $file ($(stat -c %s "$bench_tmp/check.body") bytes)" >&2
    return 1
  fi
}

# wrk_run LABEL URL CONNS DURATION [PID]: one wrk run with --latency; prints a
# table row: req/s, MiB/s, p50, p99, errors, and the CPU of PID during the run
# (share of one core, and microseconds per request: the cost per request
# moves less with what else the machine is doing than req/s does).
wrk_header() {
  printf '%-26s %10s %9s %9s %9s %8s %8s %8s %8s\n' peer "req/s" "MiB/s" p50 p99 non2xx sockerr "cpu%" "us/req"
}
wrk_run() {
  local label=$1 url=$2 conns=$3 dur=$4 pid=${5:-} out t0=0 t1=0
  out=$bench_tmp/wrk-$RANDOM.txt
  [ -n "$pid" ] && t0=$(cpu_ticks "$pid")
  $(pinned "$CLIENT_PIN") wrk -t"$WRK_THREADS" -c"$conns" -d"$dur" --latency --timeout 10s "$url" >"$out" 2>&1 || true
  [ -n "$pid" ] && alive "$pid" "$label" && t1=$(cpu_ticks "$pid")
  local rps tr p50 p99 n2 se cpu
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  tr=$(awk '/^Transfer\/sec:/ {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v);
        f = (u=="B") ? 1/1048576 : (u=="KB") ? 1/1024 : (u=="MB") ? 1 : (u=="GB") ? 1024 : 0;
        printf "%.1f", v * f}' "$out")
  p50=$(awk '$1=="50%" {print $2}' "$out")
  p99=$(awk '$1=="99%" {print $2}' "$out")
  n2=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  se=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$out")
  cpu="-" perreq="-"
  [ -n "$pid" ] && cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$CLK_TCK" -v d="${dur%s}" \
    'BEGIN {printf "%.0f", (b - a) / hz / d * 100}')
  [ -n "$pid" ] && [ -n "$rps" ] && perreq=$(awk -v a="$t0" -v b="$t1" -v hz="$CLK_TCK" -v d="${dur%s}" -v r="$rps" \
    'BEGIN {printf "%.1f", (r > 0 ? (b - a) / hz / (r * d) * 1e6 : 0)}')
  printf '%-26s %10s %9s %9s %9s %8s %8s %8s %8s\n' "$label" "${rps:-FAIL}" "${tr:-?}" "${p50:-?}" "${p99:-?}" \
    "${n2:-0}" "${se:-0}" "$cpu" "$perreq"
  if [ -z "$rps" ]; then sed 's/^/   wrk: /' "$out" >&2; fi
  WRK_RPS=${rps:-0}
  WRK_P99=${p99:-?}
}

# Latency text such as 1.23ms, 850.00us or 1.02s in milliseconds.
to_ms() {
  echo "$1" | awk '{v=$1; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    printf "%.3f", (u=="us") ? v/1000 : (u=="ms") ? v : (u=="s") ? v*1000 : (u=="m") ? v*60000 : -1}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
