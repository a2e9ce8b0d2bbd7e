#!/usr/bin/env bash
# HTTP/2 relaying: h2load against hls-relay (HTTPS, h2) and against nginx with
# "http2" as a proxy_pass relay, on the same self-signed certificate, both
# relaying the same 100 KiB segment from an nginx upstream on loopback;
# CONNS (16) connections x STREAMS (16) streams for DURATION (20 s), measured
# in the same run: req/s, MB/s, p50/p99 (from h2load's per-request log),
# status codes and the relay's CPU use.
#
# Environment: DURATION (20), CONNS (16), STREAMS (16), H2LOAD_THREADS (1),
# SIZE (102400), RELAY, NGINX_WORKERS.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-20}
CONNS=${CONNS:-16}
STREAMS=${STREAMS:-16}
H2LOAD_THREADS=${H2LOAD_THREADS:-1}
SIZE=${SIZE:-102400}

need_pkgs nginx nghttp2-client curl openssl python3
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c "$SIZE" /dev/urandom >"$www/seg.ts"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" >/dev/null 2>&1

uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; }"
start_nginx upstream
nport=$(freeport)
nginx_conf nrelay "server { listen 127.0.0.1:$nport ssl http2;
    ssl_certificate $bench_tmp/cert.pem; ssl_certificate_key $bench_tmp/key.pem;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }" \
  "upstream up { server 127.0.0.1:$uport; keepalive 64; }"
start_nginx nrelay
nrelay_pid=$LAST_PID
rport=$(freeport)
start_relay "$rport" -certFile "$bench_tmp/cert.pem" -keyFile "$bench_tmp/key.pem"
relay_pid=$LAST_PID
relay_log=$RELAY_LOG

hls=https://127.0.0.1:$rport/zelvo/proxy/http://127.0.0.1:$uport/seg.ts
ngx=https://127.0.0.1:$nport/seg.ts
wait_url "http://127.0.0.1:$uport/seg.ts"
wait_url "$ngx"
wait_url "https://127.0.0.1:$rport/zelvo/proxy/ping"
for u in "$hls" "$ngx"; do
  v=$(curl -sk --http2 -o /dev/null -w '%{http_version}' "$u")
  [ "$v" = 2 ] || { echo "!! $u does not speak h2 (got HTTP/$v)" >&2; exit 1; }
  check_body "$u" "$www/seg.ts"
done

# h2load_run LABEL URL PID
h2load_run() {
  local label=$1 url=$2 pid=$3 out=$bench_tmp/h2load.out log=$bench_tmp/h2load.log t0 t1
  rm -f "$log"
  t0=$(cpu_ticks "$pid")
  h2load -c "$CONNS" -m "$STREAMS" -t "$H2LOAD_THREADS" -D "$DURATION" --log-file="$log" "$url" >"$out" 2>&1 || true
  alive "$pid" "$label"
  t1=$(cpu_ticks "$pid")
  local fin rps mbs reqs codes lat cpu
  fin=$(grep '^finished in' "$out" || true)
  # "finished in 20.00s, 8123.45 req/s, 794.10MB/s"
  rps=$(echo "$fin" | sed -nE 's/.* ([0-9.]+) req\/s.*/\1/p')
  mbs=$(echo "$fin" | sed -nE 's/.*, ([0-9.]+[KMG]?B)\/s.*/\1/p')
  reqs=$(grep -E '^requests:' "$out" | sed -E 's/^requests: //')
  codes=$(grep -E '^status codes:' "$out" | sed -E 's/^status codes: //')
  lat=$(awk '{print $3}' "$log" 2>/dev/null | sort -n | awk '{a[NR]=$1} END {
      if (NR == 0) { print "n/a n/a"; exit }
      i50 = int(NR * 0.50); i99 = int(NR * 0.99); if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
      printf "%.2fms %.2fms", a[i50] / 1000, a[i99] / 1000 }')
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$CLK_TCK" -v d="$DURATION" 'BEGIN {printf "%.0f", (b - a) / hz / d * 100}')
  printf '%-12s %10s %10s %9s %9s %6s  %s | %s\n' "$label" "${rps:-FAIL}" "${mbs:-?}" $lat "$cpu" "$codes" "$reqs"
  [ -n "$rps" ] || sed 's/^/   h2load: /' "$out" >&2
  H2_RPS=${rps:-0}
  H2_P99=$(echo "$lat" | cut -d' ' -f2)
}

echo "# h2load -c$CONNS -m$STREAMS -t$H2LOAD_THREADS -D$DURATION, $SIZE-byte segment relayed from a loopback nginx"
echo "# load average before: $(loadavg) ($(nproc) cores)"
printf '%-12s %10s %10s %9s %9s %6s  %s | %s\n' peer "req/s" "MB/s" p50 p99 "cpu%" "status codes" requests
h2load_run hls-relay "$hls" "$relay_pid"
h_rps=$H2_RPS h_p99=$H2_P99
h2load_run "nginx h2" "$ngx" "$nrelay_pid"
n_rps=$H2_RPS n_p99=$H2_P99
echo "hls-relay / nginx: throughput $(ratio "$h_rps" "$n_rps"), p99 $(ratio "$(to_ms "$h_p99")" "$(to_ms "$n_p99")")"
check_body "$hls" "$www/seg.ts"
echo "hls-relay after the run: VmRSS $(mib "$(rss_kib "$relay_pid")"), VmHWM $(mib "$(hwm_kib "$relay_pid")"), fds $(fds "$relay_pid")"
echo "load average after: $(loadavg)"
grep -ivE '^[0-9]+\|[^|]*\|(Info|Okay)\|' "$relay_log" | grep -v 'server started on' | head -20 | sed 's/^/relay log: /' || true
