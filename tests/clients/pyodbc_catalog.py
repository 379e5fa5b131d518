#!/usr/bin/python3
"""pyodbc asks the driver about the emulator's schema through the driver manager: tables,
columns, statistics, primary and foreign keys and type information, on a host of the level
given as the first argument (27 when none)."""
import os
import sys

import pyodbc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm_client import Checks, connect, level  # noqa: E402

level = level()
check = Checks("pyodbc catalog")
cn = connect()
cur = cn.cursor()
cur.execute("CREATE TABLE DEPT (ID INTEGER PRIMARY KEY, NAME VARCHAR(40) NOT NULL)")
cur.execute("CREATE TABLE EMP (EMPNO INTEGER NOT NULL PRIMARY KEY, "
            "DEPTID INTEGER REFERENCES DEPT(ID), ENAME VARCHAR(30))")
cur.execute("CREATE INDEX EMP_NAME ON EMP(ENAME)")

# Rows are read by position: the driver manager may give the columns their ODBC 3 names.
tables = sorted((row[2], row[3]) for row in cur.tables())
check("tables: %s" % tables, tables == [("DEPT", "TABLE"), ("EMP", "TABLE")])
tables = [row[2] for row in cur.tables(table="E%", tableType="TABLE")]
check("tables by pattern and type: %s" % tables, tables == ["EMP"])
cur.execute("CREATE VIEW NAMES AS SELECT ENAME FROM EMP")
tables = sorted((row[2], row[3]) for row in cur.tables())
check("a view among the tables: %s" % tables,
      tables == [("DEPT", "TABLE"), ("EMP", "TABLE"), ("NAMES", "VIEW")])
tables = [row[2] for row in cur.tables(tableType="VIEW")]
check("views only: %s" % tables, tables == ["NAMES"])

columns = sorted((row[3], row[4]) for row in cur.columns(table="EMP"))
check("columns: %s" % columns, columns == [("DEPTID", 4), ("EMPNO", 4), ("ENAME", 12)])
# Type name, precision and nullability as the host declares them: the rowid alias and a NOT
# NULL column cannot be NULL.
columns = [(row[3], row[5], row[6], row[10]) for row in cur.columns(table="DEPT")]
check("DEPT columns with type, precision, nullable: %s" % columns,
      sorted(columns) == [("ID", "INTEGER", 10, 0), ("NAME", "VARCHAR", 40, 0)])
columns = [row[3] for row in cur.columns(table="DEPT", column="NA%")]
check("one column by pattern: %s" % columns, columns == ["NAME"])

indexes = [(row[5], row[8]) for row in cur.statistics("EMP") if row[5] is not None]
check("statistics: %s" % indexes, ("EMP_NAME", "ENAME") in indexes)

if level >= 27:
    keys = [(row[2], row[3]) for row in cur.primaryKeys("EMP")]
    check("primary key: %s" % keys, keys == [("EMP", "EMPNO")])
    refs = [(row[3], row[6], row[7]) for row in cur.foreignKeys(table="DEPT")]
    check("foreign keys: %s" % refs, refs == [("ID", "EMP", "DEPTID")])
else:
    try:
        cur.primaryKeys("EMP").fetchall()
        check("primary keys refused below 27", False)
    except pyodbc.Error as e:
        check("primary keys refused below 27: %s" % e, e.args[0] in ("S1C00", "HYC00"))

varchar = cur.getTypeInfo(pyodbc.SQL_VARCHAR).fetchall()
check("type information for VARCHAR: %s" % varchar,
      len(varchar) >= 1 and all(row[1] == pyodbc.SQL_VARCHAR for row in varchar))
every = cur.getTypeInfo().fetchall()
check("type information for every type: %d rows" % len(every), len(every) > len(varchar))

check.finish()
