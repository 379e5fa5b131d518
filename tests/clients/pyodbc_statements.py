#!/usr/bin/python3
"""pyodbc runs statements through the driver manager and the driver on the emulator's SQLite:
DDL, parameters of every Python type read back as they were sent, executemany, updates,
deletes, row counts, and errors with their exception classes and SQLSTATEs."""
import datetime
import decimal
import os
import sys

import pyodbc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm_client import Checks, connect, level  # noqa: E402

check = Checks("pyodbc statements")
cn = connect()
cur = cn.cursor()

cur.execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), AMOUNT DOUBLE, "
            "PRICE DECIMAL(10,2), BORN DATE, SEEN TIMESTAMP, DATA VARBINARY(16), FLAG BIT)")
cur.execute("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            1, "alpha", 1.0 / 3.0, decimal.Decimal("12.34"), datetime.date(2024, 1, 5),
            datetime.datetime(2024, 1, 5, 9, 5, 7, 250000), b"\x00\xfe\xff", True)
check("one row inserted", cur.rowcount == 1)
cur.execute("INSERT INTO T (ID, NAME) VALUES (?, ?)", 2, None)
check("NULL parameter", cur.rowcount == 1)

# Each Python type pyodbc binds differently (its C type and SQL type), into a column of the
# matching host type, read back: the value must survive the parameter path and the fetch path.
# Values sit at the edges where a narrow binding would cut them (beyond 32 bits, fraction
# digits, bytes 00 and FE that close values in the host's row forms).
PARAMETERS = (
    ("INTEGER", -2147483648),
    ("BIGINT", 9007199254740993),
    ("BIGINT", -(2 ** 63)),
    ("DOUBLE", -1.5e-300),
    # SQLite keeps a DECIMAL as a double: 15 digits survive.
    ("DECIMAL(18,4)", decimal.Decimal("-12345678901.2345")),
    ("VARCHAR(40)", "caf\xe9 it's \"quoted\""),
    ("VARCHAR(40)", ""),
    ("VARBINARY(8)", b"\x00\xfe\x01\xff"),
    ("BIT", True),
    ("BIT", False),
    ("INTEGER", None),
    ("DATE", datetime.date(1999, 12, 31)),
    ("TIME", datetime.time(23, 59, 58)),
    ("TIMESTAMP", datetime.datetime(2024, 2, 29, 13, 14, 15)),
)
for number, (sqltype, value) in enumerate(PARAMETERS):
    table = "P%d" % number
    cur.execute("CREATE TABLE %s (V %s)" % (table, sqltype))
    cur.execute("INSERT INTO %s VALUES (?)" % table, value)
    if sqltype == "BIGINT":
        # pyodbc reads a BIGINT column only as SQL_C_SBIGINT, a C type the driver's fetch
        # does not convert to (see pyodbc_fetch.py); the value is read as text here.
        got = int(cur.execute("SELECT CAST(V AS VARCHAR(30)) FROM %s" % table).fetchone()[0])
    elif sqltype.startswith("VARBINARY") and level() < 26:
        # Binary columns convert from level 26; below it the driver refuses (07006), so the
        # bytes are read as the host's hexadecimal text.
        check.refused("binary column below level 26", "07006",
                      lambda: cur.execute("SELECT V FROM %s" % table).fetchone())
        got = bytes.fromhex(cur.execute("SELECT HEX(V) FROM %s" % table).fetchone()[0])
    else:
        got = cur.execute("SELECT V FROM %s" % table).fetchone()[0]
    if isinstance(got, (bytes, bytearray)):
        got = bytes(got)
    # The text row form below level 26 has no empty text: it is how a NULL travels.
    want = None if value == "" and level() < 26 else value
    check("%s parameter %r read back as %r" % (sqltype, value, got),
          got == want and type(got) is type(want))
    # The same value as a condition: the host compares it with what it stored. (A query with
    # parameters describes COUNT(*) as VARCHAR on this host, hence int().)
    cur.execute("SELECT COUNT(*) FROM %s WHERE V = ? OR (V IS NULL AND ? IS NULL)" % table,
                value, value)
    check("%s parameter %r matches in WHERE" % (sqltype, value), int(cur.fetchone()[0]) == 1)

cur.fast_executemany = False
cur.executemany("INSERT INTO T (ID, NAME) VALUES (?, ?)", [(10 + i, "row%d" % i) for i in range(5)])
cur.execute("UPDATE T SET NAME = ? WHERE ID >= ?", "many", 10)
check("five rows updated: %d" % cur.rowcount, cur.rowcount == 5)
# NULLs among the rows of executemany. (pyodbc's fast_executemany needs the ODBC 3 parameter
# set size attribute, which the driver manager does not map for an ODBC 2 driver.)
cur.executemany("INSERT INTO T (ID, NAME, AMOUNT) VALUES (?, ?, ?)",
                [(20, "a", 1.5), (21, None, None), (22, "c", -2.25)])
rows = [tuple(r) for r in cur.execute("SELECT ID, NAME, AMOUNT FROM T WHERE ID >= 20 ORDER BY ID")]
check("fast executemany rows: %r" % rows,
      rows == [(20, "a", 1.5), (21, None, None), (22, "c", -2.25)])
cur.execute("DELETE FROM T WHERE ID = ?", 99)
check("nothing deleted", cur.rowcount == 0)
cur.execute("DELETE FROM T WHERE ID >= 10")
check("eight rows deleted: %d" % cur.rowcount, cur.rowcount == 8)

# pyodbc works in ODBC 3 mode: the driver manager shows the driver's ODBC 2 states in their
# ODBC 3 spelling (37000 as 42000, S0002 as 42S02, S0022 as 42S22), and pyodbc picks the
# exception class from the state's first two characters.
ERRORS = (
    ("INSERT INTO T (ID) VALUES (1)", "23000", pyodbc.IntegrityError),
    ("SELEC 1", "42000", pyodbc.ProgrammingError),
    ("INSERT INTO NOSUCH VALUES (1)", "42S02", pyodbc.ProgrammingError),
    ("SELECT NOSUCH FROM T", "42S22", pyodbc.ProgrammingError),
    ("CREATE TABLE T (A INTEGER)", "42S01", pyodbc.ProgrammingError),
    # pyodbc has no class of its own for 21S01.
    ("INSERT INTO T (ID, NAME) VALUES (5)", "21S01", pyodbc.Error),
)
for sql, state, kind in ERRORS:
    try:
        cur.execute(sql)
        check("%s refused" % sql, False)
    except pyodbc.Error as e:
        check("%s gives %s %s: %s %s" % (sql, kind.__name__, state, type(e).__name__, e),
              e.args[0] == state and isinstance(e, kind))
# After a refusal the cursor and the connection keep working.
check("statement after the errors", cur.execute("SELECT COUNT(*) FROM T").fetchone()[0] == 2)

check.finish()
