#!/usr/bin/env bash
# The side-by-side suite: VelmSQL (host level 27, against velmhost), psqlODBC's ANSI driver
# (against a private PostgreSQL) and the SQLite ODBC driver (in process, on the file velmhost
# serves), all through the unixODBC driver manager, on the same rows. Prints the comparison
# table (see bench/README.md). Installs nothing and writes nothing outside one temporary folder.
#
#   bench/compare/run.sh [--rows N] [--rounds N] [--inserts N] [--connects N] [--cg-rows N]
#                        [--build DIR] [--tmp DIR] [--timeout SECONDS] [--keep]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

rows=1000000
rounds=5
inserts=20000
connects=50
cg_rows=50000
build=$root/build
tmp_base=
timeout_s=1800
keep=0

usage() {
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  cat <<'TEXT'

  --rows N        rows in the fetched table (default 1000000)
  --rounds N      interleaved rounds; the table shows medians (default 5)
  --inserts N     prepared INSERTs per round and driver (default 20000)
  --connects N    connect + disconnect pairs per round and driver (default 50)
  --cg-rows N     rows fetched under callgrind (default 50000, at most --rows)
  --build DIR     the build folder with bin/velmhost, bin/compare_client, lib/ (default build)
  --tmp DIR       where the temporary folder goes (default /dev/shm when it is a tmpfs with
                  room, else $TMPDIR or /tmp)
  --timeout S     the bound on any one step: a load, a server start, a client run (default 1800)
  --keep          keep the temporary folder (logs, configuration, callgrind and strace files)
TEXT
}

die() {
  echo "run.sh: $*" >&2
  exit 1
}

