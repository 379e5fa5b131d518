#!/usr/bin/python3
"""pyodbc reads rows through the driver manager and the driver from the emulator's SQLite:
fetchone, fetchmany and fetchall, every column type, NULLs, and long text and binary values
that the driver hands out in pieces."""
import datetime
import decimal
import sys

import pyodbc

failures = []
checks = 0


def check(what, condition):
    global checks
    checks += 1
    if not condition:
        failures.append(what)
        print("FAILED:", what)


cn = pyodbc.connect("DSN=VelmDemo;UID=demo;PWD=demo", autocommit=True)
cn.setencoding(encoding="latin-1")
cn.setdecoding(pyodbc.SQL_CHAR, encoding="latin-1")
cn.setdecoding(pyodbc.SQL_WCHAR, encoding="latin-1")
cur = cn.cursor()

cur.execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), AMOUNT DOUBLE, "
            "PRICE DECIMAL(10,2), BORN DATE, SEEN TIMESTAMP, DATA VARBINARY(16), FLAG BIT, "
            "SMALL SMALLINT)")
full = (1, "alpha", 0.125, decimal.Decimal("12.34"), datetime.date(2024, 1, 5),
        datetime.datetime(2024, 1, 5, 9, 5, 7, 250000), b"\x00\xfe\xff", True, -7)
cur.execute("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", *full)
# The fraction as the host stores it; a bound timestamp parameter's fraction is the parameter
# side's business.
cur.execute("UPDATE T SET SEEN = '2024-01-05 09:05:07.25' WHERE ID = 1")
cur.execute("INSERT INTO T (ID) VALUES (2)")

cur.execute("SELECT ID, NAME, AMOUNT, PRICE, BORN, SEEN, DATA, FLAG, SMALL FROM T ORDER BY ID")
row = cur.fetchone()
for name, got, want in zip(("ID", "NAME", "AMOUNT", "PRICE", "BORN", "SEEN", "DATA", "FLAG",
                            "SMALL"), row, full):
    check("%s: %r == %r" % (name, got, want), got == want)
row = cur.fetchone()
check("NULLs: %r" % (tuple(row),), tuple(row) == (2,) + (None,) * 8)
check("end of result", cur.fetchone() is None)

cur.executemany("INSERT INTO T (ID, NAME) VALUES (?, ?)", [(100 + i, "n%d" % i) for i in range(250)])
cur.execute("SELECT ID, NAME FROM T WHERE ID >= 100 ORDER BY ID")
first = cur.fetchmany(7)
check("fetchmany(7): %r" % ([tuple(r) for r in first],),
      [tuple(r) for r in first] == [(100 + i, "n%d" % i) for i in range(7)])
rest = cur.fetchall()
check("fetchall after fetchmany: %d rows" % len(rest), len(rest) == 243)
check("fetchall rows in order", [r[0] for r in rest] == list(range(107, 350)))

# Values far longer than one SQLGetData buffer come back whole.
text = "".join(chr(ord("a") + i % 26) for i in range(20000))
blob = bytes(i % 256 for i in range(30000))
cur.execute("CREATE TABLE L (ID INTEGER, TXT VARCHAR(40000), BIN VARBINARY(40000))")
cur.execute("INSERT INTO L VALUES (1, ?, ?)", text, blob)
cur.execute("SELECT TXT, BIN FROM L")
row = cur.fetchone()
check("long text read in pieces: %d chars" % len(row[0]), row[0] == text)
check("long binary read in pieces: %d bytes" % len(row[1]), bytes(row[1]) == blob)

print("pyodbc fetch: %d passed, %d failed" % (checks - len(failures), len(failures)))
sys.exit(1 if failures else 0)
