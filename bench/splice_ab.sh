#!/usr/bin/env bash
# hls-relay with and without -splice, side by side in one run: both relays
# run at once on the same cores and are measured in turn (A, B, A, B, ...),
# so that what the rest of the machine does falls on both alike. Rows: 100
# KiB and 4 MiB segments from an nginx origin, wrk -c64; req/s, p99 and CPU
# microseconds per request of each relay, medians of ROUNDS runs.
#
# Core layout as in compare.sh on 8 cores or more: the relays on cores
# 0..N-1 with -threads N, the origin (4 workers) on 4-7, wrk on 8-10 (on
# 8-11 cores: 2 workers on 4-5, wrk on 6-8); on a
# smaller machine nothing is pinned and N is the relay's default.
#
# Environment: DURATION (4s), ROUNDS (3), CONNS (64), NS ("1 2 4"), RELAY,
# RELAY_FLAGS (flags of both relays beside -splice; none by default),
# ORIGIN_NOPUSH (on).
source "$(dirname "$0")/relay/common.sh"

DURATION=${DURATION:-4s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}

need_pkgs nginx wrk curl
need_relay
# The origin serves files as a stock nginx does (sendfile, tcp_nopush on);
# ORIGIN_NOPUSH=off sends each answer's last piece without waiting, which
# takes the origin's own 40 ms tail out of the p99 of the segment rows.
ORIGIN_NOPUSH=${ORIGIN_NOPUSH:-on}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$www/seg4m.ts"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"

bench_layout
read -r -a relay_flags <<<"${RELAY_FLAGS:-}"

uport=$(freeport)
NGINX_WORKERS=${origin_workers:-2} PIN=$origin_cpus
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; tcp_nopush $ORIGIN_NOPUSH; }"
start_nginx upstream
up=http://127.0.0.1:$uport
wait_url "$up/seg100k.ts"

# measure FILE URL PID: one wrk run; appends "rps p99ms us/req" to FILE.
measure() {
  local t0 t1
  t0=$(cpu_ticks "$3")
  wrk_run ab "$2" "$CONNS" "$DURATION" >/dev/null
  t1=$(cpu_ticks "$3")
  echo "$WRK_RPS $(to_ms "$WRK_P99") $(us_per_req "$t0" "$t1" "$WRK_RPS")" >>"$1"
}
stat_of() { awk -v c="$2" '{print $c}' "$1" | median; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -m); load average before: $(loadavg)"
echo "# relays on cores 0..N-1 (-threads N), origin (${origin_workers:-2} workers) on ${origin_cpus:-any}, wrk -t$WRK_THREADS -c$CONNS on ${client_cpus:-any};" \
  "flags beside -splice: ${relay_flags[*]:-(none)}; origin tcp_nopush $ORIGIN_NOPUSH; medians of $ROUNDS runs of $DURATION"
printf '\n| %-4s | %-8s | %12s | %12s | %8s | %10s | %10s | %10s | %10s | %8s |\n' N row "plain req/s" "splice req/s" \
  "req/s x" "plain p99" "splice p99" "plain us" "splice us" "cpu x"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------ ---------- -------------- -------------- ---------- \
  ------------ ------------ ------------ ------------ ----------
for n in "${ns[@]}"; do
  extra=()
  PIN=""
  if [ "$n" -gt 0 ]; then
    PIN=0-$((n - 1))
    extra=(-threads "$n")
  fi
  aport=$(freeport)
  start_relay "$aport" "${extra[@]}" "${relay_flags[@]}"
  apid=$LAST_PID
  bport=$(freeport)
  start_relay "$bport" "${extra[@]}" "${relay_flags[@]}" -splice
  bpid=$LAST_PID
  for p in "$aport" "$bport"; do
    wait_url "http://127.0.0.1:$p/zelvo/proxy/ping"
    for f in seg100k.ts seg4m.ts; do check_body "http://127.0.0.1:$p/zelvo/proxy/$up/$f" "$www/$f"; done
  done
  rm -f "$bench_tmp"/ab.*
  for _ in $(seq "$ROUNDS"); do
    for f in seg100k seg4m; do
      measure "$bench_tmp/ab.$f.plain" "http://127.0.0.1:$aport/zelvo/proxy/$up/$f.ts" "$apid"
      measure "$bench_tmp/ab.$f.splice" "http://127.0.0.1:$bport/zelvo/proxy/$up/$f.ts" "$bpid"
    done
  done
  alive "$apid" "hls-relay"
  alive "$bpid" "hls-relay -splice"
  for f in seg100k seg4m; do
    a=$bench_tmp/ab.$f.plain b=$bench_tmp/ab.$f.splice
    printf '| %-4s | %-8s | %12s | %12s | %8s | %10s | %10s | %10s | %10s | %8s |\n' "$n" "$f" \
      "$(stat_of "$a" 1)" "$(stat_of "$b" 1)" "$(ratio "$(stat_of "$b" 1)" "$(stat_of "$a" 1)")" \
      "$(stat_of "$a" 2)" "$(stat_of "$b" 2)" "$(stat_of "$a" 3)" "$(stat_of "$b" 3)" \
      "$(ratio "$(stat_of "$b" 3)" "$(stat_of "$a" 3)")"
  done
  kill "$apid" "$bpid" 2>/dev/null || true
  wait "$apid" "$bpid" 2>/dev/null || true
done
echo
echo "load average after: $(loadavg)"
