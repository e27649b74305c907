# Starts and stops the servers the tests need. Sourced by scripts/test.sh.
# Each server listens on loopback only and keeps its state under build/servers.
#
# MariaDB: a private server (own data directory, socket, and a free port on
# 127.0.0.1) with the databases "qvarchive" (the tests' data source) and
# "qvarchive_other" (a second database the account sees), and the account
# "qva", whose
# random password is kept in build/servers/mariadb/password (mode 600) and
# never put in the environment or an ODBC file. The tests reach it through
# the data source named by QVA_ODBC_DSN in the private ODBC files under
# ODBCSYSINI/ODBCINI, with QVA_ODBC_USER and QVA_ODBC_PASSWORD_FILE.
# The account may also create databases named qvr_* (the replication tests
# make a source and a target per test) and qvi_* (the archive index tests
# make one per test), and the server's general log
# (QVA_MARIADB_GENERAL_LOG) shows every statement it ran.
#
# The same server stands for a QV system's CDR database and for an external
# CDR database of the replication tests: "cdrdb" (holding only the table
# "version"), read by an account whose name and password are both the
# account word (random, in build/servers/mariadb/cdr_account), and "cdrext",
# written by the account "cdrext" (random password in cdrext_password); each
# account has rights on its own database only. A second account of the
# same kind (cdr_limited_account) may read the replication tests' qvr_*
# databases over one connection at a time, as a QV system at its limit.
# Data sources: QVA_CDR_DSN
# (the driver alone: the replication names database and socket itself),
# QVA_CDREXT_DSN, and QVA_SQLITE_EXT_DSN (an external database of a kind
# the replication does not support, when the SQLite ODBC driver is there).

