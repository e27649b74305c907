#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test:
# installs the packages, starts the servers the tests need, then builds and
# tests the normal build, the AddressSanitizer+UBSan build, the
# ThreadSanitizer build (threaded subsystems) and the libFuzzer targets.
# Usage: scripts/test.sh [preset...]   (default: default asan tsan fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Without the shared RTP captures the capture tests would only skip.
captures=${QVA_SHARED_DIR:-$root/../shared}/captures
if ! ls "$captures"/*.pcap >/dev/null 2>&1; then
  echo "test.sh: no captures in $captures (the shared folder is missing)" >&2
  exit 1
fi

if [ "${QVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
# Servers the tests talk to (loopback only); stopped when this script ends.
status=0
source scripts/servers.sh
trap servers_stop EXIT
servers_start

# The tree's one code style: a formatting difference fails the run.
bash scripts/format.sh || status=1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "=== $p: test"
  if ! ctest --preset "$p" -j "$jobs"; then
    status=1
  fi
done
exit $status
