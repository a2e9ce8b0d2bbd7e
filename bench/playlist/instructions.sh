#!/usr/bin/env bash
# The rewrite of a changing 1,000-segment playlist, counted rather than
# timed: the relay (one loop) runs under callgrind and serves N and 3N
# requests for a playlist whose origin (nginx SSI) puts the request id in a
# comment line, so every request is rewritten in full; what is printed is
# the relay's user-space instructions per request, unsigned, with
# -signKeyFile (every segment URL signed) and with -playlist.lossless. The
# figures do not move with what else the machine is doing; they leave out
# the kernel's share.
#
# Environment: N (100), SEGMENTS (1000), RELAY, MODES (the set-ups, "0 1 2");
# KEEP, a folder that keeps the 3N runs' callgrind files for
# callgrind_annotate.
source "$(dirname "$0")/../relay/common.sh"

N=${N:-100}
SEGMENTS=${SEGMENTS:-1000}
need_pkgs nginx valgrind nghttp2-client curl
need_relay

origin_site=$(changing_playlist)
uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; $origin_site }"
start_nginx upstream
upstream=http://127.0.0.1:$uport/live/index.m3u8
wait_url "$upstream"

# instructions COUNT MODE: the relay's total instruction count; MODE 0 is
# the default rewrite, 1 signed, 2 lossless.
instructions() {
  local count=$1 signed=$2 port out url flags=()
  port=$(freeport)
  out=$bench_tmp/callgrind.$port
  [ "$signed" = 1 ] && flags=(-signKeyFile "$bench_tmp/sign.key")
  [ "$signed" = 2 ] && flags=(-playlist.lossless)
  valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$out" "$RELAY" -port "$port" -threads 1 \
    "${flags[@]}" >"$bench_tmp/valgrind-$port.log" 2>&1 &
  local pid=$!
  bench_pids+=("$pid")
  local base=http://127.0.0.1:$port/zelvo/proxy/
  for _ in $(seq 200); do curl -sf -o /dev/null "${base}ping" && break; sleep 0.1; done
  url=$base$upstream
  [ "$signed" = 1 ] && url=$("$RELAY" url -base "$base" -signKeyFile "$bench_tmp/sign.key" "$upstream")
  h2load --h1 -n "$count" -c 4 "$url" >"$bench_tmp/h2load-$port.log" 2>&1
  grep -q "succeeded, 0 failed" "$bench_tmp/h2load-$port.log" || {
    echo "requests failed: $(grep 'requests:' "$bench_tmp/h2load-$port.log")" >&2
    exit 1
  }
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && cp "$out" "$KEEP/callgrind.$count.signed$signed"
  awk '/^summary:/ {print $2}' "$out"
}

printf '%-28s %14s\n' "set-up" "Ir/request"
for signed in ${MODES:-0 1 2}; do
  a=$(instructions "$N" "$signed")
  b=$(instructions $((3 * N)) "$signed")
  name="changing, unsigned"
  [ "$signed" = 1 ] && name="changing, signed"
  [ "$signed" = 2 ] && name="changing, lossless"
  printf '%-28s %14d\n' "$name" $(((b - a) / (2 * N)))
done
