#!/usr/bin/python3
"""pyodbc connects through the driver manager and the driver: by data source and by
connection string, reads driver information (the driver's own and the host's), switches
autocommit, commits and rolls back."""
import os
import sys

import pyodbc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm_client import BY_DRIVER, DSN, Checks, connect, level  # noqa: E402

check = Checks("pyodbc connect")

by_dsn = connect(DSN)
for info, want in ((pyodbc.SQL_DRIVER_NAME, "QVLSQL32.DLL"),
                   (pyodbc.SQL_DRIVER_VER, "2.05.0500"),
                   (pyodbc.SQL_DATA_SOURCE_NAME, "VelmDemo")):
    got = by_dsn.getinfo(info)
    check("getinfo %d: %r == %r" % (info, got, want), got == want)
check("DBMS name", bool(by_dsn.getinfo(pyodbc.SQL_DBMS_NAME)))
# Types the driver asks of the host reach the application through the driver manager: the
# scalar-function masks, a conversion mask (no conversions), the scroll options of the level.
scrolling = 0x11 if level() >= 27 else 0x1  # forward only, and static from 27
for info, want in ((pyodbc.SQL_NUMERIC_FUNCTIONS, 0x3DFB6F),
                   (pyodbc.SQL_STRING_FUNCTIONS, 0x25D48),
                   (pyodbc.SQL_SYSTEM_FUNCTIONS, 0x4),  # IFNULL
                   (pyodbc.SQL_TIMEDATE_FUNCTIONS, 0x203),  # NOW, CURDATE, CURTIME
                   (pyodbc.SQL_CONVERT_INTEGER, 0),
                   (pyodbc.SQL_CONVERT_VARCHAR, 0),
                   (pyodbc.SQL_SCROLL_OPTIONS, scrolling)):
    got = by_dsn.getinfo(info)
    check("getinfo %d: %r == %#x" % (info, got, want), got == want)
got = by_dsn.cursor().execute("SELECT {fn UCASE('ab')}, {fn IFNULL(NULL, 'x')}").fetchone()
check("scalar functions: %r" % (tuple(got),), tuple(got) == ("AB", "x"))
by_dsn.cursor().execute("CREATE TABLE TX (ID INTEGER)")

by_string = connect(BY_DRIVER)
check("autocommit on", by_string.autocommit)
by_string.autocommit = False
check("autocommit off", not by_string.autocommit)


def count(cn):
    return cn.cursor().execute("SELECT COUNT(*) FROM TX").fetchone()[0]


# A transaction on one connection, watched from the other: nothing shows before the commit,
# and a rollback leaves nothing behind.
cur = by_string.cursor()
cur.execute("INSERT INTO TX VALUES (1)")
check("own insert seen inside the transaction", count(by_string) == 1)
by_string.rollback()
check("rollback undid the insert", count(by_string) == 0)
cur.execute("INSERT INTO TX VALUES (2)")
cur.execute("INSERT INTO TX VALUES (3)")
by_string.commit()
check("commit kept both rows, seen by the other connection", count(by_dsn) == 2)
by_string.rollback()
check("a rollback after the commit changes nothing", count(by_string) == 2)
# Back to autocommit: each statement stands alone, a rollback has nothing to undo.
by_string.autocommit = True
cur.execute("DELETE FROM TX WHERE ID = 2")
by_string.rollback()
check("autocommit kept the delete", count(by_dsn) == 1)
by_string.close()
by_dsn.close()

check.refused("unknown system", "08001", pyodbc.connect,
              "DRIVER={VelmSQL Driver 64bit};System=NOSUCH;UID=demo;PWD=demo")
check.refused("wrong password", "08001", pyodbc.connect, "DSN=VelmDemo;UID=demo;PWD=wrong")

check.finish()
