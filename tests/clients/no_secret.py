#!/usr/bin/python3
"""No password shows anywhere a user, a log reader or CI output could see it.

Real client work, each client with passwords of its own: a data source stored by the setup
library through the installer library's SQLConfigDataSource (user and account passwords kept
scrambled in odbc.ini), isql with the password on its command line and with the stored one,
drvprobe with -u, with -c and with the stored one, pyodbc with connection strings, and refused
logons. The driver traces at level 5 and velmhost runs with --verbose. Then every password is
looked for, in clear, upper and lower case, as hex (plain, and as the trace's dump rows show
bytes) and base64, in:
- the trace log and every other file under the private configuration folder; odbc.ini may hold
  the scrambled forms only;
- velmhost's output, and the standard output and error of every client;
- the command lines of velmhost and of each client and its children while the client runs
  (each client is held at its logon by a delay, so it is seen running); only a password the
  user typed on a client's own command line may show there, and only in that client's.
Run by with_host.sh, which starts velmhost with the users and accounts below.
"""
import base64
import binascii
import ctypes
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velm_client import Checks  # noqa: E402

# The users and the account velmhost knows (CMakeLists.txt gives them to with_host.sh).
USER_PW = "Pw-7c1e9a"      # user sec: isql, typed on its command line
ACCOUNT_PW = "Ac-4b8d2f"   # account acc: every logon
STORED_PW = "St-5e2a77"    # user st: stored by the setup library
CONNSTR_PW = "Cs-93f0d1"   # user cs: pyodbc's connection strings
PROBE_PW = "Pr-0b6c4e"     # user pr: drvprobe's -u and -c
WRONG_PW = "Wr-61d3b8"     # refused logons
SECRETS = [USER_PW, ACCOUNT_PW, STORED_PW, CONNSTR_PW, PROBE_PW, WRONG_PW]

DRIVER = "VelmSQL Driver 64bit"
DSN = "Secret"
BUILD = sys.argv[2]  # the first is the host level, for Checks
HOST_PID = int(os.environ["VELM_HOST_PID"])
CONFIG = os.environ["VELMSQL_CONFIG_DIR"]
ODBC_INI = os.environ["ODBCINI"]

check = Checks("no secret")


def forms(secret):
    """The password as text a careless writer might leave: clear, case-folded, hex, base64."""
    raw = secret.encode()
    out = {"clear": raw, "upper": raw.upper(), "lower": raw.lower(),
           "base64": base64.b64encode(raw).rstrip(b"=")}
    for name, hexed in (("hex", binascii.hexlify(raw)), ("HEX", binascii.hexlify(raw).upper())):
        out[name] = hexed
        out["spaced " + name] = b" ".join(hexed[i:i + 2] for i in range(0, len(hexed), 2))
    return out


# The trace's dump rows: 16 characters, " -----", then the bytes in hex. A password may run
# over two rows, so the bytes of consecutive rows are joined before looking.
DUMP_ROW = re.compile(rb"^.{0,16} -----((?: [0-9A-F]{2})+)$")


def dumped_bytes(text):
    runs, run = [], b""
    for line in text.split(b"\n"):
        m = DUMP_ROW.match(line)
        if m:
            run += binascii.unhexlify(m.group(1).replace(b" ", b""))
        elif run:
            runs.append(run)
            run = b""
    return b"\n".join(runs + [run])


def leaks(text, allowed=()):
    """The (secret, form) pairs found in text, leaving out the secrets in allowed."""
    found = []
    for secret in SECRETS:
        if secret in allowed:
            continue
        for name, form in forms(secret).items():
            if form in text:
                found.append("%s as %s" % (secret, name))
        if secret.encode() in dumped_bytes(text):
            found.append("%s in dump rows" % secret)
    return found


def expect_clean(where, text, allowed=()):
    found = leaks(text, allowed)
    check("no password in %s%s" % (where, (": " + ", ".join(found)) if found else ""), not found)


