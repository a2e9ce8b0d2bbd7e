#!/usr/bin/env bash
# What signing costs the rewrite of a changing 1,000-segment playlist: the
# same relay binary, one loop pinned to one core, once without a key and
# once with -signKeyFile (every segment URL signed, one HMAC-SHA256 each),
# fetched with wrk -c64 through an nginx SSI origin whose playlist changes
# on every request. Prints req/s and the relay's CPU per request for both,
# ROUNDS times in turn, then the medians and the signed over unsigned ratio
# of CPU per request.
# Run it under the shared bench lock on a machine with 9 cores or more:
# the relay on core 0, the origin on 4-5, wrk on 6-8.
#
# Environment: DURATION (5s), ROUNDS (3), CONNS (64), SEGMENTS (1000), RELAY.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
SEGMENTS=${SEGMENTS:-1000}
need_pkgs nginx wrk curl
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(nproc)" -ge 9 ] || { echo "!! needs 9 cores or more for its layout" >&2; exit 1; }

origin_site=$(changing_playlist)

uport=$(freeport)
NGINX_WORKERS=2 PIN=4-5
nginx_conf upstream "server { listen 127.0.0.1:$uport; $origin_site }"
start_nginx upstream
upstream=http://127.0.0.1:$uport/live/index.m3u8
wait_url "$upstream"

PIN=0 CLIENT_PIN=6-8 WRK_THREADS=3
uport_plain=$(freeport)
start_relay "$uport_plain" -threads 1
plain_pid=$LAST_PID
uport_signed=$(freeport)
start_relay "$uport_signed" -threads 1 -signKeyFile "$bench_tmp/sign.key"
signed_pid=$LAST_PID
plain=http://127.0.0.1:$uport_plain/zelvo/proxy/$upstream
wait_url "$plain"
signed=$("$RELAY" url -base "http://127.0.0.1:$uport_signed/zelvo/proxy/" -signKeyFile "$bench_tmp/sign.key" "$upstream")
wait_url "$signed"
n=$(curl -fsS "$signed" | grep -c "/zelvo/proxy/s=" || true)
[ "$n" -ge "$SEGMENTS" ] || { echo "!! the signed playlist has $n signed URIs" >&2; exit 1; }

echo "# load average before: $(loadavg)"
wrk_header
for r in $(seq "$ROUNDS"); do
  for v in unsigned signed; do
    url=$plain pid=$plain_pid
    [ "$v" = signed ] && url=$signed pid=$signed_pid
    wrk_run "$v" "$url" "$CONNS" "$DURATION" "$pid"
    echo "$WRK_RPS" >>"$bench_tmp/rps.$v"
    echo "$perreq" >>"$bench_tmp/us.$v"  # wrk_run's CPU us/req of pid
  done
done
ur=$(median <"$bench_tmp/rps.unsigned") sr=$(median <"$bench_tmp/rps.signed")
uu=$(median <"$bench_tmp/us.unsigned") su=$(median <"$bench_tmp/us.signed")
echo
echo "medians: unsigned $ur req/s, $uu us/req; signed $sr req/s, $su us/req; signed/unsigned CPU per request $(ratio "$su" "$uu")x"
echo "load average after: $(loadavg)"
