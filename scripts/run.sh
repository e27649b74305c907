#!/usr/bin/env bash
# Shows the main job on a fresh Debian 12 machine, with nothing outside the
# project: installs what is needed, builds, starts the simulated QV system on
# a loopback address (twenty instant messages and three recorded calls, in
# G.711 mu-law, G.711 A-law and G.729), configures one archive entry for it
# with quillet-cli (the project's own settings code), runs Sorvald in the
# console, prints what was archived and indexed and how to query it, and
# keeps running until Ctrl-C, which stops everything it started.
#
# Everything of a run lives in one folder, made afresh each time: the
# programs and their "config.bini" (bin/), the key container (keys/), the
# archive (archive/), the index (db/archive.db) and the logs.
#
# Environment:
#   QVA_SKIP_SETUP=1     skip the package installation
#   QVA_RUN_DIR          the run's folder (build/run)
#   QVA_RUN_ADDRESS      the simulated QV system's address (127.0.0.2)
#   QVA_RUN_PORT         Sorvald's service port, on 127.0.0.1 (7456)
#   QVA_RUN_PASSWORD     the service password (a random one)
#   QVA_RUN_CALL_SECONDS the length of each recorded call (5)
#   QVA_RUN_WAIT         seconds to wait for the records (120)
#   QVA_RUN_EXIT=1       stop everything after the report instead of waiting
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "${QVA_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target Sorvald Velmora Quillet quillet-cli qv_system

run=${QVA_RUN_DIR:-$root/build/run}
address=${QVA_RUN_ADDRESS:-127.0.0.2}
port=${QVA_RUN_PORT:-7456}
password=${QVA_RUN_PASSWORD:-$(openssl rand -hex 12)}
call_seconds=${QVA_RUN_CALL_SECONDS:-5}
wait_seconds=${QVA_RUN_WAIT:-120}
expected=$((20 + 3))
case "$address" in
  127.*) ;;
  *) echo "QVA_RUN_ADDRESS must be a loopback address (127.x.y.z)" >&2; exit 2 ;;
esac

build=build/default
engine=
for f in "$build/src/libVelmora.so" "$build/src/engine/libVelmora.so"; do
  if [ -f "$f" ]; then engine=$f; break; fi
done
[ -n "$engine" ] || { echo "libVelmora.so was not built" >&2; exit 1; }

rm -rf "$run"
mkdir -p "$run/bin" "$run/keys" "$run/archive" "$run/db" "$run/downloads"
cp "$build/src/Sorvald" "$engine" "$run/bin/"
export SORVALD_KEY_DIR=$run/keys

