"""The measuring half of the side-by-side suite: run.sh starts the servers and writes the ODBC
configuration, then runs this with the environment pointing at it. Every client run is a process
of its own (compare_client or fetchall.py) with a bounded time; the table goes to stdout."""
import argparse
import glob
import os
import re
import signal
import statistics
import subprocess
import sys
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SELECT = "SELECT id, name, amount, stamp FROM bench"


class Driver:
    def __init__(self, key, name, dsn, uid, pwd, table, library):
        self.key, self.name, self.dsn, self.uid, self.pwd = key, name, dsn, uid, pwd
        self.table = table      # the table its INSERTs fill
        self.library = library  # the driver's own shared object, as callgrind names it


DRIVERS = [
    Driver("velm", "VelmSQL", "VelmDemo", "u", "p", "ins_velm", "libqvlsql64.so"),
    Driver("psql", "psqlODBC", "PgBench", "bench", "", "ins_psql", "psqlodbca.so"),
    Driver("sqlite", "SQLite ODBC", "SqliteBench", "", "", "ins_sqlite", "libsqlite3odbc"),
]
VELM, PSQL = DRIVERS[0], DRIVERS[1]
DRIVER_MANAGER = "libodbc.so"
CLIENT = "compare_client"


class Failure(Exception):
    pass


def parse_words(text):
    """The key=value words of the last line a client printed."""
    lines = [line for line in text.splitlines() if "=" in line]
    if not lines:
        raise Failure("no result line in %r" % text[-500:])
    return dict(word.split("=", 1) for word in lines[-1].split() if "=" in word)


def run(command, timeout, what):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s: no end within %d s: %s" % (what, timeout, " ".join(command)))
    if done.returncode != 0:
        raise Failure("%s failed (status %d): %s\n%s%s" % (what, done.returncode,
                                                           " ".join(command), done.stdout[-2000:],
                                                           done.stderr[-2000:]))
    return done.stdout


# ---- the servers' CPU -------------------------------------------------------------------------

def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def host_cpu(pid):
    """velmhost's CPU seconds so far: its sessions are threads, all in utime and stime."""
    fields = stat_fields(pid)
    if fields is None:
        raise Failure("velmhost (pid %d) is gone" % pid)
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def postgres_cpu(pid):
    """The cluster's CPU seconds so far: the postmaster, its ended children (it waits for every
    backend) and its live ones."""
    fields = stat_fields(pid)
    if fields is None:
        raise Failure("the postmaster (pid %d) is gone" % pid)
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            child = stat_fields(int(entry))
            if child is not None and int(child[1]) == pid:
                ticks += int(child[11]) + int(child[12])
    return ticks / CLOCK_TICKS


class ServerClock:
    """The CPU a driver's server spent during one client run, and the run's wall time."""

    def __init__(self, args, driver):
        self.read = None
        if driver is VELM:
            self.read = lambda: host_cpu(args.host_pid)
        elif driver is PSQL:
            self.read = lambda: postgres_cpu(args.pg_pid)

    def __enter__(self):
        self.cpu = self.read() if self.read else 0.0
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.start
        if self.read:
            # A backend is waited for by the postmaster a moment after the client has gone.
            time.sleep(0.05)
            self.cpu = self.read() - self.cpu
        return False


# ---- the workloads ------------------------------------------------------------------------------

def fetch_command(args, driver, mode, rows=None, sample=0):
    query = SELECT if rows is None else "%s WHERE id <= %d" % (SELECT, rows)
    return [args.client, "fetch", driver.dsn, driver.uid, driver.pwd, query, mode,
            str(args.rows if rows is None else rows), str(sample)]


def workload_command(args, driver, workload):
    if workload == "bound":
        return fetch_command(args, driver, "bound", sample=100000)
    if workload == "getdata":
        return fetch_command(args, driver, "getdata")
    if workload == "pyodbc":
        return [sys.executable, args.pyodbc, driver.dsn, driver.uid, driver.pwd, SELECT,
                str(args.rows)]
    if workload == "insert":
        return [args.client, "insert", driver.dsn, driver.uid, driver.pwd, driver.table,
                str(args.inserts)]
    if workload == "connect":
        return [args.client, "connect", driver.dsn, driver.uid, driver.pwd, str(args.connects)]
    raise ValueError(workload)


WORKLOADS = ["bound", "getdata", "pyodbc", "insert", "connect"]
VALUE_KEY = {"bound": "rows_per_s", "getdata": "rows_per_s", "pyodbc": "rows_per_s",
             "insert": "statements_per_s", "connect": "ms_per_connect"}


