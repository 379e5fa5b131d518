#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts the host emulator on a free port, writes a
# private ODBC configuration in build/demo (the driver registered with the unixODBC installer
# files, the data source VelmDemo, the driver's velmsql.ini with its trace log, WINWKZ.INI
# naming the emulator), and connects to the data source through the real driver manager.
# /etc is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
rm -f "$demo/demo.db"
build/bin/velmhost --port 0 --user demo:demo --database DEMO="$PWD/$demo/demo.db" \
  >"$demo/host.out" 2>"$demo/host.err" &
host_pid=$!
trap 'kill $host_pid 2>/dev/null; wait $host_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^velmhost port=' "$demo/host.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^velmhost port=\([0-9]*\).*/\1/p' "$demo/host.out")
[ -n "$port" ] || { echo "velmhost did not start:"; cat "$demo/host.err"; exit 1; }
eval "$(scripts/odbc-config.sh "$demo" build/lib "$port")"

echo
echo "== The host emulator listens on 127.0.0.1:$port (user demo, password demo)"
echo "== Drivers registered in the private configuration ($ODBCSYSINI/odbcinst.ini):"
odbcinst -q -d
echo "== Data sources:"
odbcinst -q -s
echo
echo "== isql runs statements on VelmDemo through the unixODBC driver manager and the driver:"
# Fetching rows is not built yet: the demo creates a table, inserts and updates, and shows the
# row counts the host reports.
printf '%s\n' "CREATE TABLE CUSTOMERS (ID INTEGER PRIMARY KEY, NAME VARCHAR(30), CITY VARCHAR(30))" \
  "INSERT INTO CUSTOMERS VALUES (1, 'Ada', 'Leeds')" \
  "INSERT INTO CUSTOMERS VALUES (2, 'Grace', 'York')" \
  "UPDATE CUSTOMERS SET CITY = 'Hull'" | isql -v -b VelmDemo demo demo
echo
echo "== Python pyodbc asks the driver about itself:"
/usr/bin/python3 - <<'PY'
import pyodbc
cn = pyodbc.connect("DSN=VelmDemo;UID=demo;PWD=demo", autocommit=True)
for name in ("SQL_DRIVER_NAME", "SQL_DRIVER_VER", "SQL_DBMS_NAME", "SQL_DBMS_VER", "SQL_DATA_SOURCE_NAME"):
    print("  %-22s %s" % (name, cn.getinfo(getattr(pyodbc, name))))
cn.close()
PY
echo
echo "== The driver's trace log ($VELMSQL_CONFIG_DIR/velmsql.log), first lines:"
head -25 "$VELMSQL_CONFIG_DIR/velmsql.log"
echo "   ... ($(wc -l < "$VELMSQL_CONFIG_DIR/velmsql.log") lines)"
