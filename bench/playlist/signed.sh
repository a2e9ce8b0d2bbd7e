#!/usr/bin/env bash
# What signing costs the rewrite of a changing 1,000-segment playlist: the
# same relay binary, one loop pinned to one core, once without a key and
# once with -signKeyFile (every segment URL signed with HMAC-SHA256),
# fetched with wrk -c64 through an nginx SSI origin whose playlist changes
# on every request. Two playlists: "repeat", where only a comment line
# changes and every segment URL comes back from one request to the next (as
# in a live playlist refreshed every few seconds, whose signatures the
# relay's loop remembers), and "new", where the request id is in every
# segment's query, so every URL is new on every request and every one is
# signed anew (the worst case). Prints req/s and the relay's CPU per request
# for each, ROUNDS times in turn, then the medians and the signed over
# unsigned ratio of CPU per request.
# Run it under the shared bench lock on a machine with 9 cores or more:
# the relay on core 0, the origin (5 workers: a thousand SSI commands in each
# "new" playlist) on 1-5, wrk on 6-8.
#
# Environment: DURATION (5s), ROUNDS (3), CONNS (64), SEGMENTS (1000),
# PLAYLISTS ("repeat new"), RELAY.
source "$(dirname "$0")/../relay/common.sh"

DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
SEGMENTS=${SEGMENTS:-1000}
PLAYLISTS=${PLAYLISTS:-repeat new}
need_pkgs nginx wrk curl
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(nproc)" -ge 9 ] || { echo "!! needs 9 cores or more for its layout" >&2; exit 1; }

origin_site=$(changing_playlist)
# The same playlist with the request id in every segment's query.
sed 's|\(^media/.*\)$|\1\&r=<!--# echo var="request_id" -->|' "$bench_tmp/www/live/index.m3u8" \
  >"$bench_tmp/www/live/new.m3u8"

uport=$(freeport)
NGINX_WORKERS=5 PIN=1-5
nginx_conf upstream "server { listen 127.0.0.1:$uport; $origin_site }"
start_nginx upstream
wait_url "http://127.0.0.1:$uport/live/index.m3u8"

PIN=0 CLIENT_PIN=6-8 WRK_THREADS=3
uport_plain=$(freeport)
start_relay "$uport_plain" -threads 1
plain_pid=$LAST_PID
uport_signed=$(freeport)
start_relay "$uport_signed" -threads 1 -signKeyFile "$bench_tmp/sign.key"
signed_pid=$LAST_PID
declare -A urls
for p in $PLAYLISTS; do
  file=index.m3u8
  [ "$p" = new ] && file=new.m3u8
  upstream=http://127.0.0.1:$uport/live/$file
  urls[unsigned.$p]=http://127.0.0.1:$uport_plain/zelvo/proxy/$upstream
  wait_url "${urls[unsigned.$p]}"
  urls[signed.$p]=$("$RELAY" url -base "http://127.0.0.1:$uport_signed/zelvo/proxy/" -signKeyFile "$bench_tmp/sign.key" "$upstream")
  wait_url "${urls[signed.$p]}"
  n=$(curl -fsS "${urls[signed.$p]}" | grep -c "/zelvo/proxy/s=" || true)
  [ "$n" -ge "$SEGMENTS" ] || { echo "!! the signed playlist $p has $n signed URIs" >&2; exit 1; }
done
if [[ " $PLAYLISTS " == *" new "* ]]; then
  curl -fsS -o "$bench_tmp/new.1" "${urls[signed.new]}"
  curl -fsS -o "$bench_tmp/new.2" "${urls[signed.new]}"
  [ "$(grep -m1 segment_00001 "$bench_tmp/new.1")" != "$(grep -m1 segment_00001 "$bench_tmp/new.2")" ] ||
    { echo "!! the new playlist repeats its URLs" >&2; exit 1; }
fi

echo "# load average before: $(loadavg)"
wrk_header
for r in $(seq "$ROUNDS"); do
  for p in $PLAYLISTS; do
    for v in unsigned signed; do
      pid=$plain_pid
      [ "$v" = signed ] && pid=$signed_pid
      wrk_run "$v, $p" "${urls[$v.$p]}" "$CONNS" "$DURATION" "$pid"
      echo "$WRK_RPS" >>"$bench_tmp/rps.$v.$p"
      echo "$perreq" >>"$bench_tmp/us.$v.$p"  # wrk_run's CPU us/req of pid
    done
  done
done
echo
for p in $PLAYLISTS; do
  ur=$(median <"$bench_tmp/rps.unsigned.$p") sr=$(median <"$bench_tmp/rps.signed.$p")
  uu=$(median <"$bench_tmp/us.unsigned.$p") su=$(median <"$bench_tmp/us.signed.$p")
  echo "medians, $p: unsigned $ur req/s, $uu us/req; signed $sr req/s, $su us/req; signed/unsigned CPU per request $(ratio "$su" "$uu")x"
done
echo "load average after: $(loadavg)"
