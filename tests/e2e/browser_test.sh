#!/usr/bin/env bash
# A real browser player: headless Chromium with hls.js, on a page of its own
# loopback origin, plays the master playlist through the relay (CORS with
# preflights), with a subtitle rendition whose segment is an SRT file, and
# loads the SRT file itself, converted to WebVTT, as a <track>.
#   browser_test.sh http1   plain HTTP/1.1 relay; the playlist behind a 302
#   browser_test.sh h2      HTTPS relay, HTTP/2 negotiated by ALPN
# Passes when the video has played past 3 s with no fatal hls.js error and
# the track holds the expected cue.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

mode=${1:?http1|h2}
e2e_require chromium openssl curl
e2e_streams
js="${E2E_CACHE:-$E2E_WORK/cache}/hlsjs/node_modules/hls.js/dist/hls.min.js"
[ -f "$js" ] || e2e_skip "hls.js not available (fixture e2e_hlsjs skipped)"
chrome=$(command -v chromium || echo /usr/bin/chromium)

e2e_start_nginx "$STREAMS"
case "$mode" in
  http1)
    e2e_start_relay
    [ "$(curl -s -o /dev/null -w '%{http_version}' "$RELAY/ping")" = 1.1 ] || e2e_fail "relay does not speak HTTP/1.1"
    master="$UPSTREAM/redirect/master/master_subs.m3u8"
    want_proto="http/1.1"
    ;;
  h2)
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$E2E_TMP/key.pem" -out "$E2E_TMP/cert.pem" \
      >/dev/null 2>&1 || e2e_fail "openssl could not make a certificate"
    e2e_start_relay -certFile "$E2E_TMP/cert.pem" -keyFile "$E2E_TMP/key.pem"
    v=$(curl -sk --http2 -o /dev/null -w '%{http_version}' "$RELAY/ping")
    [ "$v" = 2 ] || e2e_fail "relay did not negotiate HTTP/2 (curl saw $v)"
    master="$UPSTREAM/master/master_subs.m3u8"
    want_proto="h2"
    ;;
  *) e2e_fail "unknown mode $mode" ;;
esac

page="$E2E_TMP/page"
mkdir -p "$page"
cp "$E2E_DIR/browser/index.html" "$js" "$page/"
result="$E2E_TMP/result.json"
for try in 1 2 3; do
  PAGE_PORT=$(e2e_free_port)
  python3 "$E2E_DIR/page_server.py" "$PAGE_PORT" "$page" "$result" 2>>"$E2E_TMP/page.log" &
  PAGE_PID=$!
  E2E_PIDS+=("$PAGE_PID")
  e2e_wait_port "$PAGE_PORT" 20 "$PAGE_PID" && break
done
urlq() { python3 -c 'import sys, urllib.parse as u; print(u.quote(sys.argv[1], safe=""))' "$1"; }
src=$(e2e_relay_url "$master")
sub=$(e2e_relay_url "$UPSTREAM/subs/subs.srt")
url="http://127.0.0.1:$PAGE_PORT/index.html?src=$(urlq "$src")&sub=$(urlq "$sub")&want=3&rendition=English"

flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --disable-dev-shm-usage --mute-audio --autoplay-policy=no-user-gesture-required
  --user-data-dir="$E2E_TMP/profile" --remote-debugging-port=0)
[ "$mode" = h2 ] && flags+=(--ignore-certificate-errors)
e2e_log "chromium: $url"
"$chrome" "${flags[@]}" about:blank >"$E2E_TMP/chromium.log" 2>&1 &
CHROME_PID=$!
E2E_PIDS+=("$CHROME_PID")
# 90 s: a loaded machine starts Chromium slowly.
python3 "$E2E_DIR/cdp_driver.py" "$E2E_TMP/profile" "$url" "$result" 90 "$E2E_TMP/network.json" ||
  { rc=$?; [ -f "$result.log" ] && sed 's/^/page: /' "$result.log" >&2
    [ $rc = 2 ] && e2e_fail "no report from the page within 90 s"; e2e_fail "could not drive chromium"; }
[ -f "$result.log" ] && sed 's/^/page: /' "$result.log" >&2
python3 - "$result" "$want_proto" "$E2E_TMP/network.json" "$RELAY_PORT" <<'PY' || e2e_fail "player check failed"
import json, sys
r = json.load(open(sys.argv[1]))
want_proto = sys.argv[2]
net = json.load(open(sys.argv[3]))
relay_origin = "127.0.0.1:%s/" % sys.argv[4]
print(json.dumps({k: r[k] for k in r if k != "protocols"})[:3000], file=sys.stderr)
problems = []
if not r.get("ok"):
    problems.append("player: " + str(r.get("why")))
if r.get("currentTime", 0) <= 3:
    problems.append("currentTime %s" % r.get("currentTime"))
fatal = [e for e in r.get("errors", []) if e.get("fatal")]
if fatal:
    problems.append("fatal hls.js errors: %s" % fatal)
relayed = [x for x in net["responses"] if relay_origin in x["url"]]
protos = sorted(set(x["protocol"] for x in relayed))
if protos != [want_proto]:
    problems.append("relay responses travelled on %s, want %s" % (protos, want_proto))
bad = [x for x in relayed if x["status"] not in (200, 204, 206, 302)]
if bad:
    problems.append("relay answered %s" % bad[:5])
# Aborts are the player's own doing (it cancels loads it no longer needs).
failed = [x for x in net["failures"] if x["error"] != "net::ERR_ABORTED" or x["blocked"] or x["cors"]]
if failed:
    problems.append("failed loads: %s" % failed[:5])
kinds = {}
for x in relayed:
    k = "%s %d" % (x["method"] or x["type"], x["status"])
    kinds[k] = kinds.get(k, 0) + 1
print("relay responses: %s" % kinds, file=sys.stderr)
tracks = [t for t in r.get("tracks", []) if t.get("label") == "relay-srt"]
cues = tracks[0]["cues"] if tracks else []
texts = [c["text"] for c in cues]
if texts[:1] != ["Hello from the relay"] or abs(cues[0]["start"] - 0.5) > 0.01:
    problems.append("subtitle cues %s" % cues)
elif len(texts) != 2 or texts[1] != "Second <i>cue</i> line":
    problems.append("second cue %s" % texts[1:])
# The SRT segment of the subtitle rendition arrived as WebVTT cues.
rend = [t for t in r.get("tracks", []) if t.get("label") == "English"]
rtexts = [c["text"] for c in rend[0]["cues"]] if rend else []
if "Hello from the relay" not in rtexts:
    problems.append("subtitle rendition cues %s" % rtexts)
# Custom request headers make the player's requests preflighted.
if kinds.get("OPTIONS 204", 0) == 0:
    problems.append("no preflight answered by the relay")
if want_proto == "http/1.1" and kinds.get("GET 302", 0) == 0:
    problems.append("the redirect was not answered by the relay")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print("played to %.2fs over %s, cues %s" % (r["currentTime"], protos, texts), file=sys.stderr)
PY
e2e_pass "$mode"
