#!/usr/bin/env bash
# Ping throughput and resident memory of hls-relay, beside nginx measured in
# the same run.
#
#  - wrk, keep-alive, 64 connections, DURATION (10 s) against
#    /zelvo/proxy/ping and against nginx (2 workers) answering return 200 "pong";
#  - VmRSS of hls-relay idle, and with IDLE_CONNS (10,000) idle keep-alive
#    connections open, each having been answered one ping (and KiB per
#    connection), then 1 s and SETTLE seconds after they closed.
#
# Environment: DURATION (10s), CONNS (64), IDLE_CONNS (10000), SETTLE (60),
# IDLE_ONLY (1: no wrk runs, only the memory figures), RELAY, RELAY_FLAGS,
# NGINX_WORKERS.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
IDLE_CONNS=${IDLE_CONNS:-10000}
SETTLE=${SETTLE:-60}
read -r -a relay_flags <<<"${RELAY_FLAGS:-}"

need_pkgs nginx wrk curl python3
need_relay
# Room for the idle connections in this shell and the relay it starts.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

nport=$(freeport)
nginx_conf ping "server { listen 127.0.0.1:$nport; location / { return 200 \"pong\"; } }"
start_nginx ping
nginx_pid=$LAST_PID
rport=$(freeport)
start_relay "$rport" "${relay_flags[@]}"
relay_pid=$LAST_PID
ping_url=http://127.0.0.1:$rport/zelvo/proxy/ping
wait_url "$ping_url"
wait_url "http://127.0.0.1:$nport/"
[ "$(curl -s "$ping_url")" = pong ] || { echo "!! relay ping does not answer pong" >&2; exit 1; }

sleep 1
idle_rss=$(rss_kib "$relay_pid")
echo "# load average before: $(loadavg)  ($(nproc) cores; wrk -t2 -c$CONNS -d$DURATION, keep-alive)"
echo "# relay flags: ${relay_flags[*]:-(none)}"
if [ -z "${IDLE_ONLY:-}" ]; then
  wrk_header
  wrk_run hls-relay "$ping_url" "$CONNS" "$DURATION" "$relay_pid"
  relay_rps=$WRK_RPS
  wrk_run "nginx return 200" "http://127.0.0.1:$nport/" "$CONNS" "$DURATION" "$nginx_pid"
  nginx_rps=$WRK_RPS
  echo "ratio hls-relay / nginx: $(ratio "$relay_rps" "$nginx_rps")"
fi
alive "$relay_pid" hls-relay
after_rss=$(rss_kib "$relay_pid")

# Idle keep-alive connections.
fd0=$(fds "$relay_pid")
"$PY" "$(dirname "$0")/idle_conns.py" 127.0.0.1 "$rport" /zelvo/proxy/ping "$IDLE_CONNS" 20 \
  >"$bench_tmp/idle.out" 2>&1 &
client_pid=$!
bench_pids+=("$client_pid")
for _ in $(seq 1200); do
  grep -qs '^ready' "$bench_tmp/idle.out" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 2
many_rss=$(rss_kib "$relay_pid")
many_fds=$(fds "$relay_pid")
t=$(date +%s.%N)
ping_during=$(curl -s --max-time 5 "$ping_url" || echo "no answer")
t=$(awk -v a="$t" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f ms", (b - a) * 1000}')
wait "$client_pid" || true

echo
echo "# resident memory of hls-relay (VmRSS)"
printf '%-44s %s\n' "idle, after start" "$(mib "$idle_rss")"
printf '%-44s %s\n' "idle, after the wrk run" "$(mib "$after_rss")"
printf '%-44s %s  (fds %s -> %s)\n' "with $IDLE_CONNS idle keep-alive connections" "$(mib "$many_rss")" "$fd0" "$many_fds"
printf '%-44s %s KiB\n' "per idle connection" \
  "$(awk -v a="$after_rss" -v b="$many_rss" -v n="$IDLE_CONNS" 'BEGIN {printf "%.2f", (b - a) / n}')"
printf '%-44s %s\n' "peak (VmHWM)" "$(mib "$(hwm_kib "$relay_pid")")"
printf '%-44s %s\n' "client" "$(tr '\n' ' ' <"$bench_tmp/idle.out")"
printf '%-44s %s (%s)\n' "ping while they are open" "$ping_during" "$t"
sleep 1
printf '%-44s %s  (fds %s)\n' "after they closed" "$(mib "$(rss_kib "$relay_pid")")" "$(fds "$relay_pid")"
sleep "$SETTLE"
printf '%-44s %s  (start %s)\n' "$SETTLE s after they closed" "$(mib "$(rss_kib "$relay_pid")")" "$(mib "$idle_rss")"
alive "$relay_pid" hls-relay
printf 'relay CPU total: %.1f s\n' "$(awk -v t="$(cpu_ticks "$relay_pid")" -v hz="$CLK_TCK" 'BEGIN {print t / hz}')"
