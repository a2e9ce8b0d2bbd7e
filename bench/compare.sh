#!/usr/bin/env bash
# hls-relay against nginx on every path players use, in one run on loopback.
#
# Rows (each peer measured ROUNDS times, alternating, the median shown):
#  - 100 KiB and 4 MiB segments: nginx as a proxy_pass relay (keep-alive to
#    the origin) vs hls-relay, wrk -c64: req/s and p99;
#  - a 1,000-segment playlist: the nginx relay passes it unchanged, hls-relay
#    rewrites every URI; once a fixed playlist (many players of one stream),
#    once an origin whose playlist changes on every request (nginx SSI),
#    and that one again through a relay with -playlist.lossless (row
#    playlist-lossless);
#  - ping over HTTP/1.1: nginx `return 200` vs hls-relay's ping route (wrk -c64);
#  - ping over h2: nginx http2 `return 200` vs hls-relay over HTTPS
#    (h2load -c4 -m16).
# "ratio" is hls-relay / nginx for throughput rows; for playlists it is the
# cost (nginx relay req/s / hls-relay req/s, lower is better).
#
# "us/req" is the CPU time per request of the peer measured (the nginx relay's
# workers, or hls-relay), which moves less than req/s on a busy machine.
#
# On a machine with 8 cores or more every process gets its own cores: the
# server under test (the nginx relay with N workers, or hls-relay with N
# loops when its -h lists -threads) on cores 0..N-1, the nginx origin on
# cores 4-7 with 4 workers (on 8-11 cores: 4-5 with 2), wrk and h2load on
# cores 8-10 (6-8); each N of NS runs in turn (wrk -t3, h2load -c64 -m10
# -t3). The header prints the layout. On a smaller machine everything
# shares the cores, once, as the server starts by default (wrk -t2, h2load
# -c4 -m16 -t1), and the header says so.
#
# Environment: DURATION (5s per run), ROUNDS (3), CONNS (64), RELAY, RELAY_FLAGS,
# NS (the core counts; "1 2 4"), ROWS (the rows to run, by name, e.g.
# ROWS="playlist playlist-changing"; all by default), ORIGIN_NOPUSH (on), H2_LOG (1; 0: no per-request h2load log, no h2 p99).
source "$(dirname "$0")/relay/common.sh"

DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
SEGMENTS=1000

need_pkgs nginx wrk curl openssl nghttp2-client python3
need_relay
# The origin serves files as a stock nginx does (sendfile, tcp_nopush on);
# ORIGIN_NOPUSH=off sends each answer's last piece without waiting, which
# takes the origin's own 40 ms tail out of the p99 of the segment rows.
ORIGIN_NOPUSH=${ORIGIN_NOPUSH:-on}
NGINX_WORKERS_DEFAULT=$NGINX_WORKERS
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www/vod" "$www/live"
chmod 755 "$www" "$www/vod" "$www/live"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$www/seg4m.ts"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"
segment_playlist >"$www/vod/index.m3u8"
segment_playlist "$CHANGING_LINE" >"$www/live/index.m3u8"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" >/dev/null 2>&1

cores=$(nproc)
bench_layout
pinned_run=$PINNED_RUN
if [ -n "$pinned_run" ]; then h2_args=(-c64 -m10 -t3); else h2_args=(-c4 -m16 -t1); fi
# Loops per relay follow N when the binary has the flag.
relay_threads=""
if "$RELAY" -h 2>&1 | grep -q -- '^ *-threads'; then relay_threads=1; fi

# The origin: a fixed VOD playlist and one changing on every request (SSI puts
# the request id in a comment). SSI answers are small buffers: with
# tcp_nopush each one waits for the kernel's push timer, so that location
# turns it off and gathers the answer in large buffers instead.
uport=$(freeport)
NGINX_WORKERS=${origin_workers:-2} PIN=$origin_cpus
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; tcp_nopush $ORIGIN_NOPUSH;
    location /live/ { ssi on; ssi_types *; tcp_nopush off; output_buffers 2 128k; } }"
start_nginx upstream
up=http://127.0.0.1:$uport
wait_url "$up/seg100k.ts"
a=$(curl -s "$up/live/index.m3u8" | sed -n 2p) b=$(curl -s "$up/live/index.m3u8" | sed -n 2p)
[ "$a" != "$b" ] || { echo "!! the changing playlist did not change: $a" >&2; exit 1; }

