#!/usr/bin/env bash
# unixODBC's isql connects to the data source through the driver and the host emulator.
set -euo pipefail
out=$(isql -v -b VelmDemo demo demo </dev/null 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# a wrong password is refused with the network library's text
if out=$(isql -v -b VelmDemo demo wrong </dev/null 2>&1); then
  echo "connect with a wrong password succeeded"; exit 1
fi
echo "$out" | grep -q '08001' || { echo "expected 08001: $out"; exit 1; }
echo "$out" | grep -q 'WKZ' || { echo "expected the network library text: $out"; exit 1; }
# the password never reaches the trace log
if grep -q 'wrong' "$VELM_TRACE_LOG"; then echo "password in the trace log"; exit 1; fi
# statements: row counts from the host, and a syntax error with its state and host text
out=$(printf 'CREATE TABLE X (A INTEGER)\nINSERT INTO X VALUES (1)\nINSERT INTO X VALUES (2)\nUPDATE X SET A = 3\nSELEC 1\n' |
      isql -v -b VelmDemo demo demo 2>&1) || true
echo "$out"
echo "$out" | grep -q 'SQLRowCount returns 2' || { echo "expected two rows updated"; exit 1; }
echo "$out" | grep -q '\[37000\]\[VelmDemo\]near "SELEC": syntax error' || { echo "expected 37000"; exit 1; }
# a query: isql fetches the rows and shows every value, NULL included
out=$(printf "CREATE TABLE Q (A INTEGER, B VARCHAR(10))\nINSERT INTO Q VALUES (1, 'one')\nINSERT INTO Q VALUES (2, NULL)\nSELECT A, B FROM Q ORDER BY A\n" |
      isql -v -b -c VelmDemo demo demo 2>&1) || { echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -Eq '^\| ?1 +\| ?one' || { echo "expected the row (1, one)"; exit 1; }
echo "$out" | grep -Eq '^\| ?2 +\| +\|' || { echo "expected the row (2, NULL)"; exit 1; }
echo "$out" | grep -q '2 rows fetched' || { echo "expected two rows fetched"; exit 1; }
echo "isql: 6 passed, 0 failed"
