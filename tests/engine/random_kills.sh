#!/bin/bash
# Random kills of the whole road, by hand (not run by CI): the simulated QV
# system serves instant messages, three calls and one large record; the real
# Sorvald is killed with SIGKILL at random moments, then runs to the end.
# Every record served must then be in its dated folder exactly once with its
# description, have exactly one complete set of index rows, and nothing may
# be left in Download but the confirmation note, nor any temporary file in
# the tree.
#
#   tests/engine/random_kills.sh [KILLS] [RECORDS] [LARGE_BYTES]
#
# Defaults: 30 kills, 2000 records (20 self-test messages, 3 calls, one large
# record of 100 MB, messages for the rest). Runs in build/random_kills
# (QVA_KILLS_DIR names another folder) on 127.0.0.3 (QVA_KILLS_ADDRESS).
# Needs the default build (Sorvald, libVelmora.so, quillet-cli, qv_system)
# and the sqlite3 command.
set -euo pipefail
cd "$(dirname "$0")/../.."

kills=${1:-30}
records=${2:-2000}
large=${3:-104857600}
run=${QVA_KILLS_DIR:-$PWD/build/random_kills}
address=${QVA_KILLS_ADDRESS:-127.0.0.3}
port=7457
build=build/default
messages=$((records - 20 - 3 - 1))

rm -rf "$run"
mkdir -p "$run/bin" "$run/keys" "$run/archive" "$run/db"
cp "$build/src/Sorvald" "$build/src/libVelmora.so" "$run/bin/"
export SORVALD_KEY_DIR=$run/keys

qv_pid=
sorvald_pid=
stop_all() {
  for pid in $sorvald_pid $qv_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

"$build/tests/qv_system" --address "$address" --self-test 0 --recordings 1 --messages "$messages" \
  --large "$large" >"$run/qv_system.log" 2>&1 &
qv_pid=$!
for _ in $(seq 600); do
  grep -q '^ready ' "$run/qv_system.log" && break
  sleep 0.1
done
grep -q '^ready ' "$run/qv_system.log" || { cat "$run/qv_system.log" >&2; exit 1; }

printf '%s\n' init load "add-archive $address" \
  "set $address:storage_root \"$run/archive\" params" "set $address:storage_path / params" \
  "set db_root \"$run/\" params" "set db_path db/ params" \
  "set service_port $port params" "set service_password kills params" save done |
  QUILLET_PROGRAM_DIR=$run/bin "$build/tools/quillet-cli" >"$run/quillet.log"

start_sorvald() {
  (cd "$run" && SORVALD_SERVICE_ADDRESS=127.0.0.1 exec "$run/bin/Sorvald" -debug) >>"$run/sorvald.log" 2>&1 &
  sorvald_pid=$!
}

# Kills at random moments (0.3 to 3 s after each start).
for k in $(seq "$kills"); do
  start_sorvald
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.3 + 2.7 * r / 32767 }')"
  kill -KILL "$sorvald_pid"
  wait "$sorvald_pid" 2>/dev/null || true
  echo "kill $k: $(find "$run/archive" -name '*.descr' | wc -l) described"
done

# One run to the end: until every record is indexed and Download is empty.
start_sorvald
count() { sqlite3 "$run/db/archive.db" "select count(*) from media;" 2>/dev/null || echo 0; }
left() { find "$run/archive/Download" -type f ! -name '.confirm-*' | wc -l; }
for _ in $(seq 1800); do
  [ "$(count)" -ge "$records" ] && [ "$(left)" -eq 0 ] && break
  sleep 1
done
sleep 5
kill -KILL "$sorvald_pid"
wait "$sorvald_pid" 2>/dev/null || true
sorvald_pid=

# The figures.
described=$(find "$run/archive" -path "$run/archive/Download" -prune -o -name '*.descr' -print | wc -l)
data=$(find "$run/archive" -path "$run/archive/Download" -prune -o -type f ! -name '*.descr' ! -name '.*' \
  ! -name '*.counter' ! -name '*.lock' -print | wc -l)
distinct=$(find "$run/archive" -path "$run/archive/Download" -prune -o -type f ! -name '*.descr' ! -name '.*' \
  ! -name '*.counter' ! -name '*.lock' -print | while read -r f; do cat "${f%.*}.descr" "$f" | sha256sum; done | sort -u | wc -l)
unindexed=$(comm -13 <(sqlite3 "$run/db/archive.db" "select FILENAME from media;" | sort) \
  <(find "$run/archive" -path "$run/archive/Download" -prune -o -type f ! -name '*.descr' ! -name '.*' \
  ! -name '*.counter' ! -name '*.lock' -print | sort) | wc -l)
rows=$(sqlite3 "$run/db/archive.db" "select count(*) || ' ' || count(distinct FILENAME) from media;")
half=$(sqlite3 "$run/db/archive.db" \
  "select count(*) from media where MEDIA_ID not in (select MEDIA_ID from participants);")
temporaries=$(find "$run/archive" -type f \( -name '.arcWav*' -o -name '*.part' -o -name '*.tmp' -o -name '*.new' \
  -o -name '*.download' -o -name '*.savedescr' -o -name '*.tmpdescr' \) | wc -l)
large_size=$(sqlite3 "$run/db/archive.db" "select FILENAME from media where MEDIA_TYPE = 'fax';" | xargs stat -c %s)

echo "served $records, kills $kills"
echo "described $described, data files $data, distinct records $distinct"
echo "index rows / distinct files: $rows, rows without participants: $half, files without a row: $unindexed"
echo "left in Download: $(left), temporaries: $temporaries, large record: $large_size of $large bytes"
lost=$((records - distinct))
doubled=$((data - distinct))
echo "lost $lost, doubled $doubled, unindexed $unindexed, half-written $half"
[ "$lost" -eq 0 ] && [ "$doubled" -eq 0 ] && [ "$unindexed" -eq 0 ] && [ "$half" -eq 0 ] && \
  [ "$temporaries" -eq 0 ] && [ "$described" -eq "$records" ] && [ "$large_size" -eq "$large" ]
