#!/usr/bin/env bash
# unixODBC's isql connects to the data source through the driver and the host emulator: a
# refused logon, statements with their row counts, a query with NULLs, the table listing and
# a table's columns (`help`, `help TABLE`), and errors. The first argument is the host level.
set -euo pipefail
level=${1:-27}
passed=0
expect() {  # expect WHAT PATTERN TEXT: TEXT must have a line matching the extended PATTERN
  if ! grep -Eq -- "$2" <<<"$3"; then echo "FAILED: $1"; echo "$3"; exit 1; fi
  passed=$((passed + 1))
}

out=$(isql -v -b VelmDemo demo demo </dev/null 2>&1) || { echo "$out"; exit 1; }
# a wrong password is refused with the network library's text
if out=$(isql -v -b VelmDemo demo wrong </dev/null 2>&1); then
  echo "connect with a wrong password succeeded"; exit 1
fi
expect "wrong password gives 08001" '08001' "$out"
expect "the network library's text" 'WKZ' "$out"
# the password never reaches the trace log
if grep -q 'wrong' "$VELM_TRACE_LOG"; then echo "password in the trace log"; exit 1; fi

# Statements: row counts from the host; an error gives its state and the host's text, and
# isql's next statement still runs on the same connection. (isql's batch mode exits 0 after
# a failed statement, so the diagnostic line is what shows the failure.)
out=$(printf '%s\n' "CREATE TABLE X (A INTEGER)" "INSERT INTO X VALUES (1)" \
        "INSERT INTO X VALUES (2)" "UPDATE X SET A = 3" "SELEC 1" "SELECT * FROM NOSUCH" \
        "DELETE FROM X" | isql -v -b VelmDemo demo demo 2>&1) || true
expect "two rows updated" '^SQLRowCount returns 2$' "$out"
expect "syntax error: 37000 and the host's text" '\[37000\]\[VelmDemo\]near "SELEC": syntax error' "$out"
expect "missing table: S0002" '\[S0002\]\[VelmDemo\]no such table: NOSUCH' "$out"
[ "$(grep -c '^\[ISQL\]ERROR: Could not SQLPrepare' <<<"$out")" = 2 ] ||
  { echo "FAILED: two failed statements"; echo "$out"; exit 1; }
expect "the delete after the errors ran" 'SQLRowCount returns 2' "$(tail -3 <<<"$out")"

# A query: isql fetches the rows and shows every value, NULL and an empty text included (in
# the text row form below level 26 the empty text travels as NULL and shows the same).
out=$(printf '%s\n' "CREATE TABLE Q (A INTEGER, B VARCHAR(10))" \
        "INSERT INTO Q VALUES (1, 'one')" "INSERT INTO Q VALUES (2, NULL)" \
        "INSERT INTO Q VALUES (3, '')" "SELECT A, B FROM Q ORDER BY A" |
      isql -v -b -c VelmDemo demo demo 2>&1) || { echo "$out"; exit 1; }
expect "the row (1, one)" '^\| ?1 +\| ?one' "$out"
expect "the row (2, NULL)" '^\| ?2 +\| +\|' "$out"
expect "three rows fetched" '3 rows fetched' "$out"

# help lists the tables (a view too), help TABLE the columns: the catalog through the driver
# manager. Delimited output (-d) keeps each row on one line.
out=$(printf '%s\n' "CREATE TABLE DEPT (ID INTEGER PRIMARY KEY, NAME VARCHAR(40) NOT NULL)" \
        "CREATE VIEW DV AS SELECT NAME FROM DEPT" "help" "help DEPT" |
      isql -b -d'|' VelmDemo demo demo 2>&1) || { echo "$out"; exit 1; }
expect "help lists DEPT" '^\|\|DEPT\|TABLE\|' "$out"
expect "help lists the view" '^\|\|DV\|VIEW\|' "$out"
expect "help DEPT: ID INTEGER(10) not nullable" '^\|\|DEPT\|ID\|4\|INTEGER\|10\|4\|0\|10\|0\|' "$out"
expect "help DEPT: NAME VARCHAR(40) not nullable" '^\|\|DEPT\|NAME\|12\|VARCHAR\|40\|40\|\|\|0\|' "$out"
out=$(echo "help NOSUCH" | isql -b -d'|' VelmDemo demo demo 2>&1) || true
if grep -q 'NOSUCH' <<<"$out"; then echo "FAILED: help of a missing table lists rows"; exit 1; fi
passed=$((passed + 1))
echo "isql at level $level: $passed passed, 0 failed"