# measure NAME URL PID: one wrk run; appends "rps p99ms us/req" to $bench_tmp/NAME.
measure() {
  local t0 t1
  t0=$(cpu_ticks "$3")
  wrk_run "$1" "$2" "$CONNS" "$DURATION" >/dev/null
  t1=$(cpu_ticks "$3")
  echo "$WRK_RPS $(to_ms "$WRK_P99") $(us_per_req "$t0" "$t1" "$WRK_RPS")" >>"$bench_tmp/$1"
}
# measure_h2 NAME URL PID: one h2load run; appends "rps p99ms us/req".
measure_h2() {
  local out=$bench_tmp/h2.out log=$bench_tmp/h2.log rps p99 t0 t1
  local logging=()
  rm -f "$log"
  # h2load's per-request log gives the p99, but writing it takes h2load's
  # threads near a million requests a second: H2_LOG=0 leaves it out (p99 0).
  [ "${H2_LOG:-1}" = 0 ] || logging=(--log-file="$log")
  t0=$(cpu_ticks "$3")
  $(pinned "$CLIENT_PIN") h2load "${h2_args[@]}" -D "${DURATION%s}" "${logging[@]}" "$2" >"$out" 2>&1 || true
  t1=$(cpu_ticks "$3")
  rps=$(sed -nE 's/^finished in .* ([0-9.]+) req\/s.*/\1/p' "$out")
  p99=0
  [ -s "$log" ] && p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  echo "${rps:-0} ${p99:-0} $(us_per_req "$t0" "$t1" "${rps:-0}")" >>"$bench_tmp/$1"
}
stat_of() { awk -v c="$2" '{print $c}' "$bench_tmp/$1" | median; }
# Stops servers this script started, by PID, and waits for them.
stop_pids() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

read -r -a relay_flags <<<"${RELAY_FLAGS--playlistMemo.revalidate -splice}"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $(uname -m); load average before: $(loadavg)"
if [ -n "$pinned_run" ]; then
  echo "# pinned: server on cores 0..N-1, origin (nginx, $origin_workers workers) on $origin_cpus, clients on $client_cpus;" \
    "hls-relay loops: $([ -n "$relay_threads" ] && echo "-threads N" || echo "one per online CPU (no -threads flag)")"
else
  echo "# $cores cores (< 8): nothing pinned, client, origin and servers share them; nginx $NGINX_WORKERS workers"
fi
echo "# HTTP/1.1 relay flags: ${relay_flags[*]:-(none)}; origin tcp_nopush $ORIGIN_NOPUSH"
echo "# each cell: median of $ROUNDS runs of $DURATION; wrk -t$WRK_THREADS -c$CONNS, h2load ${h2_args[*]}"