def control(line):
    """One command on velmhost's control port."""
    import socket
    with socket.create_connection(("127.0.0.1", int(os.environ["VELM_HOST_CONTROL"]))) as s:
        s.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"ok\n") and b"error" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    if not answer.endswith(b"ok\n"):
        raise RuntimeError("control %r: %r" % (line, answer))


def command_lines(roots):
    """pid -> command line of each process in roots and of their descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    # the parent follows the name in parentheses, which may hold blanks
                    parents[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    wanted, grew = set(roots), True
    while grew:
        more = {pid for pid, parent in parents.items() if parent in wanted} - wanted
        grew = bool(more)
        wanted |= more
    lines = {}
    for pid in wanted:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                lines[pid] = f.read()
        except OSError:
            pass
    return lines


def run_client(what, argv, typed=(), stdin=b"", succeeds=True):
    """Runs a client to its end, held at its logon for a moment, and looks at every process's
    command line while it runs and at its output after. `typed`: the passwords the user put
    on this client's own command line, which may show there and nowhere else."""
    control("delay * 700")  # the client's first request: its logon exchange
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdin.write(stdin)
    proc.stdin.close()
    seen, rounds = [], 0
    while proc.poll() is None:
        rounds += 1
        for pid, line in command_lines((proc.pid, HOST_PID)).items():
            found = leaks(line, typed if pid == proc.pid else ())
            if found:
                seen.append("pid %d (%s): %s"
                            % (pid, line.replace(b"\0", b" ").decode(errors="replace")[:80],
                               ", ".join(found)))
        time.sleep(0.02)
    out, err = proc.stdout.read(), proc.stderr.read()
    control("clear")
    # A refused logon sends no request, so only a client that logs on is held and surely seen.
    check("%s: ran %s" % (what, "and worked" if succeeds else "and was refused"),
          proc.returncode == 0 and rounds > 0 if succeeds else True)
    check("%s: the command lines while it ran hold no password%s"
          % (what, (": " + "; ".join(sorted(set(seen)))) if seen else ""), not seen)
    expect_clean("%s's standard output" % what, out)
    expect_clean("%s's standard error" % what, err)
    return out + err


# The driver appends to one trace log for all the clients instead of starting it anew at
# each load; its most detailed level.
with open(os.path.join(CONFIG, "velmsql.ini"), "w") as f:
    f.write("[QVLSQL32.DLL]\nLogFile=%s\nLogLevel=5\n\n[Options]\nClearLogFile=0\n"
            % os.environ["VELM_TRACE_LOG"])

# ---- A data source stored by the setup library ----------------------------------------------
odbcinst = ctypes.CDLL("libodbcinst.so.2")
attributes = "".join(entry + "\0" for entry in (
    "DSN=" + DSN, "System=DEMO", "Account=acc", "AccPswd=" + ACCOUNT_PW, "UID=st",
    "PWD=" + STORED_PW)) + "\0"
ODBC_ADD_DSN = 1
check("SQLConfigDataSource adds the data source",
      odbcinst.SQLConfigDataSource(None, ODBC_ADD_DSN, DRIVER.encode(), attributes.encode()))
with open(ODBC_INI, "rb") as f:
    stored = f.read()
section = stored.split(b"[" + DSN.encode() + b"]", 1)[-1].split(b"\n[", 1)[0]
values = dict(line.split(b"=", 1) for line in section.split(b"\n") if b"=" in line)
for key, clear in ((b"PWD", STORED_PW), (b"AccPswd", ACCOUNT_PW)):
    value = values.get(key, b"")
    check("odbc.ini holds %s scrambled (%r), not as %r" % (key.decode(), value, clear),
          value.startswith(b"~") and len(value) == len(clear) + 1 and clear.encode() not in value)
expect_clean("odbc.ini", stored)

ISQL = "/usr/bin/isql"
PROBE = os.path.join(BUILD, "bin", "drvprobe")
account = "Account=acc;AccPswd=" + ACCOUNT_PW

