#!/usr/bin/env bash
# Generates the test streams once per run into $E2E_WORK/streams (the fixture
# every other end-to-end test requires). Everything comes from ffmpeg's lavfi
# test sources, a few seconds each, so a run stays fast.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

e2e_require ffmpeg

out="$E2E_WORK/streams"
rm -rf "$out" "$E2E_WORK/streams.tmp"
tmp="$E2E_WORK/streams.tmp"
mkdir -p "$tmp"
cd "$tmp"

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
# Browsers play only 4:2:0 H.264; testsrc is RGB, so the format is forced.
X264=(-c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0)

# 1. Master playlist: two video variants sharing one audio rendition, MPEG-TS.
ff -f lavfi -i testsrc=size=320x180:rate=25:duration=6 \
   -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
   -filter_complex "[0:v]split=2[v1][v2];[v2]scale=160:90[v2o]" \
   -map "[v1]" -map "[v2o]" -map 1:a "${X264[@]}" -b:v:0 300k -b:v:1 100k -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 'master/v%v/seg_%03d.ts' \
   -master_pl_name master.m3u8 \
   -var_stream_map "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,default:yes,name:audio" \
   'master/v%v/index.m3u8'

# 2. fMP4 VOD with an init section (EXT-X-MAP).
mkdir -p fmp4
ff -f lavfi -i testsrc2=size=320x180:rate=25:duration=4 \
   -f lavfi -i sine=frequency=660:sample_rate=48000:duration=4 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 \
   -hls_fmp4_init_filename init.mp4 -hls_segment_filename 'fmp4/seg_%03d.m4s' fmp4/index.m3u8

# 3. AES-128 encrypted VOD; the key is served beside the segments.
mkdir -p aes
printf '0123456789abcdef' > aes/enc.key
printf 'enc.key\n%s\n' "$tmp/aes/enc.key" > keyinfo
ff -f lavfi -i testsrc=size=320x180:rate=25:duration=4 \
   -f lavfi -i sine=frequency=550:sample_rate=48000:duration=4 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_key_info_file keyinfo \
   -hls_segment_filename 'aes/seg_%03d.ts' aes/index.m3u8
rm keyinfo

# 4. Ad-spliced live-style playlist: content numbered across the splice and a
# four-segment ad group of its own name between discontinuity markers.
mkdir -p ads
ff -f lavfi -i testsrc=size=320x180:rate=25:duration=6 \
   -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f segment -segment_time 1 -segment_format mpegts -segment_start_number 1 'ads/content_%03d.ts'
ff -f lavfi -i smptebars=size=320x180:rate=25:duration=4 \
   -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=4 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f segment -segment_time 1 -segment_format mpegts -segment_start_number 901 'ads/promo_spot_%03d.ts'
[ "$(ls ads/content_*.ts | wc -l)" = 6 ] && [ "$(ls ads/promo_spot_*.ts | wc -l)" = 4 ] ||
  { echo "unexpected segment count in ads/"; ls ads; exit 1; }
seg() { printf '#EXTINF:1.000000,\n%s\n' "$@"; }
spliced() {  # $1 $2: first and last content segment; $3: 1 to end the list
  local mid=$(( ($1 + $2) / 2 )) i
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:%d\n' "$1"
  for ((i = $1; i <= mid; i++)); do seg "content_00$i.ts"; done
  printf '#EXT-X-DISCONTINUITY\n'
  for i in 1 2 3 4; do seg "promo_spot_90$i.ts"; done
  printf '#EXT-X-DISCONTINUITY\n'
  for ((i = mid + 1; i <= $2; i++)); do seg "content_00$i.ts"; done
  [ "$3" = 1 ] && printf '#EXT-X-ENDLIST\n'
  return 0
}
spliced 1 6 1 > ads/spliced.m3u8
# A live window (no end tag) of eight segments: the relay's playlist codec
# writes at most eight segments of an open playlist.
spliced 3 6 0 > ads/live.m3u8
# The same content without the ad group: what a filtered read must equal.
{ printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n'
  for i in 1 2 3; do seg "content_00$i.ts"; done
  printf '#EXT-X-DISCONTINUITY\n'
  for i in 4 5 6; do seg "content_00$i.ts"; done
  printf '#EXT-X-ENDLIST\n'; } > ads/content_only.m3u8

# 5. Subtitles: an SRT file, and a copy of the master with a subtitle
# rendition whose one segment is that SRT file: the relay serves it as
# WebVTT, so a player gets a WebVTT rendition.
mkdir -p subs
cat > subs/subs.srt <<'SRT'
1
00:00:00,500 --> 00:00:02,500
Hello from the relay

2
00:00:02,600 --> 00:00:05,000
Second <i>cue</i> line
SRT
printf '#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:6.000,\nsubs.srt\n#EXT-X-ENDLIST\n' > subs/subs.m3u8
sed -e 's/^#EXT-X-STREAM-INF:.*/&,SUBTITLES="subs"/' \
    -e '/^#EXT-X-VERSION/a #EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,URI="../subs/subs.m3u8"' \
    master/master.m3u8 > master/master_subs.m3u8
grep -q 'SUBTITLES="subs"' master/master_subs.m3u8 || { echo "master_subs.m3u8 not made"; exit 1; }

