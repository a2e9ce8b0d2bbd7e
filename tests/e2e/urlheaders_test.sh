#!/usr/bin/env bash
# Streams whose origin answers only requests with the right Referer and
# User-Agent (header_origin.py), played through relay URLs that carry those
# fields (urlheaders_test.py does the checking).
#   urlheaders_test.sh browser  hls.js in Chromium plays an AES-128 stream from
#                               a page that cannot set the fields: through a
#                               relay with -upstream.urlHeaders, then through
#                               one with a signing key; altered field sets
#                               are refused
#   urlheaders_test.sh iptv     an IPTV channel list with the three header
#                               conventions; each channel read by ffmpeg through
#                               the relay gives the frames of a direct read with
#                               the right headers
#   urlheaders_test.sh docs     the url command and the shell and Python
#                               examples of docs/signing.md make URLs that open
#                               the stream
set -euo pipefail
. "$(dirname "$0")/lib.sh"

what=${1:?browser|iptv|docs}
e2e_require curl openssl
e2e_streams

REFERER="https://www.example.com/watch/42"
AGENT="ExamplePlayer/3.1 (guarded stream)"

# start_origin RULES_JSON: the guarded origin over a directory that links the
# fixture's streams (and holds files this test writes). Sets ORIGIN, ORIGIN_LOG
# and ORIGIN_ROOT.
start_origin() {
  ORIGIN_ROOT="$E2E_TMP/origin"
  mkdir -p "$ORIGIN_ROOT"
  local d
  for d in master fmp4 aes; do ln -sfn "$STREAMS/$d" "$ORIGIN_ROOT/$d"; done
  printf '%s' "$1" >"$E2E_TMP/rules.json"
  ORIGIN_LOG="$E2E_TMP/origin-requests.txt"
  local try port pid
  for try in 1 2 3; do
    port=$(e2e_free_port)
    python3 "$E2E_DIR/header_origin.py" "$port" "$ORIGIN_ROOT" "$E2E_TMP/rules.json" "$ORIGIN_LOG" \
      2>>"$E2E_TMP/origin.log" &
    pid=$!
    E2E_PIDS+=("$pid")
    if e2e_wait_port "$port" 20 "$pid"; then
      ORIGIN="http://127.0.0.1:$port"
      return 0
    fi
  done
  e2e_fail "the guarded origin did not start"
}

key="$E2E_TMP/relay.key"
openssl rand -hex 32 >"$key"

case "$what" in
  browser)
    e2e_require chromium
    js="${E2E_CACHE:-$E2E_WORK/cache}/hlsjs/node_modules/hls.js/dist/hls.min.js"
    [ -f "$js" ] || e2e_skip "hls.js not available (its npm fixture skipped)"
    start_origin "[[\"/aes/\", {\"Referer\": \"$REFERER\", \"User-Agent\": \"$AGENT\"}]]"
    e2e_start_relay -upstream.urlHeaders Referer,User-Agent
    plain=$RELAY
    e2e_start_relay -signKeyFile "$key"
    signed=$RELAY
    e2e_start_page "$js"
    e2e_start_chromium
    python3 "$E2E_DIR/urlheaders_test.py" browser "$HLS_RELAY" "$ORIGIN" "$ORIGIN_LOG" "$REFERER" "$AGENT" \
      "$key" "$plain" "$signed" "http://127.0.0.1:$PAGE_PORT" "$E2E_TMP/results" "$E2E_TMP/profile" ||
      e2e_fail "hls.js through relay URLs carrying header fields"
    e2e_pass "hls.js played the guarded stream through both relays; altered fields refused"
    ;;
  iptv)
    e2e_require ffmpeg
    # Each channel wants fields of its own; the list itself is open.
    start_origin '[["/master/", {"Referer": "http://vlc.example/page", "User-Agent": "VLC-Channel/1.0 (X11)"}],
                   ["/fmp4/", {"Referer": "http://kodi.example/", "User-Agent": "Kodi Channel/2.0"}],
                   ["/aes/", {"Referer": "http://pipe.example/p?x=1", "User-Agent": "Pipe Channel/3.0"}]]'
    e2e_start_relay -upstream.urlHeaders Referer,User-Agent
    python3 "$E2E_DIR/urlheaders_test.py" iptv "$HLS_RELAY" "$ORIGIN" "$ORIGIN_LOG" "$ORIGIN_ROOT" "$RELAY" \
      "$E2E_TMP" || e2e_fail "IPTV channels through the relay"
    e2e_pass "every channel of the list played through the relay, frames equal to direct reads"
    ;;
  docs)
    command -v jq >/dev/null 2>&1 || e2e_require jq
    start_origin "[[\"/master/\", {\"Referer\": \"https://www.example.com/\", \"User-Agent\": \"Mozilla/5.0\"}]]"
    e2e_start_relay -upstream.urlHeaders Referer,User-Agent
    plain=$RELAY
    e2e_start_relay -signKeyFile "$key"
    signed=$RELAY
    python3 "$E2E_DIR/urlheaders_test.py" docs "$HLS_RELAY" "$ORIGIN" "$ORIGIN_LOG" "$key" "$plain" "$signed" ||
      e2e_fail "the ways of making relay URLs with header fields"
    e2e_pass "url command, shell and Python examples open the guarded stream"
    ;;
  *) e2e_fail "unknown case $what" ;;
esac