number() {
  [[ "$2" =~ ^[0-9]+$ ]] || die "$1 needs a whole number, not '$2'"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --rows | --rounds | --inserts | --connects | --cg-rows | --timeout)
      [ $# -ge 2 ] || die "$1 needs a value"
      number "$1" "$2"
      case "$1" in
        --rows) rows=$2 ;;
        --rounds) rounds=$2 ;;
        --inserts) inserts=$2 ;;
        --connects) connects=$2 ;;
        --cg-rows) cg_rows=$2 ;;
        --timeout) timeout_s=$2 ;;
      esac
      shift 2 ;;
    --build) [ $# -ge 2 ] || die "--build needs a folder"; build=$2; shift 2 ;;
    --tmp) [ $# -ge 2 ] || die "--tmp needs a folder"; tmp_base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for n in "$rows" "$rounds" "$inserts" "$connects" "$cg_rows" "$timeout_s"; do
  [ "$n" -ge 1 ] || die "every count and the timeout must be at least 1"
done
[ "$cg_rows" -le "$rows" ] || cg_rows=$rows
load_start="$(uptime) ; nproc $(nproc)"

# ---- what the run needs -------------------------------------------------------------------

# Debian package, and what of it the run uses.
needed=(
  "postgresql:initdb, pg_ctl and postgres for a private cluster; psql to load it"
  "odbc-postgresql:psqlODBC, the ANSI driver psqlodbca.so"
  "libsqliteodbc:the SQLite ODBC driver libsqlite3odbc.so"
  "libodbc2:the unixODBC driver manager"
  "python3-pyodbc:pyodbc, for the fetchall workload"
  "valgrind:callgrind, for instructions per row"
  "strace:system calls per 1000 rows"
  "sqlite3:the sqlite3 shell, to load the SQLite file"
  "procps:uptime"
  "util-linux:runuser or setpriv, to run PostgreSQL as an unprivileged user"
)
missing=()
for entry in "${needed[@]}"; do
  package=${entry%%:*}
  # One line per architecture of a multi-arch package.
  if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed; then
    missing+=("$package")
    echo "run.sh: missing Debian package $package (${entry#*:})" >&2
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  die "install them first (as root): apt-get install -y ${missing[*]}"
fi

find_one() {  # the first existing file among the patterns
  local f
  for f in "$@"; do [ -e "$f" ] && { echo "$f"; return 0; }; done
  return 1
}
psql_driver=$(find_one /usr/lib/*/odbc/psqlodbca.so /usr/lib/odbc/psqlodbca.so) ||
  die "psqlodbca.so not found (package odbc-postgresql)"
sqlite_driver=$(find_one /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so) ||
  die "libsqlite3odbc.so not found (package libsqliteodbc)"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ] && [ -x "$pg_bin/pg_ctl" ] ||
  die "initdb and pg_ctl not found under /usr/lib/postgresql/*/bin (package postgresql)"
for tool in psql sqlite3 valgrind callgrind_annotate strace timeout; do
  command -v "$tool" >/dev/null || die "$tool not found on PATH"
done
# Debian's python, the one python3-pyodbc is for (not another python3 earlier on PATH).
python=/usr/bin/python3
"$python" -c 'import pyodbc' 2>/dev/null || die "$python cannot import pyodbc (package python3-pyodbc)"

[ -d "$build" ] || die "no build folder $build"
build=$(cd "$build" && pwd)
for f in bin/velmhost bin/compare_client lib/libqvlsql64.so lib/libqvlstp64.so; do
  [ -e "$build/$f" ] || die "$build/$f is missing: build it first, e.g.
  scripts/build.sh plain velmhost qvlsql64 qvlstp64 compare_client"
done

# ---- the temporary folder -----------------------------------------------------------------

# Commits should cost no disk flush for any of the three: a tmpfs is used when there is one.
if [ -z "$tmp_base" ]; then
  tmp_base=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" = tmpfs ]; then
    free_kb=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
    [ "${free_kb:-0}" -gt $((2 * 1024 * 1024)) ] && tmp_base=/dev/shm
  fi
fi
[ -d "$tmp_base" ] || die "no folder $tmp_base for the temporary files"
if [ "$(stat -f -c %T "$tmp_base")" != tmpfs ]; then
  echo "run.sh: note: $tmp_base is not a tmpfs: the INSERT figures include disk flushes" >&2
fi
work=$(mktemp -d "$tmp_base/velm-compare.XXXXXX")
chmod 755 "$work"
# The unprivileged server user must be able to stand in the current folder.
cd "$work"

host_pid=
measure_pid=
pg_user=
pg_started=0

as_pg() {  # runs a command as the user that owns the cluster
  if [ -z "$pg_user" ]; then
    "$@"
  elif command -v runuser >/dev/null; then
    runuser -u "$pg_user" -- "$@"
  else
    setpriv --reuid="$pg_user" --regid="$(id -g "$pg_user")" --clear-groups -- "$@"
  fi
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # measure.py ends its client run with it on SIGTERM.
  if [ -n "$measure_pid" ] && kill -0 "$measure_pid" 2>/dev/null; then
    kill "$measure_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$measure_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ "$pg_started" = 1 ]; then
    if ! as_pg timeout 60 "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w -t 30 stop >/dev/null 2>&1
    then
      pid=$(head -n 1 "$work/pg/data/postmaster.pid" 2>/dev/null || true)
      [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  if [ "$keep" = 1 ]; then
    echo "run.sh: kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== load at start: $load_start"
echo "== temporary folder: $work"

# ---- the SQLite file: velmhost serves it, the SQLite ODBC driver opens it ------------------

columns="id INTEGER PRIMARY KEY, name VARCHAR(20), amount DOUBLE, stamp TIMESTAMP"
echo "== loading $rows rows into SQLite"
timeout "$timeout_s" sqlite3 -bail "$work/bench.db" >/dev/null <<SQL || die "loading the SQLite file failed"
PRAGMA journal_mode = DELETE;
CREATE TABLE bench ($columns);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $rows)
INSERT INTO bench SELECT x, 'name ' || x, x * 0.25,
  datetime('2024-01-01 08:00:00', '+' || x || ' seconds') FROM c;
CREATE TABLE ins_velm (id INTEGER, name VARCHAR(20), amount DOUBLE, stamp TIMESTAMP);
CREATE TABLE ins_sqlite (id INTEGER, name VARCHAR(20), amount DOUBLE, stamp TIMESTAMP);
SQL

# ---- PostgreSQL: a private cluster on 127.0.0.1, its socket in the temporary folder ---------

mkdir -p "$work/pg"
if [ "$(id -u)" = 0 ]; then
  pg_user=nobody
  chown -R "$pg_user" "$work/pg"
fi
pg_port=$(free_port)
echo "== PostgreSQL $(basename "$(dirname "$pg_bin")") on 127.0.0.1:$pg_port${pg_user:+ (as $pg_user)}"
as_pg timeout "$timeout_s" "$pg_bin/initdb" -D "$work/pg/data" -U bench --auth=trust \
  --locale=C -E UTF8 --no-sync >"$work/pg/initdb.log" 2>&1 ||
  { cat "$work/pg/initdb.log" >&2; die "initdb failed"; }
cat >>"$work/pg/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$work/pg'
CONF
pg_started=1
as_pg timeout 120 "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 start \
  >/dev/null || { cat "$work/pg/server.log" >&2; die "PostgreSQL did not start"; }
pg_pid=$(head -n 1 "$work/pg/data/postmaster.pid")

pg_sql() {
  timeout "$timeout_s" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U bench "$@"
}
echo "== loading $rows rows into PostgreSQL"
pg_sql -d postgres -c "CREATE DATABASE bench" || die "CREATE DATABASE failed"
pg_sql -d bench <<SQL || die "loading PostgreSQL failed"
CREATE TABLE bench (id integer PRIMARY KEY, name varchar(20), amount double precision,
                    stamp timestamp);
INSERT INTO bench SELECT x, 'name ' || x, x * 0.25,
  timestamp '2024-01-01 08:00:00' + x * interval '1 second' FROM generate_series(1, $rows) x;
CREATE TABLE ins_psql (id integer, name varchar(20), amount double precision, stamp timestamp);
VACUUM ANALYZE bench;
SQL

# ---- velmhost on the SQLite file ------------------------------------------------------------

"$build/bin/velmhost" --port 0 --level 27 --read-ahead --database DEMO="$work/bench.db" \
  >"$work/velmhost.out" 2>"$work/velmhost.err" </dev/null &
host_pid=$!
for _ in $(seq 200); do
  grep -q '^velmhost port=' "$work/velmhost.out" 2>/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
host_port=$(sed -n 's/^velmhost port=\([0-9]*\).*/\1/p' "$work/velmhost.out")
[ -n "$host_port" ] || { cat "$work/velmhost.err" >&2; die "velmhost did not start"; }
echo "== velmhost on 127.0.0.1:$host_port, host level 27"

# ---- the private ODBC configuration -------------------------------------------------------

eval "$("$root/scripts/odbc-config.sh" "$work/odbc" "$build/lib" "$host_port")"
# The driver's trace stays off: no LogFile.
printf '[QVLSQL32.DLL]\nLogLevel=0\n' >"$work/odbc/velmsql.ini"
cat >>"$work/odbc/odbcinst.ini" <<INI
[PostgreSQL ANSI]
Description=psqlODBC, ANSI
Driver=$psql_driver

[SQLite3]
Description=SQLite ODBC driver
Driver=$sqlite_driver
INI
cat >>"$work/odbc/odbc.ini" <<INI

[PgBench]
Driver=PostgreSQL ANSI
Servername=127.0.0.1
Port=$pg_port
Database=bench
Username=bench
SSLmode=disable

[SqliteBench]
Driver=SQLite3
Database=$work/bench.db
Timeout=10000
INI

# ---- the measurements -----------------------------------------------------------------------

# In the background, so that a signal reaches the trap at once, not after the last round.
"$python" "$here/measure.py" --work "$work" --client "$build/bin/compare_client" \
  --pyodbc "$here/fetchall.py" --host-pid "$host_pid" --pg-pid "$pg_pid" --rows "$rows" \
  --rounds "$rounds" --inserts "$inserts" --connects "$connects" --cg-rows "$cg_rows" \
  --timeout "$timeout_s" --load-start "$load_start" &
measure_pid=$!
wait "$measure_pid"
