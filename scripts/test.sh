#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test:
# installs the packages, starts the servers the tests need, then builds and
# tests the normal build, the AddressSanitizer+UBSan build, the
# ThreadSanitizer build (threaded subsystems) and the libFuzzer targets.
# Usage: scripts/test.sh [--under-load [--runs K]] [preset...]
#        (presets by default: default asan tsan fuzz)
# Ends with a table of each step's wall and CPU (user+sys) time.
#
# --under-load: the load check to run before each submission. Builds the
# presets, then runs every preset's tests with twice as many at once as
# the machine has cores (ctest -j 2N) beside a CPU-heavy load of N workers
# (stress-ng --cpu N), one preset after the other; --runs K repeats that
# K times (default 1). Ends with a table of each run's result per preset
# and the load average it met; fails when any run failed.
#
# A preset's tests run while the next preset builds (tests spend much of
# their time waiting; the build gets the idle cores, at a lower priority so
# that the tests keep theirs, and its normal priority back once they have
# ended). Their output goes to build/<preset>/test.log
# and is printed as a whole once both have ended; a failure there fails the
# run. Only one preset's tests run at a time. QVA_CI_OVERLAP=0 runs every
# step one after the other.
#
# The builds here fail on any compiler warning (QVA_WERROR) and carry line
# tables only as debug information (QVA_DEBUG_INFO=lines: file:line in
# every sanitizer report and backtrace, no variables). The normal build
# compiles every file on its own, as a developer's own `cmake --preset
# default` does, so a header that leans on another file's includes or two
# files that clash in one scope fail here; the other presets compile each
# library and each test folder's shared test program as one unit
# (QVA_UNITY), which builds them faster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
under_load=0
load_runs=1
runs_given=0
while [ $# -gt 0 ]; do
  case $1 in
    --under-load) under_load=1 ;;
    --runs)
      if [ $# -lt 2 ]; then
        echo "test.sh: --runs needs a count (--runs K, with --under-load)" >&2
        exit 2
      fi
      load_runs=$2
      runs_given=1
      shift
      ;;
    --*)
      echo "test.sh: unknown option $1" >&2
      exit 2
      ;;
    *) break ;;
  esac
  shift
