#!/usr/bin/python3
"""pyodbc runs statements through the driver manager and the driver on the emulator's SQLite:
DDL, inserts with parameters of every Python type, executemany, updates, deletes, row counts,
and errors with their SQLSTATEs."""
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
            "PRICE DECIMAL(10,2), BORN DATE, SEEN TIMESTAMP, DATA VARBINARY(16), FLAG BIT)")
cur.execute("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            1, "alpha", 1.0 / 3.0, decimal.Decimal("12.34"), datetime.date(2024, 1, 5),
            datetime.datetime(2024, 1, 5, 9, 5, 7, 250000), b"\x00\xfe\xff", True)
check("one row inserted", cur.rowcount == 1)
cur.execute("INSERT INTO T (ID, NAME) VALUES (?, ?)", 2, None)
check("NULL parameter", cur.rowcount == 1)

cur.fast_executemany = False
cur.executemany("INSERT INTO T (ID, NAME) VALUES (?, ?)", [(10 + i, "row%d" % i) for i in range(5)])
cur.execute("UPDATE T SET NAME = ? WHERE ID >= ?", "many", 10)
check("five rows updated: %d" % cur.rowcount, cur.rowcount == 5)
cur.execute("DELETE FROM T WHERE ID = ?", 99)
check("nothing deleted", cur.rowcount == 0)
cur.execute("DELETE FROM T WHERE ID >= 10")
check("five rows deleted", cur.rowcount == 5)

# pyodbc works in ODBC 3 mode: the driver manager shows the driver's ODBC 2 states in their
# ODBC 3 spelling (37000 as 42000, S0002 as 42S02).
for sql, state in (("INSERT INTO T (ID) VALUES (1)", "23000"),
                   ("SELEC 1", "42000"),
                   ("INSERT INTO NOSUCH VALUES (1)", "42S02")):
    try:
        cur.execute(sql)
        check("%s refused" % sql, False)
    except pyodbc.Error as e:
        check("%s gives %s: %s" % (sql, state, e), e.args[0] == state)

print("pyodbc statements: %d passed, %d failed" % (checks - len(failures), len(failures)))
sys.exit(1 if failures else 0)