def rounds(args, results):
    """Interleaved rounds: each workload runs for every driver in turn, the drivers' order
    rotated from round to round. results[workload][driver key] gets one record per round."""
    for number in range(args.rounds):
        shift = number % len(DRIVERS)
        order = DRIVERS[shift:] + DRIVERS[:shift]
        print("== round %d of %d: %s" % (number + 1, args.rounds,
                                         ", ".join(d.name for d in order)), flush=True)
        for workload in WORKLOADS:
            for driver in order:
                with ServerClock(args, driver) as clock:
                    out = run(workload_command(args, driver, workload), args.timeout,
                              "%s %s" % (driver.name, workload))
                words = parse_words(out)
                words["server_cpu_s"] = clock.cpu
                words["wall_s"] = clock.wall
                results.setdefault(workload, {}).setdefault(driver.key, []).append(words)


# ---- system calls ----------------------------------------------------------------------------

def strace_counts(args, driver, rows):
    """Every system call of the client's threads for one bound fetch of `rows` rows."""
    out_file = os.path.join(args.work, "strace-%s-%d.txt" % (driver.key, rows))
    run(["strace", "-f", "-c", "-o", out_file] + fetch_command(args, driver, "bound", rows),
        args.timeout, "strace of %s" % driver.name)
    counts = {}
    with open(out_file) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors,] name
            if len(parts) >= 5 and re.match(r"^[0-9.]+$", parts[0]) and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    counts.pop("total", None)
    return counts


def syscalls(args, driver):
    """System calls per 1000 rows: a fetch of every row less a fetch of none, so the start,
    the connect and the execute drop out; with the calls that make up most of them."""
    full, empty = strace_counts(args, driver, args.rows), strace_counts(args, driver, 0)
    per = {name: (full.get(name, 0) - empty.get(name, 0)) * 1000.0 / args.rows
           for name in set(full) | set(empty)}
    return sum(per.values()), sorted(per.items(), key=lambda item: -item[1])


# ---- instructions --------------------------------------------------------------------------------

def callgrind_profile(args, driver, rows):
    """Instructions of one bound fetch of `rows` rows under callgrind, one profile per thread.
    Returns each shared object's own instructions (all threads), the driver's: what the
    driver manager's calls into the driver's library cost with everything below them (main
    thread), plus every instruction of the other threads (the driver's own: neither the
    driver manager nor the client starts one)."""
    base = os.path.join(args.work, "callgrind-%s-%d.out" % (driver.key, rows))
    run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
         "--callgrind-out-file=" + base, "--compress-strings=no", "--compress-pos=no"] +
        fetch_command(args, driver, "bound", rows), args.timeout, "callgrind of %s" % driver.name)
    profiles = sorted(glob.glob(glob.escape(base) + "-[0-9]*"))
    if not profiles:
        raise Failure("callgrind wrote no profile %s-NN" % base)
    own, driver_side = {}, 0
    for number, path in enumerate(profiles):
        main_thread = number == 0
        obj = called = None
        after_calls = False
        with open(path) as f:
            for line in f:
                if line[:1].isdigit() or line[:1] in "+-*":
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if after_calls:
                        # A call's cost with everything below it; `cob=` only when the called
                        # function lies in another object than the caller.
                        target = called or obj
                        if (main_thread and is_manager(obj) and target is not None and
                                target.startswith(driver.library)):
                            driver_side += cost
                        after_calls, called = False, None
                    else:
                        own[obj] = own.get(obj, 0) + cost
                        if not main_thread:
                            driver_side += cost
                elif line.startswith("ob="):
                    obj, called = os.path.basename(line[3:].strip()), None
                elif line.startswith("cob="):
                    called = os.path.basename(line[4:].strip())
                elif line.startswith("calls="):
                    after_calls = True
                elif line.startswith("fn="):
                    called = None
    return own, driver_side


def is_manager(obj):
    return obj is not None and obj.startswith(DRIVER_MANAGER)


def is_client(obj):
    return obj == CLIENT


def instructions(args, driver):
    """Instructions per row of the driver and what it calls, from a fetch of cg_rows rows less
    a fetch of none (the start, the connect and the library loading drop out); and every
    object's own instructions per row the same way."""
    full_own, full_driver = callgrind_profile(args, driver, args.cg_rows)
    none_own, none_driver = callgrind_profile(args, driver, 0)
    per_object = {obj: (full_own.get(obj, 0) - none_own.get(obj, 0)) / args.cg_rows
                  for obj in set(full_own) | set(none_own)}
    return (full_driver - none_driver) / args.cg_rows, per_object


