#!/usr/bin/env bash
# Fixture: installs the suite's Debian packages once, up front, so the tests
# themselves spend no time on it. A group that cannot be installed is only
# reported: the tests needing it skip themselves.
set -uo pipefail
. "$(dirname "$0")/lib.sh"

groups=("ffmpeg nginx curl openssl" "chromium" "haproxy" "prometheus")
# hls.js comes through npm; Debian's npm only when no npm is on the PATH.
command -v npm >/dev/null 2>&1 || groups+=("npm")
missing=""
for g in "${groups[@]}"; do
  # shellcheck disable=SC2086
  bash "$E2E_DIR/setup.sh" $g || missing="$missing $g"
done
[ -z "$missing" ] || e2e_log "not installed:$missing (their tests will skip)"
e2e_pass "tools ready"
