#!/usr/bin/env bash
# What observation costs, counted rather than timed: the relay runs under
# callgrind and serves a fixed number of requests (ping, and a 100 KiB
# segment relayed from nginx) with no flags, with -metrics.addr, and with
# -metrics.addr and -accessLog. Each set-up runs twice, with N and 6N
# requests, so start-up and shutdown cancel out; what is printed is the
# relay's user-space instructions per request. The figures do not move with
# what else the machine is doing, unlike req/s on a shared machine; they
# leave out the kernel's share (about 60 % of the relay's CPU time on ping).
#
# Environment: N (2000), RELAY.
source "$(dirname "$0")/../relay/common.sh"

N=${N:-2000}
need_pkgs nginx valgrind nghttp2-client curl
need_relay

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"
uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; }"
start_nginx upstream
wait_url "http://127.0.0.1:$uport/seg100k.ts"

# instructions PATH COUNT FLAGS...: the relay's total instruction count.
instructions() {
  local path=$1 count=$2
  shift 2
  local port out
  port=$(freeport)
  out=$bench_tmp/callgrind.$port
  valgrind --tool=callgrind --callgrind-out-file="$out" "$RELAY" -port "$port" "$@" \
    >"$bench_tmp/valgrind-$port.log" 2>&1 &
  local pid=$!
  bench_pids+=("$pid")
  local base=http://127.0.0.1:$port/zelvo/proxy
  for _ in $(seq 200); do curl -sf -o /dev/null "$base/ping" && break; sleep 0.1; done
  h2load --h1 -n "$count" -c 8 "$base/$path" >"$bench_tmp/h2load-$port.log" 2>&1
  grep -q "succeeded, 0 failed" "$bench_tmp/h2load-$port.log" || {
    echo "requests failed: $(grep 'requests:' "$bench_tmp/h2load-$port.log")" >&2
    exit 1
  }
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^summary:/ {print $2}' "$out"
}

printf '%-28s %14s\n' "set-up" "Ir/request"
for what in ping "http://127.0.0.1:$uport/seg100k.ts"; do
  name=ping
  [ "$what" = ping ] || name=100KiB
  for mode in plain metrics metrics+accessLog; do
    mport=$(freeport)
    flags=()
    case $mode in
      metrics) flags=(-metrics.addr "127.0.0.1:$mport") ;;
      metrics+accessLog) flags=(-metrics.addr "127.0.0.1:$mport" -accessLog) ;;
    esac
    a=$(instructions "$what" "$N" "${flags[@]}")
    b=$(instructions "$what" $((6 * N)) "${flags[@]}")
    printf '%-28s %14d\n' "$name $mode" $(((b - a) / (5 * N)))
  done
done