# 6. fMP4 whose init segment changes after a discontinuity (an inserted
# clip of another picture size, its timestamps starting again at zero): two
# EXT-X-MAP tags in one playlist. 2 s of the first, 3 s of the second.
mkdir -p maps
ff -f lavfi -i testsrc2=size=320x180:rate=25:duration=2 \
   -f lavfi -i sine=frequency=660:sample_rate=48000:duration=2 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 \
   -hls_fmp4_init_filename init_a.mp4 -hls_segment_filename 'maps/a_%03d.m4s' maps/a.m3u8
ff -f lavfi -i smptebars=size=256x144:rate=25:duration=3 \
   -f lavfi -i sine=frequency=880:sample_rate=48000:duration=3 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_type fmp4 \
   -hls_fmp4_init_filename init_b.mp4 -hls_segment_filename 'maps/b_%03d.m4s' maps/b.m3u8
body() { sed -n -e '/^#EXT-X-MAP/,/^#EXT-X-ENDLIST/{/^#EXT-X-ENDLIST/d;p}' "$1"; }
{ printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n'
  body maps/a.m3u8
  printf '#EXT-X-DISCONTINUITY\n'
  body maps/b.m3u8
  printf '#EXT-X-ENDLIST\n'; } > maps/index.m3u8
rm maps/a.m3u8 maps/b.m3u8
[ "$(grep -c '^#EXT-X-MAP:URI="init_[ab].mp4"' maps/index.m3u8)" = 2 ] &&
  [ "$(grep -c '^[ab]_.*\.m4s$' maps/index.m3u8)" = 5 ] ||
  { echo "maps/index.m3u8 not made as expected"; cat maps/index.m3u8; exit 1; }

# 7. The master under a URL without extension, known as a playlist only by
# its content type (the test nginx serves /play/ as a playlist type).
mkdir -p play
sed -e 's|^\([^#]\)|../master/\1|' -e 's|URI="|URI="../master/|' master/master.m3u8 > play/master

# 8. A longer muxed VOD (30 s of 1 s segments) for the balancer tests: a
# player with a short buffer is still fetching segments well after a relay
# behind the balancer dies.
mkdir -p long
ff -f lavfi -i testsrc=size=320x180:rate=25:duration=30 \
   -f lavfi -i sine=frequency=330:sample_rate=48000:duration=30 \
   "${X264[@]}" -c:a aac -b:a 64k \
   -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 'long/seg_%03d.ts' long/index.m3u8
[ "$(grep -c '^seg_.*\.ts$' long/index.m3u8)" -ge 29 ] || { echo "long/index.m3u8 not made as expected"; exit 1; }

# A live window of the long VOD: its first 20 segments, without end tag or
# playlist type (the relay passes on the newest eight).
mkdir -p live
{ printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n'
  grep -A1 '^#EXTINF' long/index.m3u8 | grep -v '^--$' | head -n 40 | sed 's|^seg_|../long/seg_|'; } > live/index.m3u8
[ "$(grep -c '^../long/seg_0[01][0-9].ts$' live/index.m3u8)" = 20 ] || { echo "live/index.m3u8 not made as expected"; exit 1; }

# 9. Variables (EXT-X-DEFINE) over the master of 1: the master defines a
# name and takes the upstream's host and a token from the query of its own
# URL (QUERYPARAM); its children import both (IMPORT), and their segments
# alternate between a relative URI made of a variable of their own and an
# absolute one made of the imported host. Played as
# define/master.m3u8?host=HOST:PORT&tok=TOKEN.
mkdir -p define
{ printf '#EXTM3U\n#EXT-X-VERSION:8\n#EXT-X-DEFINE:NAME="v",VALUE="v0"\n'
  printf '#EXT-X-DEFINE:QUERYPARAM="host"\n#EXT-X-DEFINE:QUERYPARAM="tok"\n'
  grep '^#EXT-X-MEDIA:' master/master.m3u8 | sed 's|URI="vaudio/index.m3u8"|URI="http://{$host}/define/vaudio.m3u8?tok={$tok}"|'
  grep -m1 '^#EXT-X-STREAM-INF:' master/master.m3u8
  printf '{$v}.m3u8?tok={$tok}\n'; } > define/master.m3u8
defined() {  # $1: the rendition folder of 1
  awk -v dir="$1" '
    /^#EXT-X-VERSION/ { print "#EXT-X-VERSION:8"; next }
    /^#EXT-X-TARGETDURATION/ { print; print "#EXT-X-DEFINE:IMPORT=\"host\""; print "#EXT-X-DEFINE:IMPORT=\"tok\"";
                                print "#EXT-X-DEFINE:NAME=\"seg\",VALUE=\"../master/" dir "/seg_\""; next }
    /^seg_/ { sub(/^seg_/, ""); n++; if (n % 2) print "{$seg}" $0 "?tok={$tok}"; else print "http://{$host}/master/" dir "/seg_" $0; next }
    { print }' "master/$1/index.m3u8"
}
defined v0 > define/v0.m3u8
defined vaudio > define/vaudio.m3u8
grep -q '^{$seg}000.ts?tok={$tok}$' define/v0.m3u8 && grep -q '^http://{$host}/master/vaudio/seg_001.ts$' define/vaudio.m3u8 &&
  grep -q 'URI="http://{$host}/define/vaudio.m3u8?tok={$tok}"' define/master.m3u8 ||
  { echo "define/ not made as expected"; cat define/*.m3u8; exit 1; }

mv "$tmp" "$out"
# Pre-compressed copies for the gzip upstream's gzip_static location.
find "$out" -name '*.m3u8' -exec gzip -k -9 {} \;
echo "streams ready in $out"
