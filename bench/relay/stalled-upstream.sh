#!/usr/bin/env bash
# What players that give up on a stalled upstream leave behind in hls-relay.
#
# An upstream sends the headers and the first 1,000 bytes of a segment, then
# stalls. PLAYERS (100) players fetch a segment each through the relay and
# give up after 3 s (curl --max-time), over plain HTTP/1.1, HTTP/1.1 over TLS
# and HTTP/2. The relay's open file descriptors and the player-side sockets
# left in CLOSE-WAIT are then printed over WATCH (130) seconds: an exchange
# whose player has gone should end (and close both sockets) at once rather
# than when the upstream read time-out expires.
#
# Environment: PLAYERS (100), WATCH (130), RELAY.
source "$(dirname "$0")/common.sh"

PLAYERS=${PLAYERS:-100}
WATCH=${WATCH:-130}
here=$(cd "$(dirname "$0")" && pwd)

need_pkgs curl openssl python3
need_relay
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" >/dev/null 2>&1
sport=$(freeport)
"$PY" "$here/stall_upstream.py" "$sport" &
bench_pids+=("$!")
hport=$(freeport)
start_relay "$hport"
plain_pid=$LAST_PID
tport=$(freeport)
start_relay "$tport" -certFile "$bench_tmp/cert.pem" -keyFile "$bench_tmp/key.pem"
tls_pid=$LAST_PID
wait_url "http://127.0.0.1:$hport/zelvo/proxy/ping"
wait_url "https://127.0.0.1:$tport/zelvo/proxy/ping"

close_wait() { ss -tn state close-wait "( sport = :$1 )" | tail -n +2 | wc -l; }

# players LABEL BASE CURL_FLAGS...: PLAYERS downloads that give up after 3 s.
players() {
  local base=$1 pids=() i
  shift
  for i in $(seq "$PLAYERS"); do
    curl -sk "$@" -o /dev/null --max-time 3 "$base/zelvo/proxy/http://127.0.0.1:$sport/$RANDOM-$i.ts" &
    pids+=("$!")
  done
  wait "${pids[@]}" || true
}

echo "# $PLAYERS players per protocol gave up after 3 s on a stalled upstream"
echo "relay fds before: plain $(fds "$plain_pid"), tls $(fds "$tls_pid")"
players "http://127.0.0.1:$hport" --http1.1
players "https://127.0.0.1:$tport" --http2
players "https://127.0.0.1:$tport" --http1.1
t0=$(date +%s)
printf '%8s %12s %16s %12s %16s\n' "seconds" "plain fds" "plain closewait" "tls fds" "tls closewait"
for w in 0 10 30 60 90 115 125 $WATCH; do
  [ "$w" -gt "$WATCH" ] && continue
  s=$((w - ($(date +%s) - t0)))
  [ "$s" -gt 0 ] && sleep "$s"
  printf '%8s %12s %16s %12s %16s\n' "$w" "$(fds "$plain_pid")" "$(close_wait "$hport")" "$(fds "$tls_pid")" \
    "$(close_wait "$tport")"
done
alive "$plain_pid" "hls-relay (plain)"
alive "$tls_pid" "hls-relay (tls)"
