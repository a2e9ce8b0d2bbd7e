#!/usr/bin/env bash
# What observation costs, counted rather than timed: the relay runs under
# callgrind and serves a fixed number of requests (ping over HTTP/1.1, ping
# over h2 on TLS with 10 streams per connection, and a 100 KiB segment
# relayed from nginx) with no flags, with -metrics.addr, and with
# -metrics.addr and -accessLog. Each set-up runs twice, with N and 6N
# requests on the same 8 connections, so start-up, shutdown and the TLS
# handshakes cancel out; what is printed is the relay's user-space
# instructions per request. The figures do not move with what else the
# machine is doing, unlike req/s on a shared machine; they leave out the
# kernel's share (about 80 % of the relay's CPU time on ping over HTTP/1.1,
# about 20 % over h2).
#
# Environment: N (2000), RELAY, ROWS (the rows by name: "ping ping-h2
# 100KiB", all by default).
source "$(dirname "$0")/../relay/common.sh"

N=${N:-2000}
ROWS=${ROWS:-ping ping-h2 100KiB}
need_pkgs nginx valgrind nghttp2-client curl openssl
need_relay
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$bench_tmp/key.pem" -out "$bench_tmp/cert.pem" >/dev/null 2>&1

www=$bench_tmp/www
mkdir -p "$www"
chmod 755 "$www"
head -c $((100 * 1024)) /dev/urandom >"$www/seg100k.ts"
uport=$(freeport)
nginx_conf upstream "server { listen 127.0.0.1:$uport; root $www; }"
start_nginx upstream
wait_url "http://127.0.0.1:$uport/seg100k.ts"

# instructions PROTO PATH COUNT FLAGS...: the relay's total instruction
# count; PROTO h1 (plain HTTP/1.1) or h2 (TLS, 10 streams per connection).
instructions() {
  local proto=$1 path=$2 count=$3
  shift 3
  local port out scheme=http tls=() client=(--h1)
  if [ "$proto" = h2 ]; then
    scheme=https tls=(-certFile "$bench_tmp/cert.pem" -keyFile "$bench_tmp/key.pem") client=(-m 10)
  fi
  port=$(freeport)
  out=$bench_tmp/callgrind.$port
  valgrind --tool=callgrind --callgrind-out-file="$out" "$RELAY" -port "$port" -threads 1 "${tls[@]}" "$@" \
    >"$bench_tmp/valgrind-$port.log" 2>&1 &
  local pid=$!
  bench_pids+=("$pid")
  local base=$scheme://127.0.0.1:$port/zelvo/proxy
  for _ in $(seq 200); do curl -skf -o /dev/null "$base/ping" && break; sleep 0.1; done
  h2load "${client[@]}" -n "$count" -c 8 "$base/$path" >"$bench_tmp/h2load-$port.log" 2>&1
  grep -q "succeeded, 0 failed" "$bench_tmp/h2load-$port.log" || {
    echo "requests failed: $(grep 'requests:' "$bench_tmp/h2load-$port.log")" >&2
    exit 1
  }
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  awk '/^summary:/ {print $2}' "$out"
}

printf '%-28s %14s\n' "set-up" "Ir/request"
for name in $ROWS; do
  proto=h1 what=ping
  case $name in
    ping) ;;
    ping-h2) proto=h2 ;;
    100KiB) what=http://127.0.0.1:$uport/seg100k.ts ;;
    *) echo "!! no row $name" >&2; exit 1 ;;
  esac
  for mode in plain metrics metrics+accessLog; do
    mport=$(freeport)
    flags=()
    case $mode in
      metrics) flags=(-metrics.addr "127.0.0.1:$mport") ;;
      metrics+accessLog) flags=(-metrics.addr "127.0.0.1:$mport" -accessLog) ;;
    esac
    a=$(instructions "$proto" "$what" "$N" "${flags[@]}")
    b=$(instructions "$proto" "$what" $((6 * N)) "${flags[@]}")
    printf '%-28s %14d\n' "$name $mode" $(((b - a) / (5 * N)))
  done
done