done
if ! [[ $load_runs =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: --runs needs a count of 1 or more" >&2
  exit 2
fi
if [ "$runs_given" = 1 ] && [ "$under_load" = 0 ]; then
  echo "test.sh: --runs repeats the load check: give it with --under-load" >&2
  exit 2
fi
# The recorded RTP captures come from the shared folder beside the clone
# (QVA_SHARED_DIR names another); without them the tests that decode them
# skip, each with its reason, and the rest run.
captures=${QVA_SHARED_DIR:-$root/../shared}/captures
if ! ls "$captures"/*.pcap >/dev/null 2>&1; then
  echo "test.sh: note: no captures in $captures; the tests that need them will skip" >&2
fi

# --- step timing -----------------------------------------------------------
# A step's CPU time is that of the processes the shell running it waited for
# (user+sys, with their own children), so it covers the compilers and tests
# it ran. Steps that run beside another one run in a subshell of their own,
# which keeps their figures apart. Rows go to a file, so a step in a
# subshell reports too.
steps_file=$(mktemp)
# Marks the run's start: a preset's list of failed tests older than it is an
# earlier run's.
run_marker=$(mktemp)
run_wall0=${EPOCHREALTIME/./}
_clk_tck=$(getconf CLK_TCK)
# _cpu_ms PID: fields 16 and 17 of /proc/PID/stat, the waited-for children's
# user and system time (clock ticks) of the shell running the step. (Not
# $BASHPID here: a command substitution is a subshell of its own.)
_cpu_ms() {
  awk -v hz="$_clk_tck" '{ printf "%d\n", ($16 + $17) * 1000 / hz }' "/proc/$1/stat"
}
# step NAME COMMAND...: runs the command as one timed step; returns its status.
step() {
  local name=$1 rc=0 self=$BASHPID wall0 cpu0 wall_ms cpu_ms
  shift
  wall0=${EPOCHREALTIME/./}
  cpu0=$(_cpu_ms "$self")
  "$@" || rc=$?
  wall_ms=$(((${EPOCHREALTIME/./} - wall0) / 1000))
  cpu_ms=$(($(_cpu_ms "$self") - cpu0))
  echo "$name|$wall_ms|$cpu_ms|$rc" >>"$steps_file"
  echo "=== $name: $(bc_div "$wall_ms")s wall, $(bc_div "$cpu_ms")s cpu" >&2
  return "$rc"
}
step_table() {
  local name wall cpu rc tc=0
  printf '\n%-22s %9s %9s %s\n' "step" "wall" "cpu" "status"
  while IFS='|' read -r name wall cpu rc; do
    printf '%-22s %8.1fs %8.1fs %s\n' "$name" "$(bc_div "$wall")" "$(bc_div "$cpu")" \
      "$([ "$rc" = 0 ] && echo ok || echo "failed ($rc)")"
    tc=$((tc + cpu))
  done <"$steps_file"
  # Steps overlap, so the total wall time is the run's own, not their sum.
  printf '%-22s %8.1fs %8.1fs  (%s cores, load %s)\n' "total" \
    "$(bc_div $(((${EPOCHREALTIME/./} - run_wall0) / 1000)))" "$(bc_div "$tc")" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
# failed_table: the tests that failed in this run, per preset, each with the
# lines of its output that tell why (the failed checks and its last lines),
# at the very end, where a reader of the run's tail finds them.
failed_table() {
  local p list name
  for p in default asan tsan fuzz; do
    list=build/$p/Testing/Temporary/LastTestsFailed.log
    [ -f "$list" ] && [ "$list" -nt "$run_marker" ] || continue
    printf '\nfailed in %s (whole output: build/%s/Testing/Temporary/LastTest.log)\n' "$p" "$p"
    while IFS=: read -r _ name; do
      echo "--- $name"
      awk -v t=" Testing: $name" '
        !on && length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { on = 1; next }
        on && /^<end of output>/ { exit }
        on { out[n++] = $0 }
        END {
          # Each failed check with the three lines that follow it, then
          # the last lines of the output.
          last = -1
          for (i = 0; i < n && shown < 30; i++)
            if (out[i] ~ /Failure$|[Ee]rror|WARNING: ThreadSanitizer|SUMMARY|Timeout/)
              for (j = (i > last ? i : last + 1); j <= i + 3 && j < n && shown < 30; j++) {
                print out[j]; shown++; last = j
              }
          for (i = (n - 6 > last + 1 ? n - 6 : last + 1); i < n; i++) print out[i]
        }' "build/$p/Testing/Temporary/LastTest.log"
    done <"$list"
  done
}
bc_div() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

status=0
finish() {
  load_stop || true
  tests_join || true
  servers_stop || true
  step_table
  load_table
  failed_table
  rm -f "$steps_file" "$load_file" "$run_marker"
}

# --- the load check ----------------------------------------------------------
# One row per preset and run: "run|preset|status|load average at its end".
load_file=$(mktemp)
load_pid=""
# load_start: N CPU workers of stress-ng in the background, until load_stop.
load_start() {
  command -v stress-ng >/dev/null || {
    echo "test.sh: stress-ng is missing (scripts/setup.sh installs it)" >&2
    return 1
  }
  stress-ng --cpu "$(nproc)" --cpu-method all --quiet &
  load_pid=$!
}
load_stop() {
  [ -n "$load_pid" ] || return 0
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=""
}
load_table() {
  [ -s "$load_file" ] || return 0
  local run preset rc load
  printf '\nunder load (stress-ng --cpu %s, ctest -j %s)\n%-5s %-9s %-8s %s\n' \
    "$(nproc)" "$((2 * $(nproc)))" "run" "preset" "status" "load average (1, 5, 15 min)"
  while IFS='|' read -r run preset rc load; do
    printf '%-5s %-9s %-8s %s\n' "$run" "$preset" "$([ "$rc" = 0 ] && echo ok || echo failed)" "$load"
  done <"$load_file"
}
# load_runs_all PRESET...: every preset's tests, --runs times, beside the load.
load_runs_all() {
  local run p rc
  load_start || exit 1
  for ((run = 1; run <= load_runs; run++)); do
    for p in "$@"; do
      echo "=== $p: test under load (run $run of $load_runs, load $(cut -d' ' -f1-3 /proc/loadavg))"
      rc=0
      (step "$p test load $run" ctest --preset "$p" -j "$((2 * $(nproc)))") || rc=$?
      echo "$run|$p|$rc|$(cut -d' ' -f1-3 /proc/loadavg)" >>"$load_file"
      [ "$rc" = 0 ] || status=1
    done
  done
  load_stop
}

# The tests running in the background (one preset's at most).
bg_pid=""
bg_preset=""
bg_rc=""
# tests_start PRESET: runs the preset's tests in the background.
tests_start() {
  bg_preset=$1
  bg_rc=""
  (step "$1 test" ctest --preset "$1" -j "$test_jobs") >"build/$1/test.log" 2>&1 &
  bg_pid=$!
}
# tests_wait: waits for the background tests to end.
tests_wait() {
  [ -n "$bg_pid" ] || return 0
  bg_rc=0
  wait "$bg_pid" || bg_rc=$?
  bg_pid=""
}
# tests_join: waits for the background tests and prints their output.
tests_join() {
  tests_wait
  [ -n "$bg_rc" ] || return 0
  echo "=== $bg_preset: test (ran beside the next build; build/$bg_preset/test.log)"
  cat "build/$bg_preset/test.log"
  [ "$bg_rc" = 0 ] || status=1
  bg_rc=""
}
# unnice PID: PID and every process below it back to normal priority (a
# build that ran beside tests, once they have ended). Needs the privilege
# to raise a priority; without it the build just stays behind.
unnice() {
  local pids=("$1") all=()
  while [ ${#pids[@]} -gt 0 ]; do
    all+=("${pids[@]}")
    mapfile -t pids < <(pgrep -P "$(IFS=,; echo "${pids[*]}")" || true)
  done
  renice -n 0 -p "${all[@]}" >/dev/null 2>&1 || true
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

# A compiler cache when ccache is there and there is a cache to use (unless
# the caller has set up a compiler launcher already): the caller's
# (CCACHE_DIR, e.g. one that several clones share), or the clone's own once
# build/ccache exists (mkdir it to have one). A fresh clone builds without
# one: each of its compiles would miss, and a miss costs a test source about
# a quarter more CPU time than the compile alone (the cache hashes the whole
# precompiled header, preprocesses the source and stores the object), while
# the next run in the clone rebuilds only what changed all the same, from
# the build folders.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] &&
  { [ -n "${CCACHE_DIR:-}" ] || [ -d "$root/build/ccache" ]; }; then
  export CCACHE_DIR="${CCACHE_DIR:-$root/build/ccache}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan fuzz)
# The build: one compiler per core. The tests: two per core, since most of
# a test's time goes to waiting (for the servers, the processes it starts,
# the deadlines of what it checks), so one per core leaves the cores idle
# while they wait. Two per core is what the load check runs, beside a
# CPU-heavy load of one worker per core: every test has shown there that
# it keeps its time at that count.
jobs=$(nproc)
test_jobs=$((2 * jobs))
overlap=${QVA_CI_OVERLAP:-1}
# The load check builds every preset first and tests them afterwards.
[ "$under_load" = 0 ] || overlap=0
last=${presets[-1]}
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  unity=ON
  [ "$p" != default ] || unity=OFF
  (step "$p configure" cmake --preset "$p" -DQVA_UNITY=$unity -DQVA_WERROR=ON -DQVA_DEBUG_INFO=lines >/dev/null)
  if [ -n "$bg_pid" ]; then
    # Beside the previous preset's tests the build takes what they leave,
    # and all of the machine once they have ended.
    (step "$p build" nice -n 10 cmake --build --preset "$p" -j "$jobs") &
    build_pid=$!
    tests_wait
    unnice "$build_pid"
    build_rc=0
    wait "$build_pid" || build_rc=$?
    tests_join
    [ "$build_rc" = 0 ] || exit "$build_rc"
  else
    (step "$p build" cmake --build --preset "$p" -j "$jobs")
  fi
  if [ "$overlap" = 1 ] && [ "$p" != "$last" ]; then
    echo "=== $p: test (in the background, while the next preset builds)"
    tests_start "$p"
  elif [ "$under_load" = 0 ]; then
    echo "=== $p: test"
    (step "$p test" ctest --preset "$p" -j "$test_jobs") || status=1
  fi
done
if [ "$under_load" = 1 ]; then
  load_runs_all "${presets[@]}"
fi
exit $status