# ---- the table ---------------------------------------------------------------------------------

def median(records, key):
    return statistics.median(float(r[key]) for r in records)


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    if digits == 0:
        return "{:,.0f}".format(value)
    return "{:,.{}f}".format(value, digits)


def ratio_text(velm, psql, digits=2):
    if velm is None or psql is None or psql == 0:
        return None, "n/a"
    value = velm / psql
    return value, "%.*f" % (digits, value)


def memory_line(records):
    """The median round's peak (VmHWM) and its growth over the connected process, in MB, and
    whether the samples every 100,000 rows stayed flat (within 1 MB of the first): a driver that
    takes the whole result in the execute is flat between samples, but its growth is large."""
    peaks = sorted(records, key=lambda r: int(r["hwm_kb"]))
    middle = peaks[len(peaks) // 2]
    peak_mb = int(middle["hwm_kb"]) / 1024.0
    growth_mb = (int(middle["hwm_kb"]) - int(middle["rss_before_kb"])) / 1024.0
    samples = [tuple(int(v) for v in s.split(":")) for s in middle["samples"].split(",")
               if s and s != "-"]
    flat = None
    if len(samples) >= 2:
        flat = samples[-1][1] - samples[0][1] <= 1024
    return peak_mb, growth_mb, flat, samples


def report(args, results, calls, instr):
    print()
    print("## VelmSQL / psqlODBC, %s rows of (INTEGER, VARCHAR(20), DOUBLE, TIMESTAMP), "
          "medians of %d rounds" % (fmt(args.rows), args.rounds))
    print()
    print("| workload | VelmSQL | psqlODBC | SQLite ODBC | VelmSQL / psqlODBC | target | met |")
    print("|---|---|---|---|---|---|---|")

    def row(label, values, ratio_shown, target_text, met, digits=0):
        shown = [fmt(values.get(d.key), digits) for d in DRIVERS]
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            label, shown[0], shown[1], shown[2], ratio_shown, target_text,
            "n/a" if met is None else ("yes" if met else "**no**")))

    for workload, label, target in (
            ("bound", "bound columns, rows/s", 2.0),
            ("getdata", "SQLGetData, rows/s", 2.0),
            ("pyodbc", "pyodbc `fetchall`, rows/s", 1.5),
            ("insert", "prepared INSERT with 4 parameters (%s), statements/s"
             % fmt(args.inserts), 1.0)):
        values = {k: median(v, VALUE_KEY[workload]) for k, v in results[workload].items()}
        value, shown = ratio_text(values.get("velm"), values.get("psql"))
        row(label, values, shown, "≥ %.1f" % target,
            None if value is None else value >= target)

    values = {k: median(v, "ms_per_connect") for k, v in results["connect"].items()}
    value, shown = ratio_text(values.get("velm"), values.get("psql"))
    row("connect + disconnect, ms (%s per round)" % fmt(args.connects), values,
        "%s of its time" % shown, "≤ 0.5", None if value is None else value <= 0.5, 2)

    values = {k: v[0] for k, v in instr.items()}
    value, shown = ratio_text(values.get("velm"), values.get("psql"))
    row("client instructions per row, bound, driver and what it calls (callgrind, %s rows)"
        % fmt(args.cg_rows), values, shown, "≤ 0.2",
        None if value is None else value <= 0.2)

    memory = {k: memory_line(v) for k, v in results["bound"].items()}
    values = {k: m[0] for k, m in memory.items()}
    _, shown = ratio_text(values.get("velm"), values.get("psql"))
    velm_memory = memory.get("velm")
    met = None
    if velm_memory:
        met = velm_memory[0] <= 10 and velm_memory[2] is not False
    row("client peak memory (VmHWM) streaming %s rows, MB" % fmt(args.rows), values,
        shown, "flat, ≤ 10 MB", met, 1)

    values = {k: v[0] for k, v in calls.items()}
    _, shown = ratio_text(values.get("velm"), values.get("psql"))
    row("client system calls per 1000 rows, bound (strace -f)", values, shown, "", None, 1)

    # ---- the details behind the table ----
    print()
    print("Absolute figures are per driver; the ratio is VelmSQL's over psqlODBC's (for "
          "connect, VelmSQL's time as a share of psqlODBC's).")
    print()
    print("### Server CPU during the runs (medians; VelmSQL: velmhost, psqlODBC: the cluster)")
    print()
    print("| workload | driver | run wall s | server CPU s | server share | client CPU s |")
    print("|---|---|---|---|---|---|")
    for workload in WORKLOADS:
        for driver in (VELM, PSQL):
            records = results[workload].get(driver.key)
            if not records:
                continue
            wall = median(records, "wall_s")
            server = median(records, "server_cpu_s")
            client = statistics.median(float(r["user_s"]) + float(r["sys_s"]) for r in records)
            print("| %s | %s | %.2f | %.2f | %.0f %% | %.2f |" % (
                workload, driver.name, wall, server, 100.0 * server / wall if wall else 0,
                client))
    print()
    print("### Client peak memory, bound fetch (median round): MB at each 100,000 rows")
    print()
    for driver in DRIVERS:
        if driver.key not in memory:
            continue
        peak, growth, flat, samples = memory[driver.key]
        points = ", ".join("%s: %.1f" % (fmt(at), rss / 1024.0) for at, rss, _ in samples)
        print("- %s: peak %.1f MB, %.1f MB over the connected process before the execute; "
              "RSS %s%s" % (driver.name, peak, growth, points or "(no sample)",
                            "" if flat is None else (" (no growth between samples)" if flat
                                                     else " (grows between samples)")))
    print()
    print("### Client instructions per row, bound fetch (callgrind, %s rows less none): the "
          "driver's figure, then every object's own instructions" % fmt(args.cg_rows))
    print()
    for driver in DRIVERS:
        if driver.key not in instr:
            continue
        total, per_object = instr[driver.key]
        parts = sorted(((cost, obj) for obj, cost in per_object.items()
                        if abs(cost) >= 0.5), reverse=True)
        counted = ", ".join("%s %s" % (obj, fmt(cost)) for cost, obj in parts
                            if not is_manager(obj) and not is_client(obj))
        not_counted = ", ".join("%s %s" % (obj, fmt(cost)) for cost, obj in parts
                                if is_manager(obj) or is_client(obj))
        print("- %s: %s per row; own instructions by object: %s; not the driver's: %s"
              % (driver.name, fmt(total), counted, not_counted or "none"))
    print()
    print("### Client system calls per 1000 rows, bound fetch (strace -c -f, %s rows less none)"
          % fmt(args.rows))
    print()
    for driver in DRIVERS:
        if driver.key not in calls:
            continue
        total, by_name = calls[driver.key]
        top = ", ".join("%s %.1f" % (name, count) for name, count in by_name[:6] if count >= 0.05)
        print("- %s: %.1f = %s" % (driver.name, total, top or "none"))
    print()
    print("### Client CPU and context switches per 1000 rows, bound fetch (median round)")
    print()
    for driver in DRIVERS:
        records = results["bound"].get(driver.key)
        if not records:
            continue
        per = 1000.0 / args.rows
        print("- %s: user %.2f ms, system %.2f ms, voluntary switches %.1f, involuntary %.1f" % (
            driver.name, median(records, "user_s") * per * 1000,
            median(records, "sys_s") * per * 1000, median(records, "vcsw") * per,
            median(records, "ivcsw") * per))


def main():
    parser = argparse.ArgumentParser()
    for name in ("--work", "--client", "--pyodbc", "--load-start"):
        parser.add_argument(name, required=True)
    for name in ("--host-pid", "--pg-pid", "--rows", "--rounds", "--inserts", "--connects",
                 "--cg-rows", "--timeout"):
        parser.add_argument(name, type=int, required=True)
    args = parser.parse_args()
    # run.sh ends the run with SIGTERM: the exit unwinds through subprocess.run, which kills
    # the client run under way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    try:
        results = {}
        rounds(args, results)
        calls, instr = {}, {}
        for driver in DRIVERS:
            print("== system calls: %s" % driver.name, flush=True)
            calls[driver.key] = syscalls(args, driver)
        for driver in DRIVERS:
            print("== instructions under callgrind: %s" % driver.name, flush=True)
            instr[driver.key] = instructions(args, driver)
    except Failure as failure:
        print("measure.py: %s" % failure, file=sys.stderr)
        return 1
    report(args, results, calls, instr)
    print()
    print("Load at start: %s" % args.load_start)
    print("Load at end:   %s ; nproc %d" % (
        subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(),
        len(os.sched_getaffinity(0))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
