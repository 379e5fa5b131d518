#!/usr/bin/python3
"""pyodbc reads rows through the driver manager and the driver from the emulator's SQLite:
fetchone, fetchmany and fetchall, every column type the host describes, NULLs, and long text
and binary values that the driver hands out in pieces. Below level 26 the rows travel in the
text form, from 26 in the counted form."""
import datetime
import decimal
import os
import sys

import pyodbc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm_client import Checks, connect, level  # noqa: E402

check = Checks("pyodbc fetch")
cn = connect()
cur = cn.cursor()

# One column per host type, the value written as SQL text so that only the fetch path is
# under test. Text values hold a 00-free but otherwise awkward mix; binary values hold 00 and
# FE, the bytes that close values in the text row form.
COLUMNS = (
    ("BITV", "BIT", "1", True),
    ("TINY", "TINYINT", "200", 200),
    ("SMALL", "SMALLINT", "-7", -7),
    ("INT", "INTEGER", "-2147483648", -2147483648),
    ("DEC", "DECIMAL(10,2)", "'12.34'", decimal.Decimal("12.34")),
    ("NUM", "NUMERIC(18,4)", "'-98765432101.2345'", decimal.Decimal("-98765432101.2345")),
    ("RL", "REAL", "0.5", 0.5),
    ("DBL", "DOUBLE", "0.125", 0.125),
    ("FLT", "FLOAT", "-3.75e10", -3.75e10),
    # SQLite keeps CHAR values as written, unpadded.
    ("CH", "CHAR(5)", "'ab'", "ab"),
    ("VC", "VARCHAR(20)", "'it''s \xe9'", "it's \xe9"),
    ("LV", "TEXT", "'long text'", "long text"),
    ("BN", "BINARY(3)", "X'00FEFF'", b"\x00\xfe\xff"),
    ("VB", "VARBINARY(16)", "X'FE00'", b"\xfe\x00"),
    ("LB", "BLOB", "X'0102'", b"\x01\x02"),
    ("DT", "DATE", "'2024-01-05'", datetime.date(2024, 1, 5)),
    ("TM", "TIME", "'09:05:07'", datetime.time(9, 5, 7)),
    ("TS", "TIMESTAMP", "'2024-01-05 09:05:07.25'", datetime.datetime(2024, 1, 5, 9, 5, 7, 250000)),
)
BINARY = ("BN", "VB", "LB")
names = ", ".join(name for name, _, _, _ in COLUMNS)
cur.execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, %s)"
            % ", ".join("%s %s" % (name, sqltype) for name, sqltype, _, _ in COLUMNS))
cur.execute("INSERT INTO T (ID, %s) VALUES (1, %s)"
            % (names, ", ".join(text for _, _, text, _ in COLUMNS)))
cur.execute("INSERT INTO T (ID) VALUES (2)")
cur.execute("INSERT INTO T (ID, VC) VALUES (3, '')")

if level() < 26:
    # Binary values convert from level 26 only; below it each is refused and read as
    # the host's hexadecimal text instead.
    for name in BINARY:
        check.refused("%s below level 26" % name, "07006",
                      lambda: cur.execute("SELECT %s FROM T" % name).fetchone())
    select = ", ".join("HEX(%s) AS %s" % (n, n) if n in BINARY else n
                       for n, _, _, _ in COLUMNS)
else:
    select = names
cur.execute("SELECT %s FROM T ORDER BY ID" % select)
described = [d[0].upper() for d in cur.description]
check("described columns: %s" % described, described == [n for n, _, _, _ in COLUMNS])
rows = [list(r) for r in cur.fetchall()]
if level() < 26:
    for r in rows:
        for k, (n, _, _, _) in enumerate(COLUMNS):
            if n in BINARY and r[k] is not None:
                r[k] = bytes.fromhex(r[k]) if r[k] else None
check("three rows: %d" % len(rows), len(rows) == 3)
for (name, sqltype, _, want), got in zip(COLUMNS, rows[0]):
    if isinstance(got, (bytes, bytearray)):
        got = bytes(got)
    check("%s %s: %r == %r" % (name, sqltype, got, want),
          got == want and type(got) is type(want))
check("a row of NULLs: %r" % (tuple(rows[1]),), tuple(rows[1]) == (None,) * len(COLUMNS))
vc = described.index("VC")
# The counted row form tells an empty text from NULL; the text row form sends NULL as the
# empty text, so there the two are one.
check("empty text at level %d: %r" % (level(), rows[2][vc]),
      rows[2][vc] == ("" if level() >= 26 else None))
check("end of result", cur.fetchone() is None)

# pyodbc reads a BIGINT column only as SQL_C_SBIGINT, an ODBC 3 C type. The driver takes that
# C type for parameters but its fetch conversions do not know it: SQLGetData gives 07006.
cur.execute("CREATE TABLE B (V BIGINT)")
cur.execute("INSERT INTO B VALUES (-9223372036854775807)")
try:
    got = cur.execute("SELECT V FROM B").fetchone()[0]
except pyodbc.Error as e:
    got = e
check.known_fault("BIGINT column read by pyodbc: %r" % (got,), got == -9223372036854775807)
got = cur.execute("SELECT CAST(V AS VARCHAR(30)) FROM B").fetchone()[0]
check("BIGINT value as text: %r" % got, got == "-9223372036854775807")

# More rows than one host fetch reply carries, read in every pyodbc way.
cur.executemany("INSERT INTO T (ID, VC) VALUES (?, ?)", [(100 + i, "n%d" % i) for i in range(250)])
cur.execute("SELECT ID, VC FROM T WHERE ID >= 100 ORDER BY ID")
first = cur.fetchmany(7)
check("fetchmany(7): %r" % ([tuple(r) for r in first],),
      [tuple(r) for r in first] == [(100 + i, "n%d" % i) for i in range(7)])
one = cur.fetchone()
check("fetchone after fetchmany: %r" % (tuple(one),), tuple(one) == (107, "n7"))
rest = cur.fetchall()
check("fetchall after fetchone: %d rows" % len(rest), len(rest) == 242)
check("fetchall rows in order", [r[0] for r in rest] == list(range(108, 350)))

# Values far longer than one SQLGetData buffer come back whole, NULL and short ones beside them.
text = "".join(chr(ord("a") + i % 26) for i in range(20000))
blob = bytes(i % 256 for i in range(30000))
cur.execute("CREATE TABLE L (ID INTEGER, TXT VARCHAR(40000), BIN VARBINARY(40000), LT TEXT)")
cur.execute("INSERT INTO L VALUES (1, ?, ?, ?)", text, blob, text * 3)
cur.execute("INSERT INTO L VALUES (2, NULL, NULL, 'x')")
rows = cur.execute("SELECT TXT, %s, LT FROM L ORDER BY ID"
                   % ("BIN" if level() >= 26 else "HEX(BIN)")).fetchall()
if level() < 26 and rows[0][1] is not None:
    rows[0][1] = bytes.fromhex(rows[0][1])
check("long text read in pieces: %d chars" % len(rows[0][0]), rows[0][0] == text)
check("long binary read in pieces: %d bytes" % len(rows[0][1] or b""), bytes(rows[0][1] or b"") == blob)
check("long TEXT column: %d chars" % len(rows[0][2]), rows[0][2] == text * 3)
check("NULLs after long values: %r" % (tuple(rows[1]),), tuple(rows[1]) == (None, None, "x"))

check.finish()
