#!/usr/bin/env bash
# deploy/hls-relay.service, as far as it can be checked without running it
# under systemd: `systemd-analyze verify` finds nothing to say (unknown keys,
# bad values, a missing executable), its exposure stays low, and systemd waits
# longer on stop than the relay's graceful stop may take.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null 2>&1 || e2e_skip "no systemd-analyze"
unit="$E2E_DIR/../../deploy/hls-relay.service"
[ -x "$HLS_RELAY" ] || e2e_fail "relay executable not found: $HLS_RELAY"
# The unit as installed, with the executable where this build has it.
sed "s#/usr/local/bin/hls-relay#$(realpath "$HLS_RELAY")#" "$unit" >"$E2E_TMP/hls-relay.service"

out=$(systemd-analyze verify "$E2E_TMP/hls-relay.service" 2>&1) || e2e_fail "systemd-analyze verify: $out"
[ -z "$out" ] || e2e_fail "systemd-analyze verify has remarks: $out"

exposure=$(cd "$E2E_TMP" && systemd-analyze security --offline=true hls-relay.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for hls-relay.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || e2e_fail "no exposure level from systemd-analyze security"
python3 -c 'import sys; sys.exit(float(sys.argv[1]) > 2.0)' "$exposure" ||
  e2e_fail "exposure level $exposure (want 2.0 or less)"

grace=$(sed -n 's/^ExecStart=.* -shutdownGrace \([0-9]*\).*/\1/p' "$unit")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
grep -q '^KillSignal=SIGTERM$' "$unit" || e2e_fail "KillSignal is not SIGTERM"
[ -n "$grace" ] && [ -n "$stop" ] && [ "$stop" -gt "$grace" ] ||
  e2e_fail "TimeoutStopSec ($stop) must exceed -shutdownGrace ($grace)"
e2e_pass "unit verified, exposure $exposure, stop $stop s > grace $grace s"
