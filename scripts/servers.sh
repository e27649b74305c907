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
# account has rights on its own database only. Data sources: QVA_CDR_DSN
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
  mkdir -p "$dir/data" "$dir/odbc"
  chmod 700 "$dir"
  (umask 077 && openssl rand -hex 16 >"$dir/password" && echo "cdr$(openssl rand -hex 8)" >"$dir/cdr_account" &&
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
    local pw cdr ext
    pw=$(cat "$dir/password")
    cdr=$(cat "$dir/cdr_account")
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
  TZ=UTC-2 mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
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
  export QVA_CDREXT_DSN=cdrext
  export QVA_CDREXT_USER=cdrext
  export QVA_CDREXT_PASSWORD_FILE="$dir/cdrext_password"
  echo "servers.sh: MariaDB on 127.0.0.1:$port and $dir/mysqld.sock"
}

servers_start() {
  qva_mariadb_start
}
servers_stop() {
  qva_mariadb_stop "$(qva_servers_root)/build/servers/mariadb"
}
