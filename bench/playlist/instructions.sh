#!/usr/bin/env bash
# The rewrite of a changing 1,000-segment playlist, counted rather than
# timed: the relay (one loop) runs under callgrind and serves N and 3N
# requests for a playlist whose origin (nginx SSI) puts the request id in a
# comment line, so every request is rewritten in full; what is printed is
# the relay's user-space instructions per request, unsigned and with
# -signKeyFile (every segment URL signed). The figures do not move with
# what else the machine is doing; they leave out the kernel's share.
#
# Environment: N (100), SEGMENTS (1000), RELAY; KEEP, a folder that keeps
# the 3N runs' callgrind files for callgrind_annotate.
source "$(dirname "$0")/../relay/common.sh"

N=${N:-100}
SEGMENTS=${SEGMENTS:-1000}
need_pkgs nginx valgrind nghttp2-client curl
need_relay

www=$bench_tmp/www
mkdir -p "$www/live"
chmod 755 "$www" "$www/live"
{
  printf '#EXTM3U\n#EXT-X-COMMENT:<!--# echo var="request_id" -->\n'
  printf '#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n'
  for i in $(seq 0 $((SEGMENTS - 1))); do
    printf '#EXTINF:6.006000,\nmedia/720p/segment_%05d.ts?sig=%032x\n' "$i" $((i * 2654435761 % 4294967296))
  done
  printf '#EXT-X-ENDLIST\n'
} >"$www/live/index.m3u8"
head -c 32 /dev/urandom | base64 >"$bench_tmp/sign.key"
uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www;
    location /live/ { ssi on; ssi_types *; tcp_nopush off; output_buffers 2 128k; } }"
start_nginx upstream
upstream=http://127.0.0.1:$uport/live/index.m3u8
wait_url "$upstream"

# instructions COUNT SIGNED: the relay's total instruction count.
instructions() {
  local count=$1 signed=$2 port out url flags=()
  port=$(freeport)
  out=$bench_tmp/callgrind.$port
  [ "$signed" = 1 ] && flags=(-signKeyFile "$bench_tmp/sign.key")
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
for signed in 0 1; do
  a=$(instructions "$N" "$signed")
  b=$(instructions $((3 * N)) "$signed")
  name="changing, unsigned"
  [ "$signed" = 1 ] && name="changing, signed"
  printf '%-28s %14d\n' "$name" $(((b - a) / (2 * N)))
done
