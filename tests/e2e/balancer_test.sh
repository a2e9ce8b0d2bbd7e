#!/usr/bin/env bash
# Several relays behind a load balancer, run from the configs in deploy/
# (balancer_conf.py points them at loopback ports), nginx as the origin.
#   balancer_test.sh haproxy   hls.js plays through HAProxy; one of 3 relays
#                              is killed mid-play: playback goes on and
#                              HAProxy marks the relay DOWN
#   balancer_test.sh nginx     the same through nginx (passive checks)
#   balancer_test.sh cache     5 players fetch every playlist and segment of
#                              two streams through nginx: the origin sends
#                              each segment once, each playlist to everyone
# Every mode first checks the forwarded headers: relay URLs carry the Host
# and scheme the player used, and the origin sees the addresses the balancer
# set, not the ones the player claimed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

mode=${1:?haproxy|nginx|cache}
RELAYS=3
deploy="$E2E_DIR/../../deploy"
case "$mode" in
  haproxy) e2e_require haproxy curl openssl chromium ;;
  nginx) e2e_require curl openssl chromium ;;
  cache) e2e_require curl openssl ;;
  *) e2e_fail "unknown mode $mode" ;;
esac
# The balancer ends TLS too (the commented TLS lines of its config).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$E2E_TMP/key.pem" -out "$E2E_TMP/cert.pem" \
  >/dev/null 2>&1 || e2e_fail "openssl could not make a certificate"
e2e_streams
e2e_start_nginx "$STREAMS"

relay_ports=() relay_pids=()
for ((i = 0; i < RELAYS; i++)); do
  e2e_start_relay
  relay_ports+=("$RELAY_PORT")
  relay_pids+=("$RELAY_PID")
done

# The balancer, from its deploy/ config; on ports of its own (plain, TLS).
start_balancer() {
  local try conf tls=("$E2E_TMP/cert.pem" "$E2E_TMP/key.pem")
  for try in 1 2 3; do
    LB_PORT=$(e2e_free_port) LB_TLS_PORT=$(e2e_free_port)
    if [ "$mode" = haproxy ]; then
      conf="$E2E_TMP/haproxy.cfg" STATS="$E2E_TMP/haproxy.sock"
      python3 "$E2E_DIR/balancer_conf.py" haproxy "$deploy/haproxy.cfg" "$conf" "$LB_PORT" "$LB_TLS_PORT" \
        "${tls[@]}" "$STATS" \
        "${relay_ports[@]}" || e2e_fail "cannot make the HAProxy config"
      haproxy -db -f "$conf" >>"$E2E_TMP/haproxy.log" 2>&1 &
    else
      local dir="$E2E_TMP/lb"
      mkdir -p "$dir/tmp"
      # Started as root, nginx's workers run as another user: they must reach
      # the cache and temporary folders nginx makes for them in here.
      chmod go+x "$E2E_TMP" "$dir"
      python3 "$E2E_DIR/balancer_conf.py" nginx "$deploy/nginx-hls-relay.conf" "$dir/hls-relay.conf" \
        "$LB_PORT" "$LB_TLS_PORT" "${tls[@]}" "$dir/cache" "${relay_ports[@]}" ||
        e2e_fail "cannot make the nginx config"
      # What Debian's nginx.conf gives the file in conf.d/, with the test's paths.
      cat >"$dir/nginx.conf" <<CONF
$(e2e_nginx_user)
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $E2E_TMP/lb-error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  log_format lb '\$request_uri \$status cache=\$upstream_cache_status relay=\$upstream_addr';
  access_log $E2E_TMP/lb-access.log lb;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $dir/hls-relay.conf;
}
CONF
      LB_LOG="$E2E_TMP/lb-access.log"
      nginx -p "$dir" -c "$dir/nginx.conf" >>"$E2E_TMP/balancer.log" 2>&1 &
    fi
    LB_PID=$!
    E2E_PIDS+=("$LB_PID")
    if e2e_wait_port "$LB_PORT" 30 "$LB_PID" && e2e_wait_port "$LB_TLS_PORT" 10 "$LB_PID" &&
      sleep 0.2 && kill -0 "$LB_PID" 2>/dev/null; then
      LB="http://127.0.0.1:$LB_PORT/zelvo/proxy"
      return 0
    fi
    kill "$LB_PID" 2>/dev/null || true
  done
  e2e_fail "the balancer did not start"
}
start_balancer

