#!/usr/bin/env bash
# A clean machine gets the driver from qvlinstall run in a copy of the package folder: unixODBC
# lists the registration, isql connects to the host through the registered name and so loads
# the copied libraries, and an uninstall takes the three libraries and the registration away
# again (the network library and odbcinst.ini stay). The driver folder's path is some 300 bytes
# long, as deep install trees make it: the registration names it whole and isql loads the
# driver from it. Runs under tests/clients/with_host.sh, whose WINWKZ.INI and velmsql.ini
# (VELMSQL_CONFIG_DIR) name the host; its own odbcinst.ini and odbc.ini are replaced by empty
# ones here.
#
#   tests/clients/with_host.sh BUILD_DIR [velmhost options --] install_end_to_end.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
expect() {  # expect WHAT PATTERN TEXT: TEXT must have a line matching the extended PATTERN
  if ! grep -Eq -- "$2" <<<"$3"; then echo "FAILED: $1"; echo "$3"; exit 1; fi
  passed=$((passed + 1))
}

cp -a "$build/dist" "$work/package"
drivers=$work/drivers
while [ ${#drivers} -lt 300 ]; do drivers=$drivers/$(printf 'd%.0s' {1..60}); done
mkdir -p "$work/sys" "$drivers"
export ODBCSYSINI=$work/sys VELMSQL_DRIVER_DIR=$drivers ODBCINI=$work/sys/odbc.ini
cat >"$ODBCINI" <<INI
[Installed]
Driver=VelmSQL Driver 64bit
System=DEMO
INI

out=$(odbcinst -q -d 2>&1) || true
if grep -q 'VelmSQL' <<<"$out"; then echo "FAILED: registered before the install"; exit 1; fi

out=$("$work/package/qvlinstall" 2>&1) || { echo "$out"; exit 1; }
expect "installed" '^VelmSQL Driver 64bit successfully installed \(use count 1\)$' "$out"
expect "odbcinst lists the driver" '^\[VelmSQL Driver 64bit\]$' "$(odbcinst -q -d)"
expect "registered with the copied driver" \
  "^Driver=$drivers/libqvlsql64.so$" "$(odbcinst -q -d -n 'VelmSQL Driver 64bit')"

out=$(echo "SELECT 40 + 2" | isql -v -b -d'|' Installed demo demo 2>&1) || { echo "$out"; exit 1; }
expect "isql connects and runs a statement" '^42$' "$out"

out=$("$work/package/qvlinstall" -u 2>&1) || { echo "$out"; exit 1; }
expect "uninstalled" '^VelmSQL Driver 64bit uninstalled with 0 errors$' "$out"
[ "$(ls "$drivers")" = libwinwkz64.so ] || { echo "FAILED: left $(ls "$drivers")"; exit 1; }
[ -f "$work/sys/odbcinst.ini" ] || { echo "FAILED: odbcinst.ini removed"; exit 1; }
out=$(odbcinst -q -d 2>&1) || true
if grep -q 'VelmSQL' <<<"$out"; then echo "FAILED: still registered"; echo "$out"; exit 1; fi
if out=$(echo "SELECT 1" | isql -v -b Installed demo demo 2>&1); then
  echo "FAILED: isql connected after the uninstall"; echo "$out"; exit 1
fi
expect "the driver is gone for isql" 'IM002' "$out"
echo "installer end to end: $passed passed, 0 failed"
