#!/usr/bin/env bash
# Segment relaying: hls-relay beside a plain nginx proxy_pass relay and the
# upstream itself, all on loopback and measured in the same run.
#
#  - upstream: nginx (2 workers) serving a 4 MiB and a 100 KiB segment;
#  - nginx relay: proxy_pass with keep-alive to the upstream (upstream{} block,
#    proxy_http_version 1.1), otherwise default settings;
#  - hls-relay: /zelvo/proxy/http://127.0.0.1:<upstream>/<file>.
# wrk -c64 for DURATION (20 s) against each, for each file: req/s, MiB/s, p50,
# p99. Then the resident memory of a fresh hls-relay under 256 concurrent
# 4 MiB downloads, once read as fast as possible (wrk) and once by slow
# readers (256 KiB/s each), sampled every 0.1 s.
#
# Environment: DURATION (20s), CONNS (64), MEM_SECS (10), DOWNLOADS (256),
# RELAY, NGINX_WORKERS.
source "$(dirname "$0")/common.sh"

DURATION=${DURATION:-20s}
CONNS=${CONNS:-64}
MEM_SECS=${MEM_SECS:-10}
DOWNLOADS=${DOWNLOADS:-256}
here=$(cd "$(dirname "$0")" && pwd)

need_pkgs nginx wrk curl python3
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$www/seg4m.ts"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"

uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; }"
start_nginx upstream
up_pid=$LAST_PID

nport=$(freeport)
nginx_conf nrelay "server { listen 127.0.0.1:$nport;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }" \
  "upstream up { server 127.0.0.1:$uport; keepalive 64; }"
start_nginx nrelay
nrelay_pid=$LAST_PID

rport=$(freeport)
start_relay "$rport"
relay_pid=$LAST_PID
relay_log=$RELAY_LOG

direct=http://127.0.0.1:$uport
nginx_relay=http://127.0.0.1:$nport
hls=http://127.0.0.1:$rport/zelvo/proxy/$direct
wait_url "$direct/seg100k.ts"
wait_url "$nginx_relay/seg100k.ts"
wait_url "http://127.0.0.1:$rport/zelvo/proxy/ping"

for f in seg4m.ts seg100k.ts; do
  for base in "$direct" "$nginx_relay" "$hls"; do
    check_body "$base/$f" "$www/$f"
  done
done
fd0=$(fds "$relay_pid")

for f in seg100k.ts seg4m.ts; do
  echo
  echo "# $f: wrk -t2 -c$CONNS -d$DURATION; load average before: $(loadavg) ($(nproc) cores)"
  wrk_header
  wrk_run "direct (nginx)" "$direct/$f" "$CONNS" "$DURATION" "$up_pid"
  d_rps=$WRK_RPS
  wrk_run "nginx relay" "$nginx_relay/$f" "$CONNS" "$DURATION" "$nrelay_pid"
  n_rps=$WRK_RPS n_p99=$WRK_P99
  wrk_run "hls-relay" "$hls/$f" "$CONNS" "$DURATION" "$relay_pid"
  h_rps=$WRK_RPS h_p99=$WRK_P99
  echo "hls-relay / nginx relay: throughput $(ratio "$h_rps" "$n_rps"), p99 $(ratio "$(to_ms "$h_p99")" "$(to_ms "$n_p99")"); hls-relay / direct: $(ratio "$h_rps" "$d_rps")"
  alive "$relay_pid" hls-relay
  check_body "$hls/$f" "$www/$f"
done
sleep 1
echo
echo "hls-relay after the runs: VmRSS $(mib "$(rss_kib "$relay_pid")"), VmHWM $(mib "$(hwm_kib "$relay_pid")"), fds $fd0 -> $(fds "$relay_pid")"

# sample PID SECONDS: the largest VmRSS seen, every 0.1 s.
sample_rss() {
  local pid=$1 n=$(($2 * 10)) max=0 v
  for _ in $(seq "$n"); do
    v=$(rss_kib "$pid" 2>/dev/null || echo 0)
    [ "$v" -gt "$max" ] && max=$v
    sleep 0.1
  done
  echo "$max"
}

echo
echo "# resident memory of a fresh hls-relay with $DOWNLOADS concurrent 4 MiB downloads, ${MEM_SECS} s each"
printf '%-34s %12s %12s %10s %6s  %s\n' load "peak VmRSS" "VmHWM" "fds after" "cpu%" "clients"
for mode in fast slow; do
  mport=$(freeport)
  start_relay "$mport"
  mem_pid=$LAST_PID
  wait_url "http://127.0.0.1:$mport/zelvo/proxy/ping"
  mfd0=$(fds "$mem_pid")
  url_path=/zelvo/proxy/$direct/seg4m.ts
  t0=$(cpu_ticks "$mem_pid")
  if [ "$mode" = fast ]; then
    label="wrk -c$DOWNLOADS (as fast as read)"
    wrk -t2 -c"$DOWNLOADS" -d"${MEM_SECS}s" --timeout 10s "http://127.0.0.1:$mport$url_path" >"$bench_tmp/mem.out" 2>&1 &
  else
    label="readers at 256 KiB/s each"
    "$PY" "$here/downloads.py" 127.0.0.1 "$mport" "$url_path" "$DOWNLOADS" 262144 "$MEM_SECS" \
      >"$bench_tmp/mem.out" 2>&1 &
  fi
  client=$!
  bench_pids+=("$client")
  peak=$(sample_rss "$mem_pid" "$MEM_SECS")
  wait "$client" || true
  t1=$(cpu_ticks "$mem_pid")
  sleep 1
  alive "$mem_pid" "hls-relay ($mode)"
  if [ "$mode" = fast ]; then
    clients=$(awk '/requests in/ {r=$1} /Requests\/sec/ {s=$2} /Transfer\/sec/ {t=$2}
      /Non-2xx/ {n=$NF} /Socket errors/ {e=$0} END {printf "%s req, %s req/s, %s/s, non2xx %s %s", r, s, t, n+0, e}' "$bench_tmp/mem.out")
  else
    clients=$(cat "$bench_tmp/mem.out")
  fi
  printf '%-34s %12s %12s %10s %6s  %s\n' "$label" "$(mib "$peak")" "$(mib "$(hwm_kib "$mem_pid")")" \
    "$mfd0->$(fds "$mem_pid")" \
    "$(awk -v a="$t0" -v b="$t1" -v hz="$CLK_TCK" -v d="$MEM_SECS" 'BEGIN {printf "%.0f", (b - a) / hz / d * 100}')" \
    "$clients"
  kill "$mem_pid"
  wait "$mem_pid" 2>/dev/null || true
done

echo
echo "load average after: $(loadavg)"
grep -ivE '^[0-9]+\|[^|]*\|(Info|Okay)\|' "$relay_log" | grep -v 'server started on' | head -20 | sed 's/^/relay log: /' || true
