"""The pyodbc workload of the side-by-side suite (run.sh): executes QUERY and takes every row
with one fetchall(), and prints one line of key=value words.

    python3 fetchall.py DSN UID PWD QUERY EXPECTED

The timed part runs from the execute to the close of the cursor, as in compare_client's fetch.
"""
import resource
import sys
import time

import pyodbc


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    dsn, uid, pwd, query, expected = sys.argv[1:6]
    expected = int(expected)
    cn = pyodbc.connect("DSN=%s;UID=%s;PWD=%s" % (dsn, uid, pwd), autocommit=True)
    # All three are narrow-character drivers. pyodbc would ask for text as SQL_C_WCHAR, which
    # psqlODBC's ANSI driver refuses and the driver manager converts for the others; so text
    # goes both ways as narrow UTF-8 for every driver.
    cn.setencoding(encoding="utf-8")
    cn.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
    cursor = cn.cursor()
    start = time.perf_counter()
    cursor.execute(query)
    rows = cursor.fetchall()
    cursor.close()
    seconds = time.perf_counter() - start
    # The rows are 1 .. expected: their sum tells a short or repeated result.
    count, id_sum = len(rows), sum(row[0] for row in rows)
    del rows
    cn.close()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print("rows=%d seconds=%.6f rows_per_s=%.1f user_s=%.3f sys_s=%.3f"
          % (count, seconds, count / seconds if seconds > 0 else 0.0, usage.ru_utime,
             usage.ru_stime))
    if count != expected or id_sum != expected * (expected + 1) // 2:
        print("fetchall.py: %d rows (id sum %d), expected %d" % (count, id_sum, expected),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
