#!/usr/bin/env bash
# The demo: installs what is missing, builds, loads a small sample database, starts the host
# emulator on a free port, writes a private ODBC configuration in build/demo (the driver
# registered with the unixODBC installer files, the data source VelmDemo, the driver's
# velmsql.ini with its trace log, WINWKZ.INI naming the emulator), and runs drvprobe and isql
# on the data source through the real driver manager. /etc is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
sqlite3 "$demo/demo.db" < scripts/sample.sql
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
echo "== drvprobe: the driver and the host describe themselves"
build/bin/drvprobe -d VelmDemo -u demo,demo -p
echo
echo "== drvprobe: a listing"
build/bin/drvprobe -d VelmDemo -u demo,demo \
  -s "SELECT O.ORDER_NO, C.NAME, P.TITLE, O.QUANTITY, P.PRICE, O.PLACED FROM ORDERS O, CUSTOMERS C, PRODUCTS P WHERE O.CUSTOMER = C.ID AND O.PRODUCT = P.CODE ORDER BY O.ORDER_NO"
echo
echo "== drvprobe: an insert and its row count"
build/bin/drvprobe -d VelmDemo -u demo,demo \
  -s "INSERT INTO CUSTOMERS (ID, NAME, CITY, ACTIVE, SINCE) SELECT ID + 10, NAME || ' Jr', CITY, 0, NULL FROM CUSTOMERS"
echo
echo "== isql reads the customers through the same driver manager and driver:"
echo "SELECT ID, NAME, CITY, ACTIVE, SINCE FROM CUSTOMERS ORDER BY ID" | isql -v -b VelmDemo demo demo
echo
echo "== The driver's trace log ($VELMSQL_CONFIG_DIR/velmsql.log), first lines:"
head -25 "$VELMSQL_CONFIG_DIR/velmsql.log"
echo "   ... ($(wc -l < "$VELMSQL_CONFIG_DIR/velmsql.log") lines)"
