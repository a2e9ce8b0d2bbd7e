#!/usr/bin/env bash
# ffmpeg as a real HLS client reading the fixture's streams through the relay.
#   ffmpeg_test.sh master|fmp4|aes|gzip|redirect|adfilter|srt|noext
# For each playlist: the relay's copy has every URI pointing back through the
# relay, copying the streams (-c copy) succeeds, and the decoded frames
# (framemd5) equal those read straight from the upstream. The upstream is a
# stock nginx: ffmpeg's "Range: bytes=0-" gets a 206 with the whole file,
# which the relay rewrites like a 200.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

e2e_require ffmpeg curl
e2e_streams
what=${1:?case}

# fetch URL FILE [curl args...]: body to FILE, headers to FILE.h; fails on non-200.
fetch() {
  local url=$1 out=$2; shift 2
  local code
  code=$(curl -sS --max-time 30 -o "$out" -D "$out.h" -w '%{http_code}' "$@" "$url") || e2e_fail "curl $url"
  [ "$code" = 200 ] || e2e_fail "GET $url answered $code"
}

# check_rewritten PATH [UPSTREAM_BASE]: the relayed playlist of PATH has all
# its URIs rewritten through the relay.
check_rewritten() {
  local path=$1 up=${2:-$UPSTREAM} f="$E2E_TMP/pl.$RANDOM"
  fetch "$RELAY/$up/$path" "$f"
  grep -qi '^content-type: application/x-mpegurl' "$f.h" || e2e_fail "$path: playlist content type: $(grep -i content-type "$f.h")"
  python3 "$E2E_DIR/check_playlist.py" "$RELAY" "$up/$path" "$STREAMS/$path" "$f" >&2 ||
    e2e_fail "$path: playlist not rewritten as expected"
}

# ffread URL NAME: copies the streams to NAME.ts and writes decoded frame
# hashes to NAME.md5 in one pass.
ffread() {
  local url=$1 name=$2
  ffmpeg -hide_banner -nostdin -loglevel error -y -rw_timeout 30000000 -i "$url" \
    -map 0 -c copy -f mpegts "$E2E_TMP/$name.ts" \
    -map 0 -f framemd5 "$E2E_TMP/$name.md5" 2>"$E2E_TMP/$name.err" ||
    { cat "$E2E_TMP/$name.err" >&2; e2e_fail "ffmpeg could not read $url"; }
  [ -s "$E2E_TMP/$name.ts" ] || e2e_fail "ffmpeg copied nothing from $url"
}

frames() { grep -vc '^#' "$1"; }

# whole_range PATH [UPSTREAM_BASE]: "Range: bytes=0-" on a playlist gets 206
# from the upstream and, through the relay, 200 with the rewritten playlist.
whole_range() {
  local path=$1 up=${2:-$UPSTREAM} f="$E2E_TMP/range.$RANDOM" code
  code=$(curl -sS -r 0- -o /dev/null -w '%{http_code}' "$up/$path") || e2e_fail "curl $up/$path"
  [ "$code" = 206 ] || e2e_fail "$up/$path: upstream answered $code to bytes=0-, want 206 (stock nginx)"
  fetch "$RELAY/$up/$path" "$f" -r 0-
  ! grep -qi '^content-range:' "$f.h" || e2e_fail "$path: Content-Range left on the rewritten playlist"
  python3 "$E2E_DIR/check_playlist.py" "$RELAY" "$up/$path" "$STREAMS/$path" "$f" >&2 ||
    e2e_fail "$path: playlist answered 206 upstream not rewritten"
}

# relayed_206 PATH: the upstream log shows the relay fetching PATH and getting
# the whole-file 206 (ffmpeg's own Range header passed on).
relayed_206() {
  grep -q "^GET /$1 HTTP/1.1 206 xff=[^ ]*127.0.0.1" "$NGINX_LOG" ||
    e2e_fail "/$1 was not answered 206 to the relay: $(grep " /$1 " "$NGINX_LOG" | head -3)"
}

# same_frames PATH [UPSTREAM_BASE]: reads PATH through the relay and directly.
same_frames() {
  local path=$1 up=${2:-$UPSTREAM} n
  ffread "$(e2e_relay_url "$up/$path")" relayed
  ffread "$UPSTREAM/$path" direct
  n=$(frames "$E2E_TMP/direct.md5")
  [ "$n" -gt 0 ] || e2e_fail "$path: no frames read directly"
  if ! cmp -s "$E2E_TMP/relayed.md5" "$E2E_TMP/direct.md5"; then
    diff "$E2E_TMP/direct.md5" "$E2E_TMP/relayed.md5" | head -20 >&2
    e2e_fail "$path: frames through the relay differ from the upstream's"
  fi
  e2e_log "$path: $n frames, identical through the relay"
}

