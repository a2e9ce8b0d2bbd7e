#!/usr/bin/env bash
# The cost of playlist rewriting: a generated 1,000-segment VOD media playlist
# (about 80 KB) served by nginx on loopback, fetched with wrk -c64 for
# DURATION (10 s) through
#  - hls-relay with rewriting on (every URI turned into a relay URL),
#  - hls-relay with filterAd=1 (rewriting, then the ad filter),
#  - hls-relay with uriModify=0 (decoded and encoded again, URIs kept),
#  - hls-relay started with -disableModify (the same bytes relayed unchanged),
#  - a plain nginx proxy_pass relay (the same bytes unchanged),
#  - the upstream directly,
# all in the same run: req/s, p50, p99, and the cost of each hls-relay variant
# relative to the nginx relay and to hls-relay's own plain relaying.
#
# The rewrite rows run twice: once with the same playlist on every request
# (many players of one stream: the relay remembers the rewrite), once with an
# origin whose playlist changes on every request (nginx SSI puts the request
# id in a comment line), so every request pays a full rewrite.
#
# Environment: DURATION (10s), CONNS (64), SEGMENTS (1000), RELAY, NGINX_WORKERS.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
SEGMENTS=${SEGMENTS:-1000}

need_pkgs nginx wrk curl python3
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www/vod"
chmod 755 "$www" "$www/vod"
segment_playlist >"$www/vod/index.m3u8"
mkdir -p "$www/live"
chmod 755 "$www/live"
segment_playlist "$CHANGING_LINE" >"$www/live/index.m3u8"

uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www;
    location /live/ { ssi on; ssi_types *; } }"
start_nginx upstream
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
pport=$(freeport)
start_relay "$pport" -disableModify
plain_pid=$LAST_PID

direct=http://127.0.0.1:$uport/vod/index.m3u8
hls=http://127.0.0.1:$rport/zelvo/proxy/$direct
hls_live=http://127.0.0.1:$rport/zelvo/proxy/http://127.0.0.1:$uport/live/index.m3u8
wait_url "$direct"
wait_url "http://127.0.0.1:$nport/vod/index.m3u8"
wait_url "http://127.0.0.1:$rport/zelvo/proxy/ping"
wait_url "http://127.0.0.1:$pport/zelvo/proxy/ping"

# What each variant answers: status, size, segments, URIs pointing through the relay.
describe() {
  local url=$1 code
  code=$(curl -s --max-time 20 -o "$bench_tmp/pl" -w '%{http_code}' "$url" || echo "curl-failed")
  printf '%s, %s bytes, %s segments, %s relay URIs' "$code" "$(stat -c %s "$bench_tmp/pl")" \
    "$(grep -c '^#EXTINF' "$bench_tmp/pl" || true)" "$(grep -c '/zelvo/proxy/' "$bench_tmp/pl" || true)"
}
echo "# playlist: $SEGMENTS segments, $(stat -c %s "$www/vod/index.m3u8") bytes"
printf '  %-22s %s\n' "rewrite" "$(describe "$hls")"
printf '  %-22s %s\n' "rewrite, changing" "$(describe "$hls_live")"
printf '  %-22s %s\n' "filterAd=1" "$(describe "$hls?filterAd=1")"
printf '  %-22s %s\n' "uriModify=0" "$(describe "$hls?uriModify=0")"
printf '  %-22s %s\n' "-disableModify" "$(describe "http://127.0.0.1:$pport/zelvo/proxy/$direct")"
check_body "http://127.0.0.1:$nport/vod/index.m3u8" "$www/vod/index.m3u8"
check_body "http://127.0.0.1:$pport/zelvo/proxy/$direct" "$www/vod/index.m3u8"

echo
echo "# wrk -t2 -c$CONNS -d$DURATION; load average before: $(loadavg) ($(nproc) cores)"
wrk_header
wrk_run "hls-relay rewrite" "$hls" "$CONNS" "$DURATION" "$relay_pid"
rw=$WRK_RPS rw99=$WRK_P99
wrk_run "hls-relay rewrite, changing" "$hls_live" "$CONNS" "$DURATION" "$relay_pid"
rc=$WRK_RPS rc99=$WRK_P99
wrk_run "hls-relay filterAd=1" "$hls?filterAd=1" "$CONNS" "$DURATION" "$relay_pid"
fa=$WRK_RPS fa99=$WRK_P99
wrk_run "hls-relay uriModify=0" "$hls?uriModify=0" "$CONNS" "$DURATION" "$relay_pid"
um=$WRK_RPS um99=$WRK_P99
wrk_run "hls-relay -disableModify" "http://127.0.0.1:$pport/zelvo/proxy/$direct" "$CONNS" "$DURATION" "$plain_pid"
pl=$WRK_RPS pl99=$WRK_P99
wrk_run "nginx relay" "http://127.0.0.1:$nport/vod/index.m3u8" "$CONNS" "$DURATION" "$nrelay_pid"
ng=$WRK_RPS ng99=$WRK_P99
wrk_run "direct (nginx)" "$direct" "$CONNS" "$DURATION"

echo
echo "# cost = nginx relay req/s / variant req/s (goal: rewriting < 2x); p99 ratio likewise"
for v in "rewrite $rw $rw99" "rewrite,changing $rc $rc99" "filterAd=1 $fa $fa99" "uriModify=0 $um $um99" "-disableModify $pl $pl99"; do
  set -- $v
  printf '  %-16s cost vs nginx relay %6sx   p99 %6sx   cost vs hls-relay plain %6sx\n' "$1" \
    "$(ratio "$ng" "$2")" "$(ratio "$(to_ms "$3")" "$(to_ms "$ng99")")" "$(ratio "$pl" "$2")"
done
alive "$relay_pid" hls-relay
alive "$plain_pid" "hls-relay -disableModify"
echo "hls-relay after the runs: VmRSS $(mib "$(rss_kib "$relay_pid")"), VmHWM $(mib "$(hwm_kib "$relay_pid")"), fds $(fds "$relay_pid")"
echo "load average after: $(loadavg)"
grep -ivE '^[0-9]+\|[^|]*\|(Info|Okay)\|' "$relay_log" | grep -v 'server started on' | head -20 | sed 's/^/relay log: /' || true
