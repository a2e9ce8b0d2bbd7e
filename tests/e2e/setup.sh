#!/usr/bin/env bash
# Installs the Debian packages named on the command line when they are
# missing (apt-get, no recommends). Exits 77 (the suite's "skip") when a
# package cannot be installed, e.g. without network, so a machine that lacks a
# tool skips the tests that need it instead of failing them.
#   setup.sh ffmpeg nginx chromium ...
# Parallel tests may call it at once: apt runs under one lock.
set -uo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# A failed install is remembered for half an hour, so that on a machine
# without network every later test skips at once instead of trying again.
failed_dir="${TMPDIR:-/tmp}/hls-e2e-apt-failed"
for p in "${missing[@]}"; do
  if [ -n "$(find "$failed_dir/$p" -mmin -30 2>/dev/null)" ]; then
    echo "setup: $p could not be installed a moment ago: skipping" >&2
    exit 77
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then SUDO="sudo -n"; else
    echo "setup: missing ${missing[*]} and no root to install them: skipping" >&2; exit 77
  fi
fi

lock="${TMPDIR:-/tmp}/hls-e2e-apt.lock"
exec 9>"$lock"
flock -w 1200 9 || { echo "setup: apt lock busy: skipping" >&2; exit 77; }

# Another test may have installed them while we waited for the lock.
still=()
for p in "${missing[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || still+=("$p")
done
[ ${#still[@]} -eq 0 ] && exit 0

echo "setup: installing ${still[*]}" >&2
# Package scripts must not start system services (nginx on port 80) here.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null && $SUDO chmod +x "$policy" && own_policy=1
fi
export DEBIAN_FRONTEND=noninteractive
ok=1
if ! $SUDO apt-get install -y -qq --no-install-recommends "${still[@]}" >/dev/null 2>&1; then
  # The package lists may be stale or absent on a fresh machine.
  $SUDO timeout 300 apt-get update -qq >/dev/null 2>&1 &&
    $SUDO apt-get install -y -qq --no-install-recommends "${still[@]}" >/dev/null 2>&1 || ok=0
fi
[ $own_policy = 1 ] && $SUDO rm -f "$policy"
if [ $ok = 0 ]; then
  mkdir -p "$failed_dir" && for p in "${still[@]}"; do touch "$failed_dir/$p"; done
  echo "setup: cannot install ${still[*]}: skipping" >&2
  exit 77
fi
exit 0
