#!/usr/bin/env bash
# Fixture: a browser player from the npm registry, at a pinned version, into
# the build tree's cache ($E2E_CACHE/NAME, never committed). Skips when npm
# cannot fetch it.
#   player_setup.sh hlsjs|shaka|videojs
set -euo pipefail
. "$(dirname "$0")/lib.sh"

name=${1:?hlsjs|shaka|videojs}
case "$name" in
  hlsjs) pkg=hls.js version=1.7.4 file=dist/hls.min.js ;;
  shaka) pkg=shaka-player version=5.2.12 file=dist/shaka-player.compiled.js ;;
  # video.js 8 plays HLS with its own engine (VHS), bundled in this file.
  videojs) pkg=video.js version=8.24.2 file=dist/video.min.js ;;
  *) e2e_fail "unknown player $name" ;;
esac
dir="${E2E_CACHE:-$E2E_WORK/cache}/$name"
js="$dir/node_modules/$pkg/$file"
if [ -f "$js" ] && grep -q "\"version\": \"$version\"" "$dir/node_modules/$pkg/package.json"; then
  e2e_pass "$pkg $version cached"
fi
e2e_require npm
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{"name":"hls-relay-e2e-cache","private":true}' >"$dir/package.json"
if ! timeout 300 npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error \
     "$pkg@$version" >"$E2E_TMP/npm.log" 2>&1; then
  cat "$E2E_TMP/npm.log" >&2
  e2e_skip "npm could not install $pkg"
fi
[ -f "$js" ] || e2e_fail "$pkg installed without $js"
e2e_pass "$pkg $version installed"
