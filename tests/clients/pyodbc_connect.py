#!/usr/bin/python3
"""pyodbc connects through the driver manager and the driver: by data source and by
connection string, reads driver information, switches autocommit, commits and rolls back."""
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


def connect(text):
    cn = pyodbc.connect(text, autocommit=True)
    # an ODBC 2 ANSI driver: narrow characters both ways
    cn.setencoding(encoding="latin-1")
    cn.setdecoding(pyodbc.SQL_CHAR, encoding="latin-1")
    cn.setdecoding(pyodbc.SQL_WCHAR, encoding="latin-1")
    return cn


by_dsn = connect("DSN=VelmDemo;UID=demo;PWD=demo")
check("driver name", by_dsn.getinfo(pyodbc.SQL_DRIVER_NAME) == "QVLSQL32.DLL")
check("driver version", by_dsn.getinfo(pyodbc.SQL_DRIVER_VER) == "2.05.0500")
check("data source name", by_dsn.getinfo(pyodbc.SQL_DATA_SOURCE_NAME) == "VelmDemo")
check("DBMS name", bool(by_dsn.getinfo(pyodbc.SQL_DBMS_NAME)))
by_dsn.close()

by_string = connect("DRIVER={VelmSQL Driver 64bit};System=DEMO;UID=demo;PWD=demo")
check("autocommit on", by_string.autocommit)
by_string.autocommit = False
check("autocommit off", not by_string.autocommit)
by_string.commit()
by_string.rollback()
by_string.autocommit = True
by_string.close()

try:
    pyodbc.connect("DRIVER={VelmSQL Driver 64bit};System=NOSUCH;UID=demo;PWD=demo")
    check("unknown system refused", False)
except pyodbc.Error as e:
    check("unknown system gives 08001: %s" % e, e.args[0] == "08001")

print("pyodbc: %d passed, %d failed" % (checks - len(failures), len(failures)))
sys.exit(1 if failures else 0)
