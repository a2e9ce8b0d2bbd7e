#!/usr/bin/env bash
# Runs one group of hostile_test.py (see there) with the suite's environment.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
python3 "$E2E_DIR/hostile_test.py" "$@"