summary=$bench_tmp/summary
for n in "${ns[@]}"; do
  server_cpus="" extra=()
  if [ "$n" -gt 0 ]; then
    server_cpus=0-$((n - 1))
    NGINX_WORKERS=$n
    [ -n "$relay_threads" ] && extra=(-threads "$n")
  else
    NGINX_WORKERS=${NGINX_WORKERS_DEFAULT:-2}
  fi
  PIN=$server_cpus
  rm -f "$bench_tmp"/*.nginx "$bench_tmp"/*.hls
  nport=$(freeport)
  sport=$(freeport)
  hport=$(freeport)
  nginx_conf peer "server { listen 127.0.0.1:$nport;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }
  server { listen 127.0.0.1:$sport; location / { return 200 pong; } }
  server { listen 127.0.0.1:$hport ssl http2;
    ssl_certificate $bench_tmp/cert.pem; ssl_certificate_key $bench_tmp/key.pem;
    location / { return 200 pong; } }" \
    "upstream up { server 127.0.0.1:$uport; keepalive 64; }"
  start_nginx peer
  ngx_pid=$LAST_PID
  rport=$(freeport)
  start_relay "$rport" "${extra[@]}" -certFile "$bench_tmp/cert.pem" -keyFile "$bench_tmp/key.pem"
  relay_pid=$LAST_PID
  # wrk speaks plain HTTP/1.1: the HTTP/1.1 rows go to a second relay without
  # TLS, the h2 row to the TLS one above.
  # It runs as a relay in front of many players would: remembered playlists
  # are revalidated on their origin (-playlistMemo.revalidate) and segments
  # move socket to socket (-splice), both opt-in. RELAY_FLAGS replaces them
  # (RELAY_FLAGS= measures the defaults).
  pport=$(freeport)
  start_relay "$pport" "${extra[@]}" "${relay_flags[@]}"
  plain_pid=$LAST_PID
  # Lossless rewriting (-playlist.lossless): a third relay with the same
  # flags, measured on the changing playlist beside the default rewrite.
  lport=$(freeport)
  start_relay "$lport" "${extra[@]}" "${relay_flags[@]}" -playlist.lossless
  lossless_pid=$LAST_PID
  lrel=http://127.0.0.1:$lport/zelvo/proxy/$up

  ngx=http://127.0.0.1:$nport
  rel=https://127.0.0.1:$rport/zelvo/proxy/$up
  prel=http://127.0.0.1:$pport/zelvo/proxy/$up
  wait_url "$ngx/seg100k.ts"
  wait_url "https://127.0.0.1:$rport/zelvo/proxy/ping"
  wait_url "http://127.0.0.1:$pport/zelvo/proxy/ping"
  for f in seg100k.ts seg4m.ts; do
    check_body "$ngx/$f" "$www/$f"
    check_body "$rel/$f" "$www/$f"
  done
  rw=$(curl -sk "$rel/vod/index.m3u8" | grep -c '/zelvo/proxy/' || true)
  [ "$rw" -ge "$SEGMENTS" ] || { echo "!! the playlist was not rewritten ($rw relay URIs)" >&2; exit 1; }
  wait_url "http://127.0.0.1:$lport/zelvo/proxy/ping"
  lrw=$(curl -fsS "$lrel/live/index.m3u8" | grep -c "^http://127.0.0.1:$lport/zelvo/proxy/" || true)
  [ "$lrw" -ge "$SEGMENTS" ] || { echo "!! the lossless relay did not rewrite the playlist ($lrw relay URIs)" >&2; exit 1; }

  rows=(
    "seg100k|wrk|$ngx/seg100k.ts|$prel/seg100k.ts"
    "seg4m|wrk|$ngx/seg4m.ts|$prel/seg4m.ts"
    "playlist|wrk|$ngx/vod/index.m3u8|$prel/vod/index.m3u8"
    "playlist-changing|wrk|$ngx/live/index.m3u8|$prel/live/index.m3u8"
    "playlist-lossless|wrk-lossless|$ngx/live/index.m3u8|$lrel/live/index.m3u8"
    "ping-h1|wrk|http://127.0.0.1:$sport/|http://127.0.0.1:$pport/zelvo/proxy/ping"
    "ping-h2|h2|https://127.0.0.1:$hport/|https://127.0.0.1:$rport/zelvo/proxy/ping"
  )
  if [ -n "${ROWS:-}" ]; then
    chosen=()
    for row in "${rows[@]}"; do
      case " $ROWS " in *" ${row%%|*} "*) chosen+=("$row") ;; esac
    done
    [ ${#chosen[@]} -gt 0 ] || { echo "!! ROWS names no row: $ROWS" >&2; exit 1; }
    rows=("${chosen[@]}")
  fi
  for r in $(seq "$ROUNDS"); do
    for row in "${rows[@]}"; do
      IFS='|' read -r name tool a b <<<"$row"
      if [ "$tool" = wrk ]; then
        measure "$name.nginx" "$a" "$ngx_pid"
        measure "$name.hls" "$b" "$plain_pid"
      elif [ "$tool" = wrk-lossless ]; then
        measure "$name.nginx" "$a" "$ngx_pid"
        measure "$name.hls" "$b" "$lossless_pid"
      else
        measure_h2 "$name.nginx" "$a" "$ngx_pid"
        measure_h2 "$name.hls" "$b" "$relay_pid"
      fi
    done
    echo "# N=$n round $r done" >&2
  done
  alive "$relay_pid" hls-relay
  alive "$plain_pid" "hls-relay (plain)"
  alive "$lossless_pid" "hls-relay (lossless)"
  alive "$ngx_pid" nginx

  if [ "$n" -gt 0 ]; then
    echo
    echo "## N=$n: servers on cores $server_cpus (nginx $n workers; hls-relay ${extra[*]:-one loop per online CPU})"
  fi
  printf '\n| %-18s | %12s | %12s | %10s | %12s | %12s | %12s | %12s | %8s |\n' work "nginx req/s" "hls req/s" ratio \
    "nginx p99 ms" "hls p99 ms" "nginx us/req" "hls us/req" "cpu x"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' "--------------------" "--------------" "--------------" "------------" \
    "--------------" "--------------" "--------------" "--------------" "----------"
  for row in "${rows[@]}"; do
    IFS='|' read -r name _ _ _ <<<"$row"
    nr=$(stat_of "$name.nginx" 1) h=$(stat_of "$name.hls" 1)
    np=$(stat_of "$name.nginx" 2) hp=$(stat_of "$name.hls" 2)
    nu=$(stat_of "$name.nginx" 3) hu=$(stat_of "$name.hls" 3)
    case $name in
      playlist*) rt="cost $(ratio "$nr" "$h")x" ;;
      *) rt="$(ratio "$h" "$nr")x" ;;
    esac
    printf '| %-18s | %12s | %12s | %10s | %12s | %12s | %12s | %12s | %8s |\n' "$name" "$nr" "$h" "$rt" "$np" "$hp" \
      "$nu" "$hu" "$(ratio "$hu" "$nu")"
    echo "$name $n $rt" >>"$summary"
  done
  echo
  echo "hls-relay after the runs: VmRSS $(mib "$(rss_kib "$plain_pid")"), VmHWM $(mib "$(hwm_kib "$plain_pid")")"
  stop_pids "$ngx_pid" "$relay_pid" "$plain_pid" "$lossless_pid"
done

if [ ${#ns[@]} -gt 1 ]; then
  echo
  printf '| %-18s |' "ratio by N"
  for n in "${ns[@]}"; do printf ' %12s |' "N=$n"; done
  echo
  printf '|%s|' "--------------------"
  for n in "${ns[@]}"; do printf '%s|' "--------------"; done
  echo
  for name in $(awk '{print $1}' "$summary" | awk '!seen[$0]++'); do
    printf '| %-18s |' "$name"
    for n in "${ns[@]}"; do
      printf ' %12s |' "$(awk -v k="$name" -v n="$n" '$1 == k && $2 == n {$1 = ""; $2 = ""; sub(/^ +/, ""); print}' "$summary")"
    done
    echo
  done
fi
echo "load average after: $(loadavg)"
