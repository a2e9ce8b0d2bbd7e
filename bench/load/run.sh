#!/usr/bin/env bash
# Bounded load test of the relay (not part of CI): many concurrent players,
# each fetching a media playlist through the relay and then its segments, in
# a loop, against a local nginx upstream. Everything runs on 127.0.0.1 and
# stops by itself.
#   bench/load/run.sh [-c connections] [-d seconds] [-t wrk threads] [-n rounds] [-r relay]
# Prints errors, requests/s, latency percentiles, the relay's peak RSS and
# CPU, and whether its RSS came back to the idle figure afterwards. With
# -n 2 or more the same relay takes the load again after each pause: an RSS
# that stays flat from round to round is memory kept for reuse, one that
# keeps growing is a leak.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
conns=1000 secs=60 threads=2 rounds=1
relay_bin=""
while getopts "c:d:t:n:r:" o; do
  case $o in
    c) conns=$OPTARG ;; d) secs=$OPTARG ;; t) threads=$OPTARG ;; n) rounds=$OPTARG ;; r) relay_bin=$OPTARG ;;
    *) echo "usage: $0 [-c connections] [-d seconds] [-t threads] [-n rounds] [-r relay]" >&2; exit 2 ;;
  esac
done
[ -n "$relay_bin" ] && export HLS_RELAY=$relay_bin
export E2E_WORK="${E2E_WORK:-${TMPDIR:-/tmp}/hls-load}"
. "$here/../../tests/e2e/lib.sh"
e2e_require wrk ffmpeg

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -gt $((conns * 3)) ] || echo "warning: open-file limit $(ulimit -n) is low for $conns connections" >&2

[ -f "$E2E_WORK/streams/master/v0/index.m3u8" ] || bash "$E2E_DIR/make_streams.sh" >/dev/null
STREAMS="$E2E_WORK/streams"
E2E_NGINX_CONNECTIONS=$((conns * 2 + 64)) e2e_start_nginx "$STREAMS"
e2e_start_relay

# The relay URLs a player would use: the playlist, then what it lists.
pl="$UPSTREAM/master/v0/index.m3u8"
paths=("$(e2e_relay_url "$pl" | sed "s|^http://127.0.0.1:$RELAY_PORT||")")
while IFS= read -r line; do
  case "$line" in "#"* | "") continue ;; esac
  paths+=("${line#http://127.0.0.1:$RELAY_PORT}")
done < <(curl -sf "$RELAY/$pl")
[ ${#paths[@]} -gt 1 ] || e2e_fail "the relayed playlist lists no segments"

pid=$RELAY_PID
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

curl -sf -o /dev/null "$RELAY/ping"
sleep 1
idle=$(rss)
echo "relay pid $pid, idle RSS $idle KiB; $conns players for ${secs}s, ${#paths[@]} URLs per loop (1 playlist)"

for round in $(seq 1 "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "== round $round"
  t0=$(ticks); s0=$(date +%s.%N)
  wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 10s --latency -s "$here/players.lua" \
    "http://127.0.0.1:$RELAY_PORT" -- "${paths[@]}" >"$E2E_TMP/wrk.out" 2>&1 &
  wrk_pid=$!
  E2E_PIDS+=("$wrk_pid")
  peak=$idle maxfds=0 maxthr=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
    f=$(ls "/proc/$pid/fd" | wc -l); [ "$f" -gt "$maxfds" ] && maxfds=$f
    t=$(ls "/proc/$pid/task" | wc -l); [ "$t" -gt "$maxthr" ] && maxthr=$t
    sleep 0.5
  done
  wait "$wrk_pid" || true
  t1=$(ticks); s1=$(date +%s.%N)
  cpu=$(echo "scale=1; 100 * ($t1 - $t0) / $hz / ($s1 - $s0)" | bc)
  cat "$E2E_TMP/wrk.out"
  kill -0 "$pid" 2>/dev/null || e2e_fail "the relay died under load"
  curl -sf -o /dev/null "$RELAY/ping" || e2e_fail "the relay does not answer ping after the load"

  # Recovery: the RSS and descriptors after the players are gone.
  after=""
  for i in $(seq 1 30); do
    sleep 1
    after=$(rss)
    [ "$after" -le $((idle + idle / 10 + 2048)) ] && break
  done
  fds=$(ls "/proc/$pid/fd" | wc -l) thr=$(ls "/proc/$pid/task" | wc -l)
  echo "relay CPU ${cpu}% of one core; RSS idle $idle KiB, peak $peak KiB, ${i}s after the load $after KiB; fds peak $maxfds, after $fds; threads peak $maxthr, after $thr"
  grep -q '^RESULT' "$E2E_TMP/wrk.out" || e2e_fail "wrk gave no result"
done
e2e_pass
