#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test:
# installs the packages, starts the servers the tests need, then builds and
# tests the normal build, the AddressSanitizer+UBSan build, the
# ThreadSanitizer build (threaded subsystems) and the libFuzzer targets.
# Usage: scripts/test.sh [preset...]   (default: default asan tsan fuzz)
# Ends with a table of each step's wall and CPU (user+sys) time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Without the shared RTP captures the capture tests would only skip.
captures=${QVA_SHARED_DIR:-$root/../shared}/captures
if ! ls "$captures"/*.pcap >/dev/null 2>&1; then
  echo "test.sh: no captures in $captures (the shared folder is missing)" >&2
  exit 1
fi

# --- step timing -----------------------------------------------------------
# CPU time is that of this script's finished child processes (user+sys of
# every process it waited for, and theirs), so a step's figure covers the
# compilers and tests it ran.
step_rows=()
_clk_tck=$(getconf CLK_TCK)
_cpu_ms() {
  # Fields 16 and 17 of /proc/PID/stat: the waited-for children's user and
  # system time, in clock ticks. $$ is this script even in a subshell.
  awk -v hz="$_clk_tck" '{ printf "%d\n", ($16 + $17) * 1000 / hz }' "/proc/$$/stat"
}
_step_wall0=0
_step_cpu0=0
step_begin() {
  _step_wall0=${EPOCHREALTIME/./}
  _step_cpu0=$(_cpu_ms)
}
# step_end NAME STATUS
step_end() {
  local wall_us=$((${EPOCHREALTIME/./} - _step_wall0))
  local cpu_ms=$(($(_cpu_ms) - _step_cpu0))
  step_rows+=("$1|$((wall_us / 1000))|$cpu_ms|$2")
  echo "=== $1: $(bc_div $((wall_us / 1000)))s wall, $(bc_div "$cpu_ms")s cpu" >&2
}
# step NAME COMMAND...: runs the command as one timed step; returns its status.
step() {
  local name=$1 rc=0
  shift
  step_begin
  "$@" || rc=$?
  step_end "$name" "$rc"
  return "$rc"
}
step_table() {
  local row name wall cpu rc tw=0 tc=0
  printf '\n%-22s %9s %9s %s\n' "step" "wall" "cpu" "status"
  for row in "${step_rows[@]}"; do
    IFS='|' read -r name wall cpu rc <<<"$row"
    printf '%-22s %8.1fs %8.1fs %s\n' "$name" "$(bc_div "$wall")" "$(bc_div "$cpu")" \
      "$([ "$rc" = 0 ] && echo ok || echo "failed ($rc)")"
    tw=$((tw + wall))
    tc=$((tc + cpu))
  done
  printf '%-22s %8.1fs %8.1fs  (%s cores, load %s)\n' "total" "$(bc_div "$tw")" "$(bc_div "$tc")" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
bc_div() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

status=0
finish() {
  servers_stop || true
  step_table
}

if [ "${QVA_SKIP_SETUP:-0}" != 1 ]; then
  step "packages" bash scripts/setup.sh
fi
# Servers the tests talk to (loopback only); stopped when this script ends.
source scripts/servers.sh
trap finish EXIT
step "servers" servers_start

# The tree's one code style: a formatting difference fails the run.
step "format" bash scripts/format.sh || status=1

# A compiler cache under the build folder when ccache is there (unless the
# caller has one set up already): repeated runs in one clone rebuild only
# what changed. A fresh clone starts it empty.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$root/build/ccache}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  step "$p configure" cmake --preset "$p" >/dev/null
  step "$p build" cmake --build --preset "$p" -j "$jobs"
  echo "=== $p: test"
  step "$p test" ctest --preset "$p" -j "$jobs" || status=1
done
exit $status
