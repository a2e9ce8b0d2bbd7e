#!/usr/bin/env bash
# hls.js on modern streams through a relay with -playlist.lossless, in
# headless Chromium (lowlatency_browser.py):
#   lowlatency_test.sh latency        an LL-HLS origin of our own (ll_origin.py:
#                                     0.5 s fMP4 parts, blocking reloads); the
#                                     same player plays it directly, then
#                                     through the relay: latency within 0.5 s
#   lowlatency_test.sh interstitials  a VOD with a pre-roll (CUE="PRE",
#                                     X-ASSET-URI) and a mid-roll (X-ASSET-LIST,
#                                     a JSON asset list) served by nginx
set -euo pipefail
. "$(dirname "$0")/lib.sh"

what=${1:?latency|interstitials}
e2e_require chromium curl ffmpeg
cache="${E2E_CACHE:-$E2E_WORK/cache}"
js="$cache/hlsjs/node_modules/hls.js/dist/hls.min.js"
[ -f "$js" ] || e2e_skip "hls.js not available (its npm fixture skipped)"

e2e_start_relay -playlist.lossless
case "$what" in
  latency)
    parts="$E2E_TMP/parts"
    mkdir -p "$parts"
    # 60 s of 0.5 s fragments, each starting on a key frame (30 fps, GOP 15).
    ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=30 -t 60 \
      -c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 15 -keyint_min 15 -sc_threshold 0 \
      -f hls -hls_time 0.5 -hls_list_size 0 -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 \
      -hls_segment_filename "$parts/part_%d.m4s" "$parts/parts.m3u8" || e2e_fail "ffmpeg could not make the parts"
    ;;
  interstitials)
    e2e_streams
    www="$E2E_TMP/www"
    mkdir -p "$www/show" "$www/ads/pre" "$www/ads/mid"
    chmod 755 "$E2E_TMP" "$www" "$www/show" "$www/ads" "$www/ads/pre" "$www/ads/mid"
    for d in show ads/pre ads/mid; do cp "$STREAMS"/fmp4/* "$www/$d/"; chmod 644 "$www/$d"/*; done
    {
      echo '#EXTM3U'
      echo '#EXT-X-VERSION:7'
      echo '#EXT-X-TARGETDURATION:1'
      echo '#EXT-X-PLAYLIST-TYPE:VOD'
      echo '#EXT-X-MAP:URI="init.mp4"'
      echo '#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z'
      echo '#EXT-X-DATERANGE:ID="pre",CLASS="com.apple.hls.interstitial",START-DATE="2026-01-01T00:00:00.000Z",DURATION=4,X-ASSET-URI="../ads/pre/index.m3u8",CUE="PRE",X-RESTRICT="SKIP,JUMP"'
      echo '#EXT-X-DATERANGE:ID="mid",CLASS="com.apple.hls.interstitial",START-DATE="2026-01-01T00:00:01.500Z",DURATION=4,X-ASSET-LIST="/ads/mid.json",X-RESUME-OFFSET=0'
      grep -v -e '^#EXTM3U' -e '^#EXT-X-VERSION' -e '^#EXT-X-TARGETDURATION' -e '^#EXT-X-PLAYLIST-TYPE' \
        -e '^#EXT-X-MAP' -e '^#EXT-X-MEDIA-SEQUENCE' -e '^#EXT-X-INDEPENDENT' "$STREAMS/fmp4/index.m3u8"
    } >"$www/show/primary.m3u8"
    # The mid-roll's asset list names its asset relative to itself.
    echo '{"ASSETS": [{"URI": "mid/index.m3u8", "DURATION": 4.0}]}' >"$www/ads/mid.json"
    chmod 644 "$www/show/primary.m3u8" "$www/ads/mid.json"
    e2e_start_nginx "$www"
    ;;
  *) e2e_fail "unknown case $what" ;;
esac

e2e_start_page "$E2E_DIR/browser/live.html" "$js"
e2e_start_chromium
python3 "$E2E_DIR/lowlatency_browser.py" "$what" "$RELAY" "http://127.0.0.1:$PAGE_PORT" "$E2E_TMP/results" \
  "$E2E_TMP/profile" "$E2E_TMP" "${UPSTREAM:-}" "${NGINX_LOG:-}" || e2e_fail "$what"
e2e_pass "$what"