# ---- isql ------------------------------------------------------------------------------------
out = run_client("isql with a typed password", [ISQL, "-v", "-b", DSN, "sec", USER_PW],
                 typed=(USER_PW,), stdin=b"SELECT 41 + 1\n")
check("isql with a typed password ran its query", b"42" in out)
out = run_client("isql with the stored password", [ISQL, "-v", "-b", DSN],
                 stdin=b"SELECT 41 + 1\n")
check("isql with the stored password ran its query", b"42" in out)
out = run_client("isql refused", [ISQL, "-v", "-b", DSN, "sec", WRONG_PW], typed=(WRONG_PW,),
                 succeeds=False)
check("isql refused: 08001", b"08001" in out)

# ---- drvprobe: -u and -c on its command line, as its usage text has them --------------------
out = run_client("drvprobe -u", [PROBE, "-v", "-d", DSN, "-u", "pr," + PROBE_PW, "-s",
                                 "SELECT 41 + 1"], typed=(PROBE_PW,))
check("drvprobe -u connected", b"Connected." in out)
constr = "System=DEMO;%s;UID=pr;PWD=%s" % (account, PROBE_PW)
out = run_client("drvprobe -c", [PROBE, "-v", "-c", constr, "-s", "SELECT 41 + 1"],
                 typed=(PROBE_PW, ACCOUNT_PW))
check("drvprobe -c connected", b"Connected." in out)
out = run_client("drvprobe with the stored password", [PROBE, "-v", "-p", "-d", DSN, "-s",
                                                       "SELECT 41 + 1"])
check("drvprobe with the stored password connected", b"Connected." in out)
out = run_client("drvprobe refused", [PROBE, "-v", "-d", DSN, "-u", "pr," + WRONG_PW, "-s",
                                      "SELECT 1"], typed=(WRONG_PW,), succeeds=False)
check("drvprobe refused: unable to connect", b"Unable to connect" in out)

# ---- pyodbc: connection strings given in the program, none on a command line ----------------
PYODBC = r"""
import sys
import pyodbc
for text in sys.stdin.read().split("\n"):
    try:
        cn = pyodbc.connect(text, autocommit=True)
        print("row", cn.cursor().execute("SELECT 41 + 1").fetchone()[0])
        cn.close()
    except pyodbc.Error as e:
        print("error", e)
"""
strings = ["DSN=%s;UID=cs;PWD=%s" % (DSN, CONNSTR_PW),
           "DRIVER={%s};System=DEMO;%s;UID=cs;PWD=%s" % (DRIVER, account, CONNSTR_PW),
           "DSN=%s;UID=cs;PWD={%s;}" % (DSN, WRONG_PW),
           "DSN=%s;UID=cs;PWD=%s;AccPswd=%s" % (DSN, CONNSTR_PW, WRONG_PW)]
out = run_client("pyodbc", ["/usr/bin/python3", "-c", PYODBC], stdin="\n".join(strings).encode())
check("pyodbc: two connections ran their query, two were refused",
      out.count(b"row 42") == 2 and out.count(b"error") == 2)

# ---- What stays behind -----------------------------------------------------------------------
for folder, _, names in os.walk(CONFIG):
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            expect_clean(os.path.relpath(path, CONFIG), f.read())
with open(os.environ["VELM_TRACE_LOG"], "rb") as f:
    trace = f.read()
check("the trace log is at level 5 (it dumps request bytes)", dumped_bytes(trace) != b"")
for stream in ("VELM_HOST_OUT", "VELM_HOST_ERR"):
    with open(os.environ[stream], "rb") as f:
        log = f.read()
    expect_clean("velmhost's %s" % ("output" if stream == "VELM_HOST_OUT" else "log"), log)
    if stream == "VELM_HOST_ERR":
        check("velmhost logged the logons (--verbose)", b"user 'sec'" in log)
host_line = command_lines((HOST_PID,)).get(HOST_PID, b"")
check("velmhost's command line is readable", b"--user" in host_line)
expect_clean("velmhost's command line", host_line)

check.finish()