qva_servers_root() {
  (cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
}

# Stops the MariaDB server that a previous start left, found by its pid file
# and checked to be ours (its command line names our data directory).
qva_mariadb_stop() {
  local dir="$1" pid i
  [ -f "$dir/mariadbd.pid" ] || return 0
  pid=$(cat "$dir/mariadbd.pid" 2>/dev/null || true)
  rm -f "$dir/mariadbd.pid"
  [ -n "$pid" ] || return 0
  if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$dir/data"; then
    return 0
  fi
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

qva_mariadb_start() {
  local root dir driver sqlite_driver port user_opt i python
  root=$(qva_servers_root)
  dir="$root/build/servers/mariadb"
  qva_mariadb_stop "$dir"
  driver=$(dpkg -L odbc-mariadb 2>/dev/null | grep '/libmaodbc\.so$' | head -n 1 || true)
  if [ -z "$driver" ] || ! command -v mariadbd >/dev/null || ! command -v mariadb-install-db >/dev/null; then
    echo "servers.sh: mariadb-server or odbc-mariadb is missing; the ODBC tests will skip" >&2
    return 0
  fi
  # A fresh server every run: a few seconds, and no state from older runs.
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/odbc" "$dir/tmp"
  chmod 700 "$dir"
  (umask 077 && openssl rand -hex 16 >"$dir/password" && echo "cdr$(openssl rand -hex 8)" >"$dir/cdr_account" &&
    echo "cdr$(openssl rand -hex 8)" >"$dir/cdr_limited_account" &&
    openssl rand -hex 16 >"$dir/cdrext_password")
  python=/usr/bin/python3
  [ -x "$python" ] || python=$(command -v python3)
  port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # mariadbd refuses to run as root unless told to.
  user_opt=()
  [ "$(id -u)" = 0 ] && user_opt=(--user=root)

  if ! mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
    echo "servers.sh: mariadb-install-db failed, see $dir/install.log" >&2
    return 1
  fi
  # Run at every start of the server, before it takes connections: the
  # database, the test account, and a root account nobody can log in to.
  (
    umask 077
    local pw cdr ext lim
    pw=$(cat "$dir/password")
    cdr=$(cat "$dir/cdr_account")
    lim=$(cat "$dir/cdr_limited_account")
    ext=$(cat "$dir/cdrext_password")
    cat >"$dir/init.sql" <<EOF
CREATE DATABASE IF NOT EXISTS qvarchive CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS qvarchive_other CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'qva'@'localhost' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'qva'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL ON qvarchive.* TO 'qva'@'localhost';
GRANT ALL ON qvarchive.* TO 'qva'@'127.0.0.1';
GRANT ALL ON qvarchive_other.* TO 'qva'@'localhost';
GRANT ALL ON \`qvr\\_%\`.* TO 'qva'@'localhost';
GRANT ALL ON \`qvi\\_%\`.* TO 'qva'@'localhost';
CREATE DATABASE IF NOT EXISTS cdrdb CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS cdrdb.version (CreatedAt datetime, version smallint);
INSERT INTO cdrdb.version SELECT '2024-03-01 10:00:00', 7 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM cdrdb.version);
CREATE USER IF NOT EXISTS '$cdr'@'localhost' IDENTIFIED BY '$cdr';
CREATE USER IF NOT EXISTS '$cdr'@'127.0.0.1' IDENTIFIED BY '$cdr';
GRANT SELECT ON cdrdb.* TO '$cdr'@'localhost';
GRANT SELECT ON cdrdb.* TO '$cdr'@'127.0.0.1';
CREATE USER IF NOT EXISTS '$lim'@'localhost' IDENTIFIED BY '$lim' WITH MAX_USER_CONNECTIONS 1;
GRANT SELECT ON \`qvr\\_%\`.* TO '$lim'@'localhost';
CREATE DATABASE IF NOT EXISTS cdrext CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'cdrext'@'localhost' IDENTIFIED BY '$ext';
GRANT ALL ON cdrext.* TO 'cdrext'@'localhost';
GRANT ALL ON cdrext.* TO 'qva'@'localhost';
ALTER USER 'root'@'localhost' IDENTIFIED BY '$(openssl rand -hex 16)';
EOF
    cat >"$dir/client.cnf" <<EOF
[client]
user=qva
password=$pw
socket=$dir/mysqld.sock
EOF
  )
  # Its own zone is two hours east of UTC (a POSIX zone text, no tzdata
  # needed), so that a session in 'SYSTEM' reads other times than one in
  # '+00:00'.
  # A throw-away server keeps nothing across a crash of the machine, so it
  # flushes nothing to disk itself: no log flush per commit, no doublewrite
  # buffer, no sync of data files or table definitions (the tests create
  # and drop many tables). What a statement leaves is the same for every
  # other session; only the durability a power cut would test is gone.
  # Its temporary files stay in its own folder: a MariaDB server that starts
  # deletes every "#sql…" file in its temporary folder, and in a shared
  # /tmp those of the servers already running (this one's while a Galera
  # node of the tests starts again, another clone's while its servers
  # start) went with them, which failed their statements or crashed them.
  TZ=UTC-2 mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --tmpdir="$dir/tmp" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/error.log" --init-file="$dir/init.sql" --skip-log-bin \
    --general-log=1 --general-log-file="$dir/general.log" \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --max-connections=200 \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \
    --sync-binlog=0 --skip-sync-frm \
    >/dev/null 2>&1 </dev/null &
  for i in $(seq 1 300); do
    if mariadb-admin --defaults-extra-file="$dir/client.cnf" ping >/dev/null 2>&1; then
      break
    fi
    sleep 0.2
  done
  if ! mariadb-admin --defaults-extra-file="$dir/client.cnf" ping >/dev/null 2>&1; then
    echo "servers.sh: MariaDB did not start, see $dir/error.log" >&2
    return 1
  fi

  sqlite_driver=$(dpkg -L libsqliteodbc 2>/dev/null | grep '/libsqlite3odbc\.so$' | head -n 1 || true)
  cat >"$dir/odbc/odbcinst.ini" <<EOF
[MariaDB]
Description=MariaDB Connector/ODBC
Driver=$driver
EOF
  if [ -n "$sqlite_driver" ]; then
    cat >>"$dir/odbc/odbcinst.ini" <<EOF
[SQLite3]
Description=SQLite3 ODBC Driver
Driver=$sqlite_driver
EOF
  fi
  cat >"$dir/odbc/odbc.ini" <<EOF
[qvarchive]
Driver=MariaDB
SERVER=localhost
SOCKET=$dir/mysqld.sock
DATABASE=qvarchive
CHARSET=utf8mb4
[qvcdr]
Driver=MariaDB
[cdrext]
Driver=MariaDB
SERVER=localhost
SOCKET=$dir/mysqld.sock
DATABASE=cdrext
EOF
  export QVA_SQLITE_EXT_DSN=
  if [ -n "$sqlite_driver" ]; then
    cat >>"$dir/odbc/odbc.ini" <<EOF
[sqliteext]
Driver=SQLite3
Database=$dir/sqliteext.db
EOF
    export QVA_SQLITE_EXT_DSN=sqliteext
  fi
  export ODBCSYSINI="$dir/odbc"
  export ODBCINI="$dir/odbc/odbc.ini"
  export QVA_ODBC_DSN=qvarchive
  export QVA_ODBC_USER=qva
  export QVA_ODBC_PASSWORD_FILE="$dir/password"
  export QVA_MARIADB_SOCKET="$dir/mysqld.sock"
  export QVA_MARIADB_PORT="$port"
  export QVA_MARIADB_GENERAL_LOG="$dir/general.log"
  export QVA_CDR_DSN=qvcdr
  export QVA_CDR_ACCOUNT_FILE="$dir/cdr_account"
  export QVA_CDR_LIMITED_ACCOUNT_FILE="$dir/cdr_limited_account"
  export QVA_CDREXT_DSN=cdrext
  export QVA_CDREXT_USER=cdrext
  export QVA_CDREXT_PASSWORD_FILE="$dir/cdrext_password"
  echo "servers.sh: MariaDB on 127.0.0.1:$port and $dir/mysqld.sock"
}

# Galera: a cluster of three MariaDB nodes, each on its own loopback
# address (QVA_GALERA_ADDRESSES, default 127.0.9.1-3) with the usual ports
# (client 3306, group communication 4567, incremental transfer 4568, state
# transfer 4444), its own data directory, socket and "start.sh"
# ("start.sh again" starts it again after a kill) under
# build/servers/galera/nodeN.
# The first node is initialised and begins the cluster; the others join it
# empty and receive its state by rsync. A node started again takes only
# what it missed, by the incremental transfer, through the cluster's own
# state transfer (scripts/wsrep_sst_qva_ist, linked into galera/bin) that
# leaves out rsync's round when there is nothing to copy. The cluster
# holds the database "qvgalera" and the account "qva" with the single
# server's password; the data sources
# qvgalera1..3 in the private ODBC files reach one node each, and
# nodeN/client.cnf is each node's mariadb client file. The cluster starts
# in the background while the tests run: QVA_GALERA_DIR names its folder,
# whose file "state" reads "ready" once the three nodes are one cluster or
# "failed: <why>" (the Galera tests then skip with that reason). A cluster
# that cannot start never fails the test command.
qva_galera_addresses() {
  echo "${QVA_GALERA_ADDRESSES:-127.0.9.1 127.0.9.2 127.0.9.3}"
}

qva_galera_stop() {
  local dir="$1" n
  for n in 1 2 3; do
    qva_mariadb_stop "$dir/node$n"
  done
}

# Writes nodeN/start.sh for node n at address addr; the first node's takes
# "new" as its argument to begin the cluster.
qva_galera_node_script() {
  local dir="$1" node="$1/node$2" n="$2" addr="$3" cluster="$4" user_opt="" timeouts
  [ "$(id -u)" = 0 ] && user_opt="--user=root"
  timeouts="evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S;evs.join_retrans_period=PT0.5S"
  cat >"$node/start.sh" <<EOF
#!/bin/sh
# Starts galera node $n ("new" begins the cluster) and returns at once.
# A joining node receives the whole state into an empty data folder that
# the transfer's rsync daemon (nobody, when started as root) may write.
# "again" starts a node that was killed on its own data folder, from the
# position its storage had reached, so that it rejoins by the incremental
# transfer of what it missed instead of the whole state; "recover" finds
# that position alone (the server's recovery pass, which never joins the
# cluster), for an "again" after it that no server start came between.
# Like the single server, a node keeps its temporary files in a folder of
# its own (a starting server deletes the "#sql…" files of its temporary
# folder) and flushes nothing to disk itself (a kill of
# the process loses nothing the system has been given). Its peers run on
# this machine's loopback, where nothing is lost or late on the way: a
# member silent for 3 s (three keepalives; a loaded machine delays one by
# under a second) is suspected, and dropped from the cluster once all
# suspect it, instead of after 5 s; one silent for 6 s is dropped in any
# case, and joins are sent again every 0.5 s instead of every second.
PATH="$dir/bin:\$PATH"
export PATH
run() {
  mkdir -p "$node/tmp"
  exec mariadbd --no-defaults $user_opt --datadir="$node/data" --socket="$node/mysqld.sock" --tmpdir="$node/tmp" \\
    --port=3306 --bind-address=$addr --pid-file="$node/mariadbd.pid" --log-error="$node/error.log" \\
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 --default-storage-engine=InnoDB \\
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 \\
    --innodb-doublewrite=0 --innodb-flush-method=nosync --skip-sync-frm \\
    --max-connections=100 --wsrep-on=ON --wsrep-provider=/usr/lib/galera/libgalera_smm.so \\
    --wsrep-cluster-name=qva_galera --wsrep-cluster-address=gcomm://$cluster \\
    --wsrep-node-address=$addr --wsrep-node-name=node$n --wsrep-sst-method=qva_ist \\
    --wsrep-sst-receive-address=$addr:4444 \\
    --wsrep-provider-options="gmcast.listen_addr=tcp://$addr:4567;ist.recv_addr=$addr:4568;gcache.size=32M;$timeouts" "\$@"
}
# Each start in a shell of its own that becomes the server: neither it nor
# a shell waiting for it keeps the caller's output open (a test whose
# output ends only when its processes have ended would wait for the
# server).
# The pid file names the new server at once (it writes the same number
# itself later), so that a caller sees a start that failed as a process gone.
recover() {
  rm -f "$node/recover.log"
  (run --wsrep-recover --log-error="$node/recover.log") >/dev/null 2>&1 </dev/null
}
case "\$1" in
  recover)
    recover
    exit 0
    ;;
  new) run --wsrep-new-cluster >/dev/null 2>&1 </dev/null & ;;
  again)
    [ "$node/recover.log" -nt "$node/error.log" ] || recover
    position=\$(sed -n 's/.*WSREP: Recovered position: *//p' "$node/recover.log" | tail -n 1)
    run \${position:+--wsrep-start-position=\$position} >/dev/null 2>&1 </dev/null & ;;
  *)
    rm -rf "$node/data" && mkdir -m 777 "$node/data"
    run >/dev/null 2>&1 </dev/null & ;;
esac
echo \$! >"$node/mariadbd.pid"
EOF
  chmod 755 "$node/start.sh"
}

# The size of the cluster as node n sees it; empty while it does not answer.
qva_galera_size() {
  mariadb --defaults-extra-file="$1/node$2/client.cnf" -N -B -e "show status like 'wsrep_cluster_size'" 2>/dev/null |
    awk '{print $2}'
}

qva_galera_run() {
  local dir="$1" i size=""
  sh "$dir/node1/start.sh" new
  for i in $(seq 1 300); do
    mariadb --defaults-extra-file="$dir/root.cnf" -e "select 1" >/dev/null 2>&1 && break
    sleep 0.2
  done
  if ! mariadb --defaults-extra-file="$dir/root.cnf" <"$dir/init.sql" >"$dir/init.log" 2>&1; then
    echo "failed: the first node did not start, see $dir/node1/error.log" >"$dir/state"
    return 0
  fi
  sh "$dir/node2/start.sh"
  sh "$dir/node3/start.sh"
  for i in $(seq 1 600); do
    size=$(qva_galera_size "$dir" 1)
    if [ "$size" = 3 ] && [ -n "$(qva_galera_size "$dir" 2)" ] && [ -n "$(qva_galera_size "$dir" 3)" ]; then
      echo ready >"$dir/state"
      return 0
    fi
    sleep 0.2
  done
  echo "failed: the cluster has ${size:-no} node(s) after 120 s, see $dir/node*/error.log" >"$dir/state"
}

qva_galera_start() {
  local root dir mariadb_dir pw addrs cluster n addr user_opt=()
  root=$(qva_servers_root)
  dir="$root/build/servers/galera"
  mariadb_dir="$root/build/servers/mariadb"
  qva_galera_stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  export QVA_GALERA_DIR="$dir"
  if [ ! -f /usr/lib/galera/libgalera_smm.so ] || ! command -v rsync >/dev/null; then
    echo "failed: galera-4 or rsync is not installed" >"$dir/state"
    return 0
  fi
  if [ ! -f "$mariadb_dir/password" ] || [ ! -f "$mariadb_dir/odbc/odbc.ini" ]; then
    echo "failed: the single MariaDB server did not start" >"$dir/state"
    return 0
  fi
  pw=$(cat "$mariadb_dir/password")
  addrs=$(qva_galera_addresses)
  cluster=$(for addr in $addrs; do printf '%s:4567,' "$addr"; done)
  cluster=${cluster%,}
  mkdir -p "$dir/bin"
  ln -s "$root/scripts/wsrep_sst_qva_ist" "$dir/bin/wsrep_sst_qva_ist"
  n=0
  for addr in $addrs; do
    n=$((n + 1))
    # The state transfer's rsync daemon on a joiner runs as nobody.
    mkdir -p "$dir/node$n/data"
    chmod 777 "$dir/node$n" "$dir/node$n/data"
    qva_galera_node_script "$dir" "$n" "$addr" "$cluster"
    (umask 077 && printf '[client]\nuser=qva\npassword=%s\nsocket=%s\ndatabase=qvgalera\n' "$pw" \
      "$dir/node$n/mysqld.sock" >"$dir/node$n/client.cnf")
    printf '[qvgalera%s]\nDriver=MariaDB\nSERVER=localhost\nSOCKET=%s\nDATABASE=qvgalera\nCHARSET=utf8mb4\n' \
      "$n" "$dir/node$n/mysqld.sock" >>"$mariadb_dir/odbc/odbc.ini"
  done
  chmod 755 "$dir"
  [ "$(id -u)" = 0 ] && user_opt=(--user=root)
  if ! mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/node1/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
    echo "failed: mariadb-install-db failed, see $dir/install.log" >"$dir/state"
    return 0
  fi
  (umask 077 && printf '[client]\nuser=root\nsocket=%s\n' "$dir/node1/mysqld.sock" >"$dir/root.cnf" &&
    printf "CREATE DATABASE IF NOT EXISTS qvgalera CHARACTER SET utf8mb4;\nCREATE USER IF NOT EXISTS 'qva'@'localhost' IDENTIFIED BY '%s';\nGRANT ALL ON qvgalera.* TO 'qva'@'localhost';\n" \
      "$pw" >"$dir/init.sql")
  qva_galera_run "$dir" >/dev/null 2>&1 </dev/null &
  echo "servers.sh: Galera cluster starting on $addrs (state in $dir/state)"
}

servers_start() {
  qva_mariadb_start
  qva_galera_start
}
servers_stop() {
  qva_mariadb_stop "$(qva_servers_root)/build/servers/mariadb"
  qva_galera_stop "$(qva_servers_root)/build/servers/galera"
}
