#!/usr/bin/env bash
# Fixture: hls.js from the npm registry into the build tree's cache
# ($E2E_CACHE/hlsjs, never committed). Skips when npm cannot fetch it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

HLSJS_VERSION=1.7.4
dir="${E2E_CACHE:-$E2E_WORK/cache}/hlsjs"
js="$dir/node_modules/hls.js/dist/hls.min.js"
if [ -f "$js" ] && grep -q "\"version\": \"$HLSJS_VERSION\"" "$dir/node_modules/hls.js/package.json"; then
  e2e_pass "hls.js $HLSJS_VERSION cached"
fi
e2e_require npm
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{"name":"hls-relay-e2e-cache","private":true}' >"$dir/package.json"
if ! timeout 300 npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error \
     "hls.js@$HLSJS_VERSION" >"$E2E_TMP/npm.log" 2>&1; then
  cat "$E2E_TMP/npm.log" >&2
  e2e_skip "npm could not install hls.js"
fi
[ -f "$js" ] || e2e_fail "hls.js installed without $js"
e2e_pass "hls.js $HLSJS_VERSION installed"
