#!/usr/bin/env bash
# The Debian package of this build (deploy/make_deb.sh), installed into a
# throw-away root rather than onto this machine: its metadata and contents,
# dependencies that name the package of every shared library the executable
# loads, and the installed executable relaying a playlist from a local origin.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

command -v dpkg-shlibdeps >/dev/null 2>&1 || bash "$E2E_DIR/setup.sh" dpkg-dev || exit 77
e2e_require curl

arch=$(dpkg --print-architecture)
deb=$(bash "$E2E_DIR/../../deploy/make_deb.sh" "$HLS_RELAY" "$arch" "$E2E_TMP/out" 2>"$E2E_TMP/make_deb.log") ||
  e2e_fail "make_deb.sh: $(cat "$E2E_TMP/make_deb.log")"
[ -f "$deb" ] || e2e_fail "no package at $deb"

# Metadata: the version is the one the executable reports.
field() { dpkg-deb --field "$deb" "$1"; }
version=$("$HLS_RELAY" -version)
[ "$(field Package)" = hls-relay ] || e2e_fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || e2e_fail "Architecture: $(field Architecture)"
[ "v$(field Version)" = "$version" ] || e2e_fail "Version: $(field Version), the executable says $version"
dpkg-deb --info "$deb" >"$E2E_TMP/info" || e2e_fail "dpkg-deb --info failed"
for f in Maintainer Description Installed-Size Depends; do
  [ -n "$(field "$f")" ] || e2e_fail "no $f field"
done

# Contents: exactly the executable, the unit and the README, owned by root.
dpkg-deb --contents "$deb" >"$E2E_TMP/contents"
for f in ./usr/bin/hls-relay ./lib/systemd/system/hls-relay.service ./usr/share/doc/hls-relay/README.md; do
  grep -q " $f\$" "$E2E_TMP/contents" || e2e_fail "$f missing from the package: $(cat "$E2E_TMP/contents")"
done
if awk '{ print $2 }' "$E2E_TMP/contents" | grep -v '^root/root$' >/dev/null; then
  e2e_fail "files not owned by root: $(cat "$E2E_TMP/contents")"
fi

root=$E2E_TMP/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin/hls-relay
[ -x "$bin" ] || e2e_fail "no executable in the unpacked package"
grep -q '^ExecStart=/usr/bin/hls-relay ' "$root/lib/systemd/system/hls-relay.service" ||
  e2e_fail "the unit does not start /usr/bin/hls-relay"
readelf -S "$bin" | grep -q '\.debug_' && e2e_fail "the packaged executable is not stripped"

# Dependencies: every shared library the executable loads belongs to a
# package named in Depends (the C runtime's loader aside).
depends=" $(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | tr '\n' ' ') "
ldd "$bin" >"$E2E_TMP/ldd" || e2e_fail "ldd: $(cat "$E2E_TMP/ldd")"
while read -r soname _ path _; do
  case "$soname" in linux-vdso* | linux-gate* | /*) continue ;; esac
  [ -n "$path" ] && [ "$path" != "not" ] || e2e_fail "$soname not found: $(cat "$E2E_TMP/ldd")"
  real=$(realpath "$path")
  owner=""
  for p in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
    owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || e2e_fail "no package owns $path"
  case "$depends" in *" $owner "*) ;; *) e2e_fail "$soname is from $owner, which Depends lacks: $(field Depends)" ;; esac
done <"$E2E_TMP/ldd"

# The installed executable relays a playlist and a segment from an origin.
origin=$E2E_TMP/origin
mkdir -p "$origin/live"
chmod 755 "$E2E_TMP" "$origin" "$origin/live"
printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\nseg1.ts\n#EXT-X-ENDLIST\n' \
  >"$origin/live/index.m3u8"
head -c 188000 /dev/urandom >"$origin/live/seg0.ts"
head -c 188000 /dev/urandom >"$origin/live/seg1.ts"
chmod 644 "$origin"/live/*
e2e_start_nginx "$origin"
HLS_RELAY=$bin e2e_start_relay

code=$(curl -sS --max-time 30 -o "$E2E_TMP/relayed.m3u8" -w '%{http_code}' "$(e2e_relay_url "$UPSTREAM/live/index.m3u8")") ||
  e2e_fail "curl of the playlist through the relay"
[ "$code" = 200 ] || e2e_fail "the playlist answered $code"
python3 "$E2E_DIR/check_playlist.py" --order "$RELAY" "$UPSTREAM/live/index.m3u8" "$origin/live/index.m3u8" \
  "$E2E_TMP/relayed.m3u8" || e2e_fail "the relayed playlist is not the rewritten original"
seg=$(grep -v '^#' "$E2E_TMP/relayed.m3u8" | head -n 1)
code=$(curl -sS --max-time 30 -o "$E2E_TMP/seg0.ts" -w '%{http_code}' "$seg") || e2e_fail "curl of $seg"
[ "$code" = 200 ] || e2e_fail "the segment answered $code"
cmp -s "$E2E_TMP/seg0.ts" "$origin/live/seg0.ts" || e2e_fail "the relayed segment differs from the origin's"
e2e_pass "$(basename "$deb"): $(field Depends)"