e2e_start_relay
case "$what" in
  master)
    e2e_start_nginx "$STREAMS"
    for p in master/master.m3u8 master/v0/index.m3u8 master/v1/index.m3u8 master/vaudio/index.m3u8; do
      check_rewritten "$p"
      same_frames "$p"
      relayed_206 "$p"
    done
    whole_range master/master.m3u8
    whole_range master/v0/index.m3u8
    # A byte range of a segment passes as the upstream answered it.
    seg=master/v0/seg_001.ts
    code=$(curl -sS -r 100-1099 -o "$E2E_TMP/range" -w '%{http_code}' "$RELAY/$UPSTREAM/$seg")
    [ "$code" = 206 ] || e2e_fail "range request answered $code"
    cmp -s "$E2E_TMP/range" <(tail -c +101 "$STREAMS/$seg" | head -c 1000) || e2e_fail "range body differs"
    ;;
  fmp4)
    e2e_start_nginx "$STREAMS"
    check_rewritten fmp4/index.m3u8
    grep -q 'EXT-X-MAP:URI="'"$RELAY"'/' <(curl -s "$RELAY/$UPSTREAM/fmp4/index.m3u8") ||
      e2e_fail "init map not rewritten"
    same_frames fmp4/index.m3u8
    relayed_206 fmp4/index.m3u8
    whole_range fmp4/index.m3u8
    # Two init segments, the second after a discontinuity: each segment keeps
    # the map it had, in order (ffmpeg cannot switch maps, so no framemd5).
    check_rewritten maps/index.m3u8
    f="$E2E_TMP/maps.m3u8"
    fetch "$RELAY/$UPSTREAM/maps/index.m3u8" "$f" -r 0-
    python3 "$E2E_DIR/check_playlist.py" --order "$RELAY" "$UPSTREAM/maps/index.m3u8" \
      "$STREAMS/maps/index.m3u8" "$f" >&2 || e2e_fail "maps/index.m3u8: maps not kept with their segments"
    ;;
  aes)
    e2e_start_nginx "$STREAMS"
    check_rewritten aes/index.m3u8
    same_frames aes/index.m3u8
    relayed_206 aes/index.m3u8
    whole_range aes/index.m3u8
    # The key was fetched through the relay (which adds X-Forwarded-For).
    grep -q '^GET /aes/enc.key .* xff=[^ ]*127.0.0.1' "$NGINX_LOG" ||
      e2e_fail "the key was not fetched through the relay: $(grep enc.key "$NGINX_LOG")"
    ;;
  gzip)
    e2e_start_nginx "$STREAMS" gzip
    # /gz/ serves pre-compressed playlists whatever the client accepts; the
    # root compresses them on the fly for clients that accept gzip.
    fetch "$UPSTREAM/gz/master/master.m3u8" "$E2E_TMP/direct.m3u8"
    grep -qi '^content-encoding: gzip' "$E2E_TMP/direct.m3u8.h" || e2e_fail "upstream did not send gzip"
    fetch "$UPSTREAM/master/master.m3u8" "$E2E_TMP/direct2.m3u8" -H 'Accept-Encoding: gzip'
    grep -qi '^content-encoding: gzip' "$E2E_TMP/direct2.m3u8.h" || e2e_fail "upstream did not compress on the fly"
    for up in "$UPSTREAM/gz" "$UPSTREAM"; do
      for p in master/master.m3u8 master/v0/index.m3u8 aes/index.m3u8; do
        f="$E2E_TMP/relayed.m3u8"
        fetch "$RELAY/$up/$p" "$f" -H 'Accept-Encoding: gzip'
        ! grep -qi '^content-encoding:' "$f.h" || e2e_fail "$up/$p: relayed playlist still marked as encoded"
        python3 "$E2E_DIR/check_playlist.py" "$RELAY" "$up/$p" "$STREAMS/$p" "$f" >&2 ||
          e2e_fail "$up/$p: gzip playlist not rewritten"
      done
    done
    # Both flavours reached the relay compressed.
    for p in "/gz/master/master.m3u8" "/master/master.m3u8"; do
      grep -q "^GET $p .* xff=[^ ]*127.0.0.1 .* ce=gzip" "$NGINX_LOG" ||
        e2e_fail "the relay did not get $p gzip-compressed: $(grep " $p " "$NGINX_LOG")"
    done
    same_frames master/master.m3u8 "$UPSTREAM/gz"
    ;;
  redirect)
    e2e_start_nginx "$STREAMS"
    code=$(curl -s -o /dev/null -D "$E2E_TMP/h" -w '%{http_code}' "$RELAY/$UPSTREAM/redirect/master/master.m3u8")
    [ "$code" = 302 ] || e2e_fail "redirect answered $code"
    loc=$(tr -d '\r' <"$E2E_TMP/h" | sed -n 's/^[Ll]ocation: //p')
    want=$(e2e_relay_url "$UPSTREAM/master/master.m3u8")
    [ "$loc" = "$want" ] || e2e_fail "redirect Location $loc, want $want"
    # ffmpeg follows the redirect through the relay and reads the stream.
    ffread "$(e2e_relay_url "$UPSTREAM/redirect/master/master.m3u8")" relayed
    ffread "$UPSTREAM/master/master.m3u8" direct
    cmp -s "$E2E_TMP/relayed.md5" "$E2E_TMP/direct.md5" || e2e_fail "frames differ after the redirect"
    # Every request reached the upstream from the relay, never from ffmpeg
    # directly after the redirect.
    grep -q '^GET /master/master.m3u8 .* xff=[^ ]*127.0.0.1' "$NGINX_LOG" || e2e_fail "redirect target not fetched through the relay"
    ;;
  adfilter)
    e2e_start_nginx "$STREAMS"
    for p in ads/spliced.m3u8 ads/live.m3u8; do
      f="$E2E_TMP/filtered.m3u8"
      fetch "$RELAY/$UPSTREAM/$p?filterAd=1" "$f"
      ! grep -q promo_spot "$f" || { cat "$f" >&2; e2e_fail "$p: ad segments still in the filtered playlist"; }
      [ "$(grep -c content_00 "$f")" = "$(grep -c content_00 "$STREAMS/$p")" ] ||
        { cat "$f" >&2; e2e_fail "$p: content segments missing"; }
      fetch "$RELAY/$UPSTREAM/$p" "$f"
      [ "$(grep -c promo_spot "$f")" = 4 ] || e2e_fail "$p: unfiltered playlist lost its ad segments"
    done
    ffread "$(e2e_relay_url "$UPSTREAM/ads/spliced.m3u8")" unfiltered
    ffread "$(e2e_relay_url "$UPSTREAM/ads/spliced.m3u8")?filterAd=1" filtered
    ffread "$UPSTREAM/ads/content_only.m3u8" content
    all=$(frames "$E2E_TMP/unfiltered.md5"); kept=$(frames "$E2E_TMP/filtered.md5")
    e2e_log "spliced stream: $all frames unfiltered, $kept with filterAd=1"
    [ "$kept" -lt "$all" ] || e2e_fail "filterAd=1 removed no frames ($kept of $all)"
    cmp -s "$E2E_TMP/filtered.md5" "$E2E_TMP/content.md5" ||
      e2e_fail "filtered stream is not the content without the ads"
    ;;
  srt)
    e2e_start_nginx "$STREAMS"
    f="$E2E_TMP/subs.vtt"
    fetch "$RELAY/$UPSTREAM/subs/subs.srt" "$f"
    grep -qi '^content-type: text/vtt' "$f.h" || e2e_fail "subtitle content type: $(grep -i content-type "$f.h")"
    head -c 8 "$f" | grep -q '^WEBVTT' || e2e_fail "not WebVTT: $(head -3 "$f")"
    grep -q '^00:00.500 --> 00:02.500$' "$f" || e2e_fail "first cue time not converted: $(cat "$f")"
    grep -q '^Hello from the relay$' "$f" || e2e_fail "first cue text missing"
    grep -q '^Second <i>cue</i> line$' "$f" || e2e_fail "second cue text missing"
    # ffmpeg's WebVTT reader accepts it and finds both cues.
    n=$(ffmpeg -hide_banner -nostdin -loglevel error -f webvtt -i "$f" -f srt - | grep -c -- '-->')
    [ "$n" = 2 ] || e2e_fail "ffmpeg read $n cues from the converted file"
    # Asked with "Range: bytes=0-" (a whole-file 206 upstream): the same WebVTT.
    fetch "$RELAY/$UPSTREAM/subs/subs.srt" "$E2E_TMP/subs206.vtt" -r 0-
    cmp -s "$f" "$E2E_TMP/subs206.vtt" || e2e_fail "subtitles answered 206 upstream not converted alike"
    grep -q '^GET /subs/subs.srt HTTP/1.1 206 xff=' "$NGINX_LOG" || e2e_fail "the upstream did not answer 206"
    ;;
  noext)
    # A master known as a playlist only by its content type.
    e2e_start_nginx "$STREAMS"
    check_rewritten play/master
    same_frames play/master
    relayed_206 play/master
    whole_range play/master
    # HEAD (players probe unknown URL types with it): the head of the GET.
    code=$(curl -sS -I -o /dev/null -D "$E2E_TMP/head.h" -w '%{http_code}' "$(e2e_relay_url "$UPSTREAM/play/master")")
    [ "$code" = 200 ] || e2e_fail "HEAD answered $code"
    grep -qi '^content-type: application/x-mpegurl' "$E2E_TMP/head.h" ||
      e2e_fail "HEAD content type: $(grep -i content-type "$E2E_TMP/head.h")"
    grep -q '^HEAD /play/master HTTP/1.1 200 xff=[^ ]*127.0.0.1' "$NGINX_LOG" ||
      e2e_fail "HEAD not relayed as HEAD: $(grep ' /play/master ' "$NGINX_LOG" | tail -2)"
    ;;
  *) e2e_fail "unknown case $what" ;;
esac
e2e_pass "$what"
