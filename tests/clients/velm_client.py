"""What every pyodbc client script shares: the host level it runs against, narrow-character
connections, and a tally of named checks that ends the script with the right status."""
import sys

import pyodbc

DSN = "DSN=VelmDemo;UID=demo;PWD=demo"
BY_DRIVER = "DRIVER={VelmSQL Driver 64bit};System=DEMO;UID=demo;PWD=demo"


def level():
    """The host level the test was registered for (the first argument), 27 when none."""
    return int(sys.argv[1]) if len(sys.argv) > 1 else 27


def connect(text=DSN, autocommit=True):
    cn = pyodbc.connect(text, autocommit=autocommit)
    # An ODBC 2 ANSI driver: pyodbc would otherwise send and expect wide characters, which the
    # driver manager converts on the way, hiding what the driver itself does with the bytes.
    cn.setencoding(encoding="latin-1")
    cn.setdecoding(pyodbc.SQL_CHAR, encoding="latin-1")
    cn.setdecoding(pyodbc.SQL_WCHAR, encoding="latin-1")
    return cn


class Checks:
    def __init__(self, name):
        self.name = name
        self.count = 0
        self.failures = []

    def __call__(self, what, condition):
        self.count += 1
        if not condition:
            self.failures.append(what)
            print("FAILED:", what)
        return condition

    def refused(self, what, state, call, *args):
        """call(*args) must raise a pyodbc error of SQLSTATE `state` (or one of a tuple)."""
        states = state if isinstance(state, tuple) else (state,)
        try:
            call(*args)
        except pyodbc.Error as e:
            return self("%s gives %s: %s" % (what, "/".join(states), e), e.args[0] in states)
        return self("%s refused" % what, False)

    def known_fault(self, what, condition):
        """A check that fails today for a reason reported and not yet fixed: it does not fail
        the run, but once it passes the mark must go, so a pass fails the run."""
        self.count += 1
        if condition:
            self.failures.append(what)
            print("PASSES NOW, remove its known-fault mark:", what)
        else:
            print("KNOWN FAULT:", what)
        return condition

    def finish(self):
        print("%s at level %d: %d passed, %d failed"
              % (self.name, level(), self.count - len(self.failures), len(self.failures)))
        sys.exit(1 if self.failures else 0)