# Through the balancer, relays answer the ping (HAProxy: once its checks
# found them up).
for _ in $(seq 1 100); do
  [ "$(curl -s --max-time 10 "$LB/ping" || true)" = pong ] && break
  sleep 0.2
done
[ "$(curl -s --max-time 10 "$LB/ping")" = pong ] || e2e_fail "no pong through the balancer"

# Forwarded headers: the player's Host and the balancer's scheme make the
# relay URLs in the playlist, whatever X-Forwarded-* the player sent; the
# origin sees the player's address as the balancer saw it, then the relay's
# hop, never the address the player claimed.
master_path="/zelvo/proxy/$(python3 -c 'import sys, urllib.parse as u; print(u.quote(sys.argv[1], safe=""))' "$UPSTREAM/master/master.m3u8")"
for scheme in http https; do
  port=$LB_PORT
  [ $scheme = https ] && port=$LB_TLS_PORT
  body=$(curl -sfk --max-time 30 -H 'Host: tv.example.test:8443' -H 'X-Forwarded-Proto: gopher' \
    -H 'X-Forwarded-For: 203.0.113.9' "$scheme://127.0.0.1:$port$master_path") ||
    e2e_fail "master through the balancer over $scheme"
  uris=$(grep -v '^#' <<<"$body"; grep -o 'URI="[^"]*"' <<<"$body" || true)
  [ -n "$uris" ] || e2e_fail "no URIs in the master: $body"
  if grep -v -q "^\\(URI=\"\\)\\?$scheme://tv\\.example\\.test:8443/zelvo/proxy/" <<<"$uris"; then
    e2e_fail "relay URLs over $scheme do not carry the player's scheme and Host: $uris"
  fi
done
grep -q 'GET /master/master.m3u8 .*xff=127\.0\.0\.1, 127\.0\.0\.1 ae=' "$NGINX_LOG" ||
  e2e_fail "origin did not see X-Forwarded-For \"127.0.0.1, 127.0.0.1\": $(tail -n 3 "$NGINX_LOG")"
! grep -q 203.0.113.9 "$NGINX_LOG" || e2e_fail "the player's own X-Forwarded-For reached the origin"
e2e_log "forwarded headers ok"

if [ "$mode" = cache ]; then
  python3 "$E2E_DIR/cache_players.py" "$LB" "$UPSTREAM" 5 "$NGINX_LOG" "$LB_LOG" \
    /master/master.m3u8 /fmp4/index.m3u8 || e2e_fail "segment cache"
  e2e_pass "5 players, every segment from the origin once"
fi

# A browser player through the balancer; the driver kills a relay mid-play.
js="${E2E_CACHE:-$E2E_WORK/cache}/hlsjs/node_modules/hls.js/dist/hls.min.js"
[ -f "$js" ] || e2e_skip "hls.js not available (its npm fixture skipped)"
results="$E2E_TMP/results"
e2e_start_page "$js"
e2e_start_chromium
pids=$(IFS=,; echo "${relay_pids[*]}")
python3 "$E2E_DIR/balancer_browser.py" "$mode" "$LB" "$UPSTREAM" "http://127.0.0.1:$PAGE_PORT" \
  "$results" "$E2E_TMP/profile" "$pids" "${STATS:--}" || e2e_fail "playback through $mode with a relay killed"
[ -n "${LB_LOG:-}" ] && e2e_log "nginx retried on another relay $(grep -c 'relay=[^ ]*, ' "$LB_LOG" || true) time(s)"
e2e_pass "hls.js through $mode played on after a relay was killed"
