# Shared helpers of the end-to-end tests (sourced, bash).
# Environment (set by CTest, with fallbacks for running a script by hand):
#   HLS_RELAY  the relay executable (HLS_RELAY_ARGS: extra flags for it)
#   E2E_WORK   run directory shared by the tests (streams, caches)
#   E2E_DIR    this folder

E2E_DIR="${E2E_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"
E2E_WORK="${E2E_WORK:-${TMPDIR:-/tmp}/hls-e2e}"
HLS_RELAY="${HLS_RELAY:-$E2E_DIR/../../build/hls-relay}"
mkdir -p "$E2E_WORK"

E2E_PIDS=()
E2E_TMP="$(mktemp -d "$E2E_WORK/run.XXXXXX")"

e2e_log() { echo "[$(date +%T)] $*" >&2; }
e2e_skip() { echo "SKIP: $*" >&2; exit 77; }
e2e_fail() { echo "FAIL: $*" >&2; exit 1; }
e2e_pass() { echo "PASS${1:+: $1}"; exit 0; }

_e2e_cleanup() {
  local rc=$?
  set +e
  local p
  for p in "${E2E_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${E2E_PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$p" 2>/dev/null
  done
  # A sanitizer report from the relay fails the test even when the clients
  # were content.
  if [ "$rc" = 0 ] && grep -q -E "AddressSanitizer|LeakSanitizer|runtime error:" "$E2E_TMP/relay.log" 2>/dev/null; then
    echo "FAIL: sanitizer report in the relay's output" >&2
    rc=1
  fi
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    # Show what the servers said, to make a failure readable from the CI log.
    local f
    for f in "$E2E_TMP"/*.log; do
      [ -f "$f" ] || continue
      echo "----- $(basename "$f") (last 40 lines)" >&2
      tail -n 40 "$f" >&2
    done
  fi
  rm -rf "$E2E_TMP"
  exit "$rc"
}
trap _e2e_cleanup EXIT
trap 'exit 143' TERM INT

# e2e_require TOOL... : installs the Debian package of each missing tool or skips.
e2e_require() {
  local t pkgs=()
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 && continue
    case "$t" in
      nginx) [ -x /usr/sbin/nginx ] && continue; pkgs+=(nginx) ;;
      chromium) pkgs+=(chromium) ;;
      npm) pkgs+=(npm) ;;
      *) pkgs+=("$t") ;;
    esac
  done
  [ ${#pkgs[@]} -eq 0 ] && return 0
  local rc=0
  bash "$E2E_DIR/setup.sh" "${pkgs[@]}" || rc=$?
  [ $rc -eq 77 ] && exit 77
  [ $rc -eq 0 ] || e2e_fail "setup.sh ${pkgs[*]} exited $rc"
}

command -v python3 >/dev/null 2>&1 || bash "$E2E_DIR/setup.sh" python3 || exit 77

e2e_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# e2e_wait_port PORT [SECONDS] [PID]: polls until 127.0.0.1:PORT accepts.
e2e_wait_port() {
  local port=$1 secs=${2:-30} pid=${3:-} i
  for ((i = 0; i < secs * 10; i++)); do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# e2e_start_page FILE...: serves the player page (browser/index.html and the
# given files) from another loopback origin; the page posts its results into
# $E2E_TMP/results. Sets PAGE_PORT and PAGE_PID.
e2e_start_page() {
  local page="$E2E_TMP/page" try
  mkdir -p "$page" "$E2E_TMP/results"
  cp "$E2E_DIR/browser/index.html" "$@" "$page/"
  for try in 1 2 3; do
    PAGE_PORT=$(e2e_free_port)
    python3 "$E2E_DIR/page_server.py" "$PAGE_PORT" "$page" "$E2E_TMP/results" 2>>"$E2E_TMP/page.log" &
    PAGE_PID=$!
    E2E_PIDS+=("$PAGE_PID")
    e2e_wait_port "$PAGE_PORT" 20 "$PAGE_PID" && return 0
  done
  e2e_fail "the page server did not start"
}

# e2e_start_chromium [FLAGS...]: a headless Chromium on about:blank that a
# driver attaches to through the profile $E2E_TMP/profile. No throttling of
# timers or renderers: the page under test matters whatever the window
# manager would think of it. Sets CHROME_PID.
e2e_start_chromium() {
  local chrome
  chrome=$(command -v chromium || echo /usr/bin/chromium)
  "$chrome" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-background-timer-throttling --disable-renderer-backgrounding \
    --disable-backgrounding-occluded-windows --disable-dev-shm-usage --mute-audio \
    --autoplay-policy=no-user-gesture-required --user-data-dir="$E2E_TMP/profile" \
    --remote-debugging-port=0 "$@" about:blank >"$E2E_TMP/chromium.log" 2>&1 &
  CHROME_PID=$!
  E2E_PIDS+=("$CHROME_PID")
}

# e2e_start_relay [FLAGS...]: starts the relay on a free port.
# Sets RELAY_PORT, RELAY_PID and RELAY (its base URL with the route prefix).
e2e_start_relay() {
  [ -x "$HLS_RELAY" ] || e2e_fail "relay executable not found: $HLS_RELAY"
  local try scheme=http
  case " $* " in *" -certFile "*) scheme=https ;; esac
  for try in 1 2 3; do
    RELAY_PORT=$(e2e_free_port)
    # shellcheck disable=SC2086 # HLS_RELAY_ARGS: extra flags, split at blanks
    "$HLS_RELAY" -port "$RELAY_PORT" ${HLS_RELAY_ARGS:-} "$@" >>"$E2E_TMP/relay.log" 2>&1 &
    RELAY_PID=$!
    E2E_PIDS+=("$RELAY_PID")
    # Still alive a moment after the port answered: the port is ours, not
    # another process's that took it in between.
    if e2e_wait_port "$RELAY_PORT" 30 "$RELAY_PID" && sleep 0.2 && kill -0 "$RELAY_PID" 2>/dev/null; then
      RELAY="$scheme://127.0.0.1:$RELAY_PORT/zelvo/proxy"
      return 0
    fi
    kill "$RELAY_PID" 2>/dev/null
  done
  e2e_fail "relay did not start"
}

# e2e_nginx_user: the "user" line of a test nginx. A master started as root
# hands its workers to "nobody", who cannot read a clone under a private
# folder such as /root; the workers then run as the invoking user instead.
e2e_nginx_user() {
  [ "$(id -u)" -eq 0 ] && echo "user $(id -un) $(id -gn);"
  return 0
}

# e2e_start_nginx ROOT [plain|gzip]: a private nginx serving ROOT on a free
# port (daemon off, own prefix). Sets NGINX_PORT, NGINX_PID and UPSTREAM.
# /redirect/<path> answers 302 to /<path>; /play/ serves its files as
# playlists whatever their names. Otherwise stock: "Range: bytes=0-", which
# ffmpeg sends every time, gets 206 with the whole file. The gzip flavour
# compresses playlists on the fly (gzip on) and serves the pre-compressed
# copies of /gz/<path> whatever the client accepts (gzip_static always).
e2e_start_nginx() {
  e2e_require nginx
  local root=$1 mode=${2:-plain} try dir="$E2E_TMP/nginx-$RANDOM"
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$dir/logs" "$dir/tmp"
  local mime=/etc/nginx/mime.types
  local gz=""
  if [ "$mode" = gzip ]; then
    gz="gzip on; gzip_min_length 1; gzip_proxied any; gzip_http_version 1.0;
        gzip_types application/vnd.apple.mpegurl application/x-mpegurl text/plain;"
  fi
  for try in 1 2 3; do
    NGINX_PORT=$(e2e_free_port)
    cat >"$dir/nginx.conf" <<CONF
$(e2e_nginx_user)
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
worker_rlimit_nofile ${E2E_NGINX_CONNECTIONS:-1024};
events { worker_connections ${E2E_NGINX_CONNECTIONS:-1024}; }
http {
  include $mime;
  default_type application/octet-stream;
  log_format e2e '\$request \$status xff=\$http_x_forwarded_for ae=\$http_accept_encoding ce=\$sent_http_content_encoding';
  access_log $dir/logs/access.log e2e;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  keepalive_requests 100000;
  $gz
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    location ^~ /redirect/ { rewrite ^/redirect/(.*)\$ /\$1 redirect; }
    location ^~ /gz/ { alias $root/; gzip_static always; }
    # Files without extension here are playlists (known by type only).
    location ^~ /play/ { default_type application/vnd.apple.mpegurl; }
  }
}
CONF
    "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >>"$E2E_TMP/nginx.log" 2>&1 &
    NGINX_PID=$!
    E2E_PIDS+=("$NGINX_PID")
    if e2e_wait_port "$NGINX_PORT" 20 "$NGINX_PID" && sleep 0.2 && kill -0 "$NGINX_PID" 2>/dev/null; then
      UPSTREAM="http://127.0.0.1:$NGINX_PORT"
      NGINX_LOG="$dir/logs/access.log"
      return 0
    fi
    kill "$NGINX_PID" 2>/dev/null
    cat "$dir/logs/error.log" >>"$E2E_TMP/nginx.log" 2>/dev/null
  done
  e2e_fail "nginx did not start"
}

# e2e_relay_url UPSTREAM_URL: the relay URL with the upstream URL escaped as
# one path component, as the relay itself writes them into playlists. A
# player reading it resolves relative URIs against it to nowhere, so it plays
# only when the relay rewrote the playlist.
e2e_relay_url() {
  python3 -c 'import sys, urllib.parse as u; print(sys.argv[1] + "/" + u.quote_plus(sys.argv[2], safe="-_.~"))' "$RELAY" "$1"
}

# The fixture's streams; skips when the fixture could not make them.
e2e_streams() {
  STREAMS="$E2E_WORK/streams"
  [ -f "$STREAMS/master/master.m3u8" ] || e2e_skip "no test streams (fixture e2e_streams skipped or failed)"
}
