#!/usr/bin/env bash
# Real browser players: one headless Chromium runs the cases of one player
# (browser_test.py), each in a browser context of its own, on a page of
# another loopback origin (CORS with preflights), through the relay in front
# of nginx.
#   browser_test.sh hlsjs|shaka|videojs http1   plain HTTP/1.1 relay
#   browser_test.sh hlsjs|shaka|videojs h2      HTTPS relay, HTTP/2 negotiated by ALPN
set -euo pipefail
. "$(dirname "$0")/lib.sh"

player=${1:?hlsjs|shaka|videojs}
mode=${2:?http1|h2}
e2e_require chromium openssl curl
e2e_streams
cache="${E2E_CACHE:-$E2E_WORK/cache}"
case "$player" in
  hlsjs) js="$cache/hlsjs/node_modules/hls.js/dist/hls.min.js" ;;
  shaka) js="$cache/shaka/node_modules/shaka-player/dist/shaka-player.compiled.js" ;;
  videojs) js="$cache/videojs/node_modules/video.js/dist/video.min.js" ;;
  *) e2e_fail "unknown player $player" ;;
esac
[ -f "$js" ] || e2e_skip "$player not available (its npm fixture skipped)"

e2e_start_nginx "$STREAMS"
case "$mode" in
  http1)
    e2e_start_relay
    [ "$(curl -s -o /dev/null -w '%{http_version}' "$RELAY/ping")" = 1.1 ] || e2e_fail "relay does not speak HTTP/1.1"
    ;;
  h2)
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$E2E_TMP/key.pem" -out "$E2E_TMP/cert.pem" \
      >/dev/null 2>&1 || e2e_fail "openssl could not make a certificate"
    e2e_start_relay -certFile "$E2E_TMP/cert.pem" -keyFile "$E2E_TMP/key.pem"
    v=$(curl -sk --http2 -o /dev/null -w '%{http_version}' "$RELAY/ping")
    [ "$v" = 2 ] || e2e_fail "relay did not negotiate HTTP/2 (curl saw $v)"
    ;;
  *) e2e_fail "unknown mode $mode" ;;
esac

results="$E2E_TMP/results"
e2e_start_page "$js"
flags=()
[ "$mode" = h2 ] && flags+=(--ignore-certificate-errors)
e2e_start_chromium "${flags[@]}"
python3 "$E2E_DIR/browser_test.py" "$player" "$mode" "$RELAY" "$UPSTREAM" \
  "http://127.0.0.1:$PAGE_PORT" "$results" "$E2E_TMP/profile" "$NGINX_LOG" ||
  e2e_fail "$player over $mode"
e2e_pass "$player over $mode"
