#!/usr/bin/env bash
# What observation costs: ping and a 100 KiB segment relayed from nginx, with
# the relay started plain, with -metrics.addr, and with -metrics.addr and
# -accessLog (the log going to a file). Each set-up gets a fresh relay; the
# whole round runs ROUNDS times so the spread between runs shows.
#
# wrk -t2 -c$CONNS -d$DURATION, keep-alive, all on loopback.
# Environment: DURATION (10s), CONNS (64), ROUNDS (2), RELAY, NGINX_WORKERS.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
ROUNDS=${ROUNDS:-2}

need_pkgs nginx wrk curl python3
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"
uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; }"
start_nginx upstream
up_pid=$LAST_PID
wait_url "http://127.0.0.1:$uport/seg100k.ts"

echo "# load average before: $(loadavg)  ($(nproc) cores; wrk -t2 -c$CONNS -d$DURATION, keep-alive)"
wrk_header
for round in $(seq "$ROUNDS"); do
  for mode in plain metrics metrics+accessLog; do
    mport=$(freeport)
    flags=()
    case $mode in
      metrics) flags=(-metrics.addr "127.0.0.1:$mport") ;;
      metrics+accessLog) flags=(-metrics.addr "127.0.0.1:$mport" -accessLog) ;;
    esac
    rport=$(freeport)
    start_relay "$rport" "${flags[@]}"
    relay_pid=$LAST_PID
    base=http://127.0.0.1:$rport/zelvo/proxy
    wait_url "$base/ping"
    check_body "$base/http://127.0.0.1:$uport/seg100k.ts" "$www/seg100k.ts"
    wrk_run "$round $mode ping" "$base/ping" "$CONNS" "$DURATION" "$relay_pid"
    wrk_run "$round $mode 100KiB" "$base/http://127.0.0.1:$uport/seg100k.ts" "$CONNS" "$DURATION" "$relay_pid"
    if [ "$mode" != plain ]; then
      scrape=$(curl -s "http://127.0.0.1:$mport/metrics" | grep -c '^hls_relay_')
      echo "   /metrics: $scrape samples; access log lines: $(grep -c '|access|' "$RELAY_LOG")"
    fi
    kill "$relay_pid"
    wait "$relay_pid" 2>/dev/null || true
  done
done
alive "$up_pid" nginx
