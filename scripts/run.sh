#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs the service in the
# console on its embedded defaults (the "debug" verb). Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "${QVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/src/Sorvald -debug