qv_pid=
sorvald_pid=
# Stops what this script started, by process id: SIGTERM, then SIGKILL
# after 10 s, and waits for each.
stop_all() {
  trap - INT TERM EXIT
  for pid in $sorvald_pid $qv_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $sorvald_pid $qv_pid; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'echo; echo "Stopping..."; stop_all; exit 130' INT TERM
trap stop_all EXIT

echo "== The simulated QV system on $address"
"$build/tests/qv_system" --address "$address" --self-test 0 --recordings "$call_seconds" \
  >"$run/qv_system.log" 2>&1 &
qv_pid=$!
for _ in $(seq 300); do
  grep -q '^ready ' "$run/qv_system.log" && break
  kill -0 "$qv_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$run/qv_system.log"; then
  echo "The simulated QV system did not start (is $address:7100 taken?):" >&2
  cat "$run/qv_system.log" >&2
  exit 1
fi
sed 's/^/   /' "$run/qv_system.log"

echo "== One archive entry for it, written by quillet-cli into $run/bin/config.bini"
printf '%s\n' init load "add-archive $address" \
  "set $address:storage_root \"$run/archive\" params" "set $address:storage_path / params" \
  "set db_root \"$run/\" params" "set db_path db/ params" \
  "set service_port $port params" "set service_password \"$password\" params" \
  save done |
  QUILLET_PROGRAM_DIR=$run/bin "$build/tools/quillet-cli" >"$run/quillet.log"
if grep -qv '^true$' "$run/quillet.log"; then
  echo "quillet-cli failed:" >&2
  cat "$run/quillet.log" >&2
  exit 1
fi

echo "== Sorvald in the console (output in $run/sorvald.log)"
(cd "$run" && SORVALD_SERVICE_ADDRESS=127.0.0.1 exec "$run/bin/Sorvald" -debug) >"$run/sorvald.log" 2>&1 &
sorvald_pid=$!

count_rows() {
  [ -f "$run/db/archive.db" ] || { echo 0; return; }
  sqlite3 -cmd '.timeout 5000' "$run/db/archive.db" 'select count(*) from media;' 2>/dev/null || echo 0
}
echo -n "   waiting for $expected records to be archived and indexed"
for _ in $(seq "$wait_seconds"); do
  kill -0 "$sorvald_pid" 2>/dev/null || { echo; echo "Sorvald ended; see $run/sorvald.log" >&2; exit 1; }
  rows=$(count_rows)
  [ "${rows:-0}" -ge "$expected" ] && break
  echo -n .
  sleep 1
done
echo " $(count_rows) indexed"

echo "== Status, asked through quillet-cli"
printf '%s\n' init load "get $address:da status" "get service status" done |
  QUILLET_PROGRAM_DIR=$run/bin "$build/tools/quillet-cli" 2>&1 | sed -n '3,4p' |
  paste -d' ' <(printf '   %s\n' "$address:da:" "service:") - || true

echo "== Records per type in the storage tree"
shopt -s nullglob
for type_dir in "$run/archive"/*/; do
  type=$(basename "$type_dir")
  [ "$type" = Download ] && continue
  n=$(find "$type_dir" -type f -name '[0-9]*' ! -name '*.descr' | wc -l)
  echo "   $type: $n"
done
echo "== Files in the storage tree ($run/archive)"
(cd "$run/archive" && find . -type f | sort | sed 's|^\./|   |')
for wav in $(find "$run/archive" -name '*.wav' | sort); do
  echo "   ${wav#"$run/archive/"}: $(sox --i -D "$wav") s, $(sox --i -e "$wav")"
done
echo "== Rows in the index ($run/db/archive.db)"
sql() { sqlite3 -cmd '.timeout 5000' "$@" 2>/dev/null || true; }
if [ -f "$run/db/archive.db" ]; then
  sql "$run/db/archive.db" 'select MEDIA_TYPE, count(*) from media group by MEDIA_TYPE;' |
    sed 's/^\([^|]*\)|/   type \1: rows /'
  sql -header -column "$run/db/archive.db" \
    'select MEDIA_ID, MEDIA_TYPE, CALL_ID, FILENAME from media order by MEDIA_ID;' | sed 's/^/   /'
else
  echo "   none yet: is the engine running? (see $run/sorvald.log)"
fi

# Debian's interpreter, resolved once (a version-manager shim first on the
# PATH would take seconds for each start).
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
client="$python tests/peers/ui_db_client.py 127.0.0.1 $port $password"
first_call=
all_ids=
if [ -f "$run/db/archive.db" ]; then
  first_call=$(sql "$run/db/archive.db" "select MEDIA_ID from media where FILENAME like '%.wav' order by MEDIA_ID limit 1;")
  all_ids=$(sql "$run/db/archive.db" "select group_concat(MEDIA_ID) from media;")
fi
echo "== Querying it with the Python client (the service password is the third argument)"
echo "   \$ $client auth status \"sql:select count(*) from media\""
$client auth status "sql:select count(*) from media" 2>&1 | sed 's/^/   /' || true
if [ -n "$all_ids" ]; then
  echo "   \$ $client auth \"search:all:$all_ids:instant,message\""
  $client auth "search:all:$all_ids:instant,message" 2>&1 | sed 's/^/   /' || true
fi
if [ -n "$first_call" ]; then
  echo "   \$ $client auth download:$first_call:$run/downloads"
  $client auth "download:$first_call:$run/downloads" 2>&1 | sed 's/^/   /' || true
  if [ -f "$run/downloads/$first_call" ]; then
    # The client names the file by the record's id; sox needs the type.
    cp "$run/downloads/$first_call" "$run/downloads/$first_call.wav"
    echo "   $run/downloads/$first_call.wav: $(sox --i -D "$run/downloads/$first_call.wav") s," \
      "$(sox --i -e "$run/downloads/$first_call.wav")"
  fi
fi

if [ "${QVA_RUN_EXIT:-0}" = 1 ]; then
  exit 0
fi
echo "== Sorvald keeps archiving; press Ctrl-C to stop it and the simulated QV system"
wait "$sorvald_pid" || true
