#!/usr/bin/env bash
# Writes a private ODBC configuration into a folder of its own:
#   odbcinst.ini  the driver registered under both of its names, with its setup library
#   odbc.ini      the data source VelmDemo on the host system DEMO
#   velmsql.ini   the driver's settings: its trace log in the same folder
#   WINWKZ.INI    the host system DEMO on 127.0.0.1 and the given port
# and prints the environment that points the driver manager and the driver at it.
# Nothing under /etc is touched.
#
#   scripts/odbc-config.sh FOLDER LIBDIR [PORT]
#   eval "$(scripts/odbc-config.sh /tmp/velm build/lib 7000)"
set -euo pipefail
folder=${1:?folder}
libdir=${2:?library folder}
port=${3:-7000}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
libdir=$(cd "$libdir" && pwd)

# ExFetchMapping=0: the driver manager must call the driver's own SQLFetch, not map every
# fetch onto SQLExtendedFetch.
for name in "VelmSQL Driver 64bit" "VelmSQL Driver 32bit"; do
  cat <<INI
[$name]
Description=VelmSQL ODBC driver for the Velmora host
Driver=$libdir/libqvlsql64.so
Setup=$libdir/libqvlstp64.so
ExFetchMapping=0

INI
done > "$folder/odbcinst.ini"

cat > "$folder/odbc.ini" <<INI
[VelmDemo]
Driver=VelmSQL Driver 64bit
Description=Sample database on the emulated host
System=DEMO
INI

cat > "$folder/velmsql.ini" <<INI
[QVLSQL32.DLL]
LogFile=$folder/velmsql.log
LogLevel=5

[Options]
ClearLogFile=1
INI

cat > "$folder/WINWKZ.INI" <<INI
[DEMO]
Host=127.0.0.1
Port=$port
Dbase=demo
INI

cat <<ENV
export ODBCSYSINI='$folder'
export ODBCINI='$folder/odbc.ini'
export VELMSQL_CONFIG_DIR='$folder'
ENV
