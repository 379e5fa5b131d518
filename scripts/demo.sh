#!/usr/bin/env bash
# The demo: installs what is missing, builds, writes a private ODBC configuration in
# build/demo (the driver registered with the unixODBC installer files, a data source, the
# driver's velmsql.ini with its trace log), and has the real driver manager load the driver
# for that data source. /etc is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain

demo=build/demo
rm -rf "$demo"
eval "$(scripts/odbc-config.sh "$demo" build/lib)"

echo
echo "== Drivers registered in the private configuration ($ODBCSYSINI/odbcinst.ini):"
odbcinst -q -d
echo "== Data sources:"
odbcinst -q -s
echo
echo "== isql connects to VelmDemo through the unixODBC driver manager:"
# The driver makes its environment and connection handles, but connecting is not built yet:
# the driver manager reports that the driver lacks SQLConnect and unloads it again.
isql -v VelmDemo demo demo </dev/null || true
echo
echo "== The driver's trace log ($VELMSQL_CONFIG_DIR/velmsql.log):"
cat "$VELMSQL_CONFIG_DIR/velmsql.log"
