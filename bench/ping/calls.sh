#!/usr/bin/env bash
# What one ping over HTTP/1.1 costs hls-relay on one loop, counted rather
# than timed, for a few numbers of kept-alive connections (more than the
# connections a loop lets wait within their coroutine, too):
#
#  - system calls per request (perf stat on the syscalls: tracepoints
#    while wrk runs; needs perf and the right to read tracepoints);
#  - user-space instructions per request (callgrind; h2load --h1 serves
#    N and 6N requests, so start-up and shutdown cancel out).
#
# Environment: CONNS_LIST ("64 400"), N (2000), DURATION (4s), RELAY,
# PIN (the relay's CPU, "1" by default), CLIENT_PIN ("2-3").
source "$(dirname "$0")/../relay/common.sh"

CONNS_LIST=${CONNS_LIST:-64 400}
N=${N:-2000}
DURATION=${DURATION:-4s}
PIN=${PIN:-1}
CLIENT_PIN=${CLIENT_PIN:-2-3}

need_pkgs wrk curl valgrind nghttp2-client linux-perf
need_relay
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

calls=syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_writev
calls=$calls,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_read,syscalls:sys_enter_write

# syscalls CONNS: prints the calls per request.
syscalls() {
  local conns=$1 port pid
  port=$(freeport)
  start_relay "$port" -threads 1
  pid=$LAST_PID
  wait_url "http://127.0.0.1:$port/zelvo/proxy/ping"
  $(pinned "$CLIENT_PIN") wrk -t2 -c"$conns" -d"$DURATION" "http://127.0.0.1:$port/zelvo/proxy/ping" \
    >"$bench_tmp/wrk-$port.txt" &
  local wrk=$!
  sleep 1
  perf stat -x, -e "$calls" -p "$pid" -- sleep 2 2>"$bench_tmp/perf-$port.txt"
  wait "$wrk"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Requests during the 2 s counted: wrk's rate over its whole run.
  local rps
  rps=$(awk '/Requests\/sec/ {print $2}' "$bench_tmp/wrk-$port.txt")
  awk -F, -v r="$rps" '$1 + 0 > 0 {n = $3; sub("syscalls:sys_enter_", "", n); printf "%s %.2f  ", n, $1 / (r * 2)}
    END {print ""}' "$bench_tmp/perf-$port.txt"
}

# instructions COUNT CONNS: the relay's total instruction count.
instructions() {
  local count=$1 conns=$2 port out pid
  port=$(freeport)
  out=$bench_tmp/callgrind.$port
  $(pinned "$PIN") valgrind --tool=callgrind --callgrind-out-file="$out" "$RELAY" -port "$port" -threads 1 \
    >"$bench_tmp/valgrind-$port.log" 2>&1 &
  pid=$!
  bench_pids+=("$pid")
  for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/zelvo/proxy/ping" && break; sleep 0.1; done
  $(pinned "$CLIENT_PIN") h2load --h1 -n "$count" -c "$conns" "http://127.0.0.1:$port/zelvo/proxy/ping" \
    >"$bench_tmp/h2load-$port.log" 2>&1
  grep -q "succeeded, 0 failed" "$bench_tmp/h2load-$port.log" || {
    echo "requests failed: $(grep 'requests:' "$bench_tmp/h2load-$port.log")" >&2
    exit 1
  }
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^summary:/ {print $2}' "$out"
}

echo "# one loop on CPU $PIN, clients on $CLIENT_PIN; load average $(loadavg)"
for conns in $CONNS_LIST; do
  echo "## $conns connections"
  echo "system calls per request: $(syscalls "$conns")"
  a=$(instructions "$N" "$conns")
  b=$(instructions $((6 * N)) "$conns")
  echo "instructions per request: $(((b - a) / (5 * N)))"
done
