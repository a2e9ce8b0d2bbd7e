#!/usr/bin/env bash
# The relay with -metrics.addr and -accessLog behind nginx: one relayed
# stream request, the exposition piped into promtool, one scrape by a
# Prometheus server on loopback (the target must be up), and the access log
# lines of those requests.
set -uo pipefail
. "$(dirname "$0")/lib.sh"

bash "$E2E_DIR/setup.sh" prometheus || e2e_skip "prometheus (promtool) not installable"
command -v promtool >/dev/null 2>&1 || e2e_skip "promtool not found"
e2e_require curl

root="$E2E_TMP/root"
mkdir -p "$root/live"
printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\ns0.ts\n#EXT-X-ENDLIST\n' >"$root/live/index.m3u8"
head -c 102400 /dev/urandom >"$root/live/s0.ts"
# nginx's workers may run as an unprivileged user.
chmod 755 "$E2E_TMP" "$root" "$root/live"
chmod 644 "$root"/live/*
e2e_start_nginx "$root"

mport=$(e2e_free_port)
e2e_start_relay -metrics.addr "127.0.0.1:$mport" -accessLog
e2e_wait_port "$mport" 10 || e2e_fail "metrics listener not up on $mport"

# One stream: the playlist, then the segment it names (through the relay).
pl=$(curl -sf "$RELAY/$UPSTREAM/live/index.m3u8?token=e2eSECRET" -H 'Cookie: sid=e2eSECRET') ||
  e2e_fail "playlist through the relay failed"
seg=$(printf '%s\n' "$pl" | grep -v '^#' | head -n1)
[ -n "$seg" ] || e2e_fail "no segment URI in: $pl"
n=$(curl -sf -o /dev/null -w '%{size_download}' "$seg") || e2e_fail "segment through the relay failed"
[ "$n" = 102400 ] || e2e_fail "segment of $n bytes"

curl -sf "http://127.0.0.1:$mport/metrics" >"$E2E_TMP/metrics.txt" || e2e_fail "GET /metrics failed"
promtool check metrics <"$E2E_TMP/metrics.txt" >"$E2E_TMP/promtool.log" 2>&1 ||
  { cat "$E2E_TMP/promtool.log" >&2; e2e_fail "promtool check metrics found problems"; }
grep -q '^hls_relay_requests_total{method="GET",class="2xx",kind="playlist"} 1$' "$E2E_TMP/metrics.txt" ||
  e2e_fail "playlist request not counted: $(grep requests_total "$E2E_TMP/metrics.txt")"
grep -q '^hls_relay_requests_total{method="GET",class="2xx",kind="segment"} 1$' "$E2E_TMP/metrics.txt" ||
  e2e_fail "segment request not counted"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$RELAY_PORT/metrics")" = 404 ] ||
  e2e_fail "the public port shows /metrics"

# Open connections by protocol: curl keeps its connection to the relay
# while it fetches the next URL, the exposition.
open1=$(curl -s -o /dev/null "$RELAY/ping" -o - "http://127.0.0.1:$mport/metrics" |
  grep '^hls_relay_open_connections{protocol="http1"}' | cut -d' ' -f2)
[ "${open1:-0}" -ge 1 ] || e2e_fail "open HTTP/1.1 connections: \"$open1\""

# The access log: one line per request, never the query or the cookie.
for _ in $(seq 50); do [ "$(grep -c '|access|' "$E2E_TMP/relay.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '|access|' "$E2E_TMP/relay.log")" -ge 2 ] || e2e_fail "access log lines missing"
grep '|access|' "$E2E_TMP/relay.log" | grep -q ' path=/live/index.m3u8 status=200 ' || e2e_fail "playlist line"
grep '|access|' "$E2E_TMP/relay.log" | grep -q ' path=/live/s0.ts status=200 bytes=102400 ' || e2e_fail "segment line"
! grep -q e2eSECRET "$E2E_TMP/relay.log" || e2e_fail "a query or cookie value reached the log"

# Over TLS with HTTP/2: the connection counts as h2, the log says HTTP/2.0.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$E2E_TMP/key.pem" -out "$E2E_TMP/cert.pem" >/dev/null 2>&1 || e2e_fail "openssl could not make a certificate"
plain_relay=$RELAY
tport=$(e2e_free_port)
e2e_start_relay -metrics.addr "127.0.0.1:$tport" -accessLog -certFile "$E2E_TMP/cert.pem" -keyFile "$E2E_TMP/key.pem"
e2e_wait_port "$tport" 10 || e2e_fail "metrics listener of the TLS relay not up"
open2=$(curl -sk --http2 -o /dev/null "$RELAY/ping" -o - "http://127.0.0.1:$tport/metrics" |
  grep '^hls_relay_open_connections{protocol="h2"}' | cut -d' ' -f2)
[ "${open2:-0}" -ge 1 ] || e2e_fail "open HTTP/2 connections: \"$open2\""
for _ in $(seq 50); do grep -q ' proto=HTTP/2.0 .* kind=ping ' "$E2E_TMP/relay.log" && break; sleep 0.1; done
grep -q ' method=GET proto=HTTP/2.0 upstream=- path=- status=200 bytes=4 .* kind=ping ' "$E2E_TMP/relay.log" ||
  e2e_fail "no HTTP/2 access line"
RELAY=$plain_relay

# A Prometheus server on loopback scrapes the listener once.
pport=$(e2e_free_port)
mkdir -p "$E2E_TMP/prom"
cat >"$E2E_TMP/prom/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: hls_relay
    static_configs:
      - targets: ['127.0.0.1:$mport']
CONF
prom=$(command -v prometheus || echo /usr/bin/prometheus)
[ -x "$prom" ] || e2e_skip "prometheus server not found"
"$prom" --config.file="$E2E_TMP/prom/prometheus.yml" --storage.tsdb.path="$E2E_TMP/prom/data" \
  --web.listen-address="127.0.0.1:$pport" >>"$E2E_TMP/prometheus.log" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_port "$pport" 60 "$!" || e2e_fail "prometheus did not start"
api="http://127.0.0.1:$pport/api/v1/query"
up=""
for _ in $(seq 120); do
  up=$(curl -s "$api" --data-urlencode 'query=up{job="hls_relay"}' |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")' 2>/dev/null)
  [ "$up" = 1 ] && break
  sleep 0.5
done
[ "$up" = 1 ] || e2e_fail "prometheus sees the target as up=\"$up\""
# The scraped samples are queryable under their names.
got=$(curl -s "$api" --data-urlencode 'query=hls_relay_build_info' |
  python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["metric"].get("version","") if r else "")')
[ -n "$got" ] || e2e_fail "hls_relay_build_info not in prometheus"
e2e_pass "promtool clean, target up, build $got"
