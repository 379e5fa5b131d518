#!/usr/bin/env python3
"""Writes the seeds of the session fuzz programs into fuzz/corpus/<name>/.

Each seed is the program's choice bytes followed by reply records (fuzz/scripted_netlib.h):
class, error position, a little-endian 16-bit length, the data. The replies are the shapes the
host sends (host/README.md, the emulator's handlers and the byte vectors of tests/driver/),
one per request in the order the program's script sends them. Each seed lists the request
each reply answers; `--check` runs the built programs (build-fuzz/fuzz/) with VELM_FUZZ_SHOW
and compares the requests they send with that list, so a seed that no longer meets its
script is noticed.

    fuzz/make_seeds.py            write the seeds
    fuzz/make_seeds.py --check    write them and check them against the built programs
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The host levels a choice byte picks (fuzz_session.cpp, kLevels).
LEVELS = [27, 26, 25, 23, 22, 17, 11, 9, 7]

NOTHING_YET = 0xF0
LINK_LOST = 0xF1

# The requests of the canned connect (fuzz_session.cpp, QueueHandshake).
SQL_HANDSHAKE = [0x8029, 0x8023] + [0x8030] * 7
XA_HANDSHAKE = [0x8029, 0x8023]


def level_byte(level):
    return bytes([LEVELS.index(level)])


def record(reply_class, data=b"", pos=0):
    return bytes([reply_class, pos]) + struct.pack("<H", len(data)) + data


# Replies: (function answered, record bytes). A function of None marks an event, which
# answers no request.
def ok(fn, data=b""):
    return (fn, record(0, data))


def warning(fn, number, message, data=b""):
    # The host's number after `data`, at its 1-based position.
    return (fn, record(1, data + host_error(number, message), len(data) + 1))


def error(fn, number, message):
    return (fn, record(2, host_error(number, message), 1))


def no_data(fn):
    return (fn, record(3))


def event(kind):
    return (None, bytes([kind]))


def host_error(number, message):
    parts = message.split("|")
    return str(number).encode() + b"\xFE" + b"\xFE".join(p.encode() for p in parts) + b"\0"


# ---- Reply data forms.

def prepare_reply(plan, level, params, columns):
    """plan, a byte, [parameter count], column count, then per column its NUL-closed fields
    (three more from level 23). A column is (name, sql type, precision[, scale, flags,
    label, owner, table])."""
    out = bytes([plan, 0])

    def field(text):
        return str(text).encode() + b"\0"

    if level >= 23:
        out += field(params)
    out += field(len(columns))
    for i, column in enumerate(columns, 1):
        name, sql_type, precision = column[:3]
        scale, flags, label, owner, table = (list(column[3:]) + [0, "1B000000", "", "", ""][
            len(column) - 3:])[:5]
        out += field(i) + field(owner) + field(table) + field(name) + field(label)
        out += field(sql_type) + field(precision) + field(scale) + field(flags)
        if level >= 23:
            out += field(0) + field(0) + field(0)
    return out


ROW_HEADER = b"\x07\x00"


def text_rows(rows, last=True):
    """Below level 26: each value NUL-closed, each row closed by FE, FF after the last."""
    out = ROW_HEADER
    for row in rows:
        out += b"".join(v + b"\0" for v in row) + b"\xFE"
    return out + (b"\xFF" if last else b"")


def counted_rows(rows):
    """From level 26: the row count, then per value its length, a blank, the bytes and 01
    (a NULL is a negative length), 02 after each row."""
    out = ROW_HEADER + str(len(rows)).encode() + b" "
    for row in rows:
        for v in row:
            out += b"-1 \x01" if v is None else str(len(v)).encode() + b" " + v + b"\x01"
        out += b"\x02"
    return out


def rows_for(level, rows):
    if level >= 26:
        return counted_rows(rows)
    return text_rows([[b"" if v is None else v for v in row] for row in rows])


def out_param(level, plan, number, value):
    if level >= 26:
        return bytes([plan, 0]) + str(number).encode() + b"\xFE" + (
            b"-1\xFE" if value is None else str(len(value)).encode() + b"\xFE" + value) + b"\x01\x02"
    return b"P" + (value or b"") + b"\0"


def xid_record(fmt, gtrid, bqual):
    return (f"{fmt},{len(gtrid)},{len(bqual)},".encode() + (gtrid + bqual).hex().upper().encode()
            + b"\0")


def recovery_reply(records):
    return b"0\xFE" + str(len(records)).encode() + b"\xFE" + b"".join(records)


# ---- The seeds, per program: (file name, choice bytes, replies).

def handshake_limits():
    limits = [b"I255", b"I128", b"L40000", b"I-1", b"Inone", b"I30"]
    return [ok(0x8030, v) for v in limits]


def connect_seeds():
    keywords = b"S" + b",".join(b"KW%03d" % i for i in range(60))
    info_answers = [b"SVelmora", b"S27.01.0000", b'S"', b"I128", b"I2", b"M0000FFFF", keywords,
                    b"L8"]
    info = [ok(0x8030, a) for a in info_answers for _ in range(2)]
    options = [ok(0x8033, b" 1\xFE"), ok(0x8033, b" 8\xFE"), ok(0x8034)]
    native = [ok(0x8069, b"SELECT UCASE(A) FROM T WHERE D = '1999-01-02'\xFE")] * 2
    transact = [ok(0x8032)] * 2
    modern = ([ok(0x8029, b"L27"), ok(0x8023), ok(0x8030, b"S<null>")] + handshake_limits() +
              info + options + native + transact)

    old_host = ([error(0x8029, 1750, "Unknown login form"), ok(0x8025, b"L22"), ok(0x8023),
                 ok(0x8030, b"S")] + handshake_limits() +
                [warning(0x8030, 1, "truncated|text", b"SVelm"), ok(0x8030, b"SVelmora"),
                 error(0x8030, 1702, "no such|information"), ok(0x8030, b"X?")] +
                [ok(0x8030, a) for a in info_answers[2:] for _ in range(2)] +
                [ok(0x8034)] + transact)

    stacked = ([ok(0x8029, b"L23"), ok(0x8023), ok(0x8030, b"S")] + handshake_limits() +
               [ok(0x8034), ok(0x8034)] + info[:6] +
               [error(0x8030, 1999, "Request 0x8030 is not supported")] +
               [event(LINK_LOST)])

    refused = [ok(0x8029, b"L9"), ok(0x8029, b"L22")]

    # An information text longer than the receive buffer: handed over in two blocks.
    long_text = b"S" + b"x" * 5000
    split = ([ok(0x8029, b"L27"), event(NOTHING_YET), ok(0x8023), ok(0x8030, b"S")] +
             handshake_limits() + [ok(0x8030, long_text), ok(0x8030, long_text)] +
             [ok(0x8030, b"S\xFF\xFE\x00tail"), (None, record(7, b"odd class"))])
    return [("modern_27", b"\x00", modern), ("old_host_22", b"\x00", old_host),
            ("stacked_23", b"\x07", stacked), ("refused_9", b"\x04", refused),
            ("long_info", b"\x00", split)]


def statement_seeds():
    seeds = []
    cols = [("A", 12, 30, 0, "1B000000", "", "OWNER", "T"), ("B", 4, 10), ("C", 3, 15, 2),
            ("D", 11, 26, 6, "0", "Stamp")]
    name = ok(0x8066, b"\0\0FUZZCUR\xFE")
    for level in (27, 26, 23, 22):
        replies = [ok(0x8063, b"\x07")]
        if level >= 27:
            replies += [ok(0x8061), ok(0x8062, b"3\xFE"), ok(0x8062, b"1\xFE")]
        replies += [ok(0x8065), name, name]
        param = ok(0x803A if level >= 26 else 0x8035)
        if level >= 27:
            replies += [ok(0x8064, prepare_reply(7, level, 4, cols))]
        else:
            # A new plan: the old one dropped, the cursor name set again on the new one.
            replies += [ok(0x802C), ok(0x8022 if level == 26 else 0x8020,
                                       prepare_reply(7, level, 4, cols)), ok(0x8065)]
        replies += [param] * 5 + [ok(0x8027), ok(0x8024, b"3\0")]
        if level >= 27:
            replies += [ok(0x806C)]
        replies += [ok(0x8024, b"-1\0")]
        if level >= 27:
            replies += [ok(0x806D), ok(0x8064, prepare_reply(7, level, 1, [])),
                        param, ok(0x806A), param, ok(0x806B), param, ok(0x806B),
                        ok(0x8064, prepare_reply(7, level, 0, [])), ok(0x8027),
                        ok(0x8024, b"12\0"), ok(0x802B)]
        seeds.append((f"describe_execute_{level}", level_byte(level), replies))
    # Host errors where the statement expects its answers, with the message parts.
    failing = [ok(0x8063, b"\x09"), error(0x8061, 1702, "dup|key"), ok(0x8062, b"3\xFE"),
               ok(0x8062, b"1\xFE"), warning(0x8065, 3, "cursor|renamed"),
               ok(0x8066, b"\0\0" + b"N" * 80 + b"\xFE"), ok(0x8066, b"\0"),
               ok(0x8064, prepare_reply(9, 27, 0, [("X", 1, 5)])), error(0x8027, 2001, "bad value"),
               ok(0x8024, b"0"), no_data(0x806C), warning(0x8024, 4, "count|unsure", b"5\xFE"),
               error(0x806D, 1998, "Malformed request")]
    seeds.append(("host_errors_27", level_byte(27), failing))
    return seeds


# Values for each SQL type, as a host sends them in a row.
TYPED_COLUMNS = [
    ("CH", 1, 10, b"abc"), ("VC", 12, 40, b"hello world"), ("DEC", 3, 15, b"-12.50"),
    ("NUM", 2, 10, b"7"), ("INT", 4, 10, b"2147483647"), ("SMALL", 5, 5, b"-32768"),
    ("FLT", 6, 15, b"1.5E10"), ("REAL", 7, 7, b"3.25"), ("DBL", 8, 15, b"-0.001"),
    ("DT", 9, 10, b"1999-12-31"), ("TM", 10, 8, b"23:59:58"),
    ("TS", 11, 26, b"2000-02-29 12:34:56.123456"), ("LVC", -1, 100, b"long text"),
    ("BIN", -2, 4, b"\x01\xFF\x00\x7F"), ("VBIN", -3, 8, b"ABCD"), ("LVB", -4, 10, b"xyz"),
    ("BIG", -5, 19, b"-9223372036854775808"), ("TINY", -6, 3, b"255"), ("BIT", -7, 1, b"1"),
]


def fetch_seeds():
    seeds = []
    # Every column of one table, so SQLSetPos can write a row back.
    columns = [c[:3] + (0, "1B000000", "", "OWNER", "T") for c in TYPED_COLUMNS]
    row = [c[3] for c in TYPED_COLUMNS]
    nulls = [None if i % 3 == 0 else v for i, v in enumerate(row)]
    for level in (27, 26, 25, 23, 11):
        replies = []
        prepare_fn = 0x8022 if level >= 26 else 0x8020
        param_fn = 0x803A if level >= 26 else 0x8035
        fetch_fn = 0x8039 if level >= 26 else 0x8026
        out_fn = 0x803B if level >= 26 else 0x8038
        replies += [ok(prepare_fn, prepare_reply(7, level, 2, columns)), ok(param_fn),
                    ok(0x8027), ok(fetch_fn, rows_for(level, [row, nulls]))]
        replies += [no_data(fetch_fn), ok(out_fn, out_param(level, 7, 1, b"out text")),
                    ok(out_fn, out_param(level, 7, 2, b"42"))]
        outs = [ok(out_fn, out_param(level, 7, 1, None)), ok(out_fn, out_param(level, 7, 2, b"-7"))]
        if level >= 27:
            # No further result; then the block fetch.
            replies += [no_data(0x806C), ok(0x806D), ok(0x8061), ok(0x803A), ok(0x8027),
                        ok(0x8067, counted_rows([row, nulls, row])), ok(0x8068), ok(0x8068)]
        # Another text on the statement, with fewer columns of other types.
        again = [ok(prepare_fn, prepare_reply(8, level, 0, [("X", 1, 3), ("Y", 8, 15)])),
                 ok(0x8027), ok(fetch_fn, rows_for(level, [[b"abc", b"1.5"]])), no_data(fetch_fn)]
        if level < 27:
            again = [ok(0x802C)] + again
        else:
            again[0] = ok(0x8064, again[0][1][4:])
        for rotation, shape in ((0, 0x07), (7, 0x0A), (13, 0x13)):
            written = []
            if level >= 27:
                # The row written back through a statement of the driver's own (its bound
                # columns as parameters), then deleted; two scrolls past the end.
                bound = shape & 7
                name = ok(0x8066, b"\0\0SQL_CUR0007\xFE")
                written = ([name, ok(0x8068), ok(0x8022, prepare_reply(8, 27, bound, []))] +
                           [ok(0x803A)] * bound + [ok(0x8027), ok(0x806D)] +
                           [name, ok(0x8068), ok(0x8022, prepare_reply(8, 27, 0, [])),
                            ok(0x8027), ok(0x806D)] +
                           [no_data(0x8067)] + outs + [no_data(0x8067)] + outs)
            seeds.append((f"types_{level}_{rotation}", level_byte(level) +
                          bytes([rotation, shape]), replies + written + again))
    # A fetch reply longer than the receive buffer, a warning with rows, a malformed row.
    big = [(b"w" * 3000,), (b"v" * 3000,)]
    replies = [ok(0x8022, prepare_reply(7, 27, 0, [("W", 12, 3000)])), ok(0x8027),
               ok(0x8039, counted_rows(big)),
               warning(0x8039, 5, "rows|and a warning", counted_rows([(b"p",)])),
               ok(0x8039, ROW_HEADER + b"2 1 a\x01\x029 zz"), no_data(0x8039)]
    seeds.append(("long_rows_27", level_byte(27) + b"\x00\x01", replies))
    replies = [ok(0x8020, prepare_reply(7, 22, 0, [("A", 12, 10), ("B", 4, 10)])), ok(0x8035),
               ok(0x8027),
               ok(0x8026, text_rows([[b"x"], [b"y", b"2", b"extra"]])),
               ok(0x8026, ROW_HEADER + b"cut\0"), no_data(0x8026)]
    seeds.append(("short_rows_22", level_byte(22) + b"\x00\x02", replies))
    # Asynchronous: the fetch reply comes after a "nothing yet", the last one never.
    replies = [ok(0x8022, prepare_reply(7, 26, 2, [("A", 12, 10)])), ok(0x803A), ok(0x8027),
               event(NOTHING_YET), ok(0x8039, counted_rows([(b"a",), (None,)])),
               event(NOTHING_YET), event(NOTHING_YET), event(LINK_LOST)]
    seeds.append(("async_26", level_byte(26) + b"\x00\x41", replies))
    return seeds


def catalog_seeds():
    seeds = []
    tables = [("TABLE_QUALIFIER", 12, 128), ("TABLE_OWNER", 12, 128), ("TABLE_NAME", 12, 128),
              ("TABLE_TYPE", 12, 128), ("REMARKS", 12, 254)]
    table_rows = [[b"", b"OWNER", b"T_B'L", b"TABLE", b"first"], [b"", b"OWNER", b"V", b"VIEW",
                                                                  None]]
    for level, first in ((27, 0), (23, 1), (22, 0), (17, 10), (9, 0), (26, 6)):
        replies = []
        if level >= 23:
            prepare = 0x8021
        else:
            prepare = 0x8022 if level == 26 else 0x8020
        fetch_fn = 0x8039 if level >= 26 else 0x8026
        replies += [ok(prepare, prepare_reply(5, level, 0, tables)), ok(0x8027),
                    ok(fetch_fn, rows_for(level, table_rows)), no_data(fetch_fn)]
        if level < 27:
            replies += [ok(0x802C)]
        seeds.append((f"first_{first}_{level}", level_byte(level) + bytes([first]), replies))
    return seeds


def xa_seeds():
    xids = [xid_record(0x4655, b"\x01\x02\xFE\xFF", b"\x10\x20"), xid_record(1, b"", b""),
            xid_record(-1, b"g" * 64, b"b" * 64)]
    plain = [ok(0x8050, b"0")] + [ok(fn, b"0") for fn in
                                  (0x8052, 0x8053, 0x8054, 0x8055, 0x8052, 0x8053, 0x8055,
                                   0x8056)]
    recovered = [ok(0x8057, recovery_reply(xids)), ok(0x8056, b"0"), ok(0x8056, b"0"),
                 ok(0x8056, b"0"), ok(0x8051, b"0")]
    codes = [ok(0x8050, b"0"), ok(0x8052, b"-4"), (0x8053, record(2, b"-3\xFE1702\xFEbranch|gone\0",
                                                                   4)),
             ok(0x8054, b"3"), ok(0x8055, b"100"), ok(0x8052, b"  +0"), ok(0x8053, b"x"),
             ok(0x8055, b"-9"), ok(0x8056, b"0"), ok(0x8057, b"0\xFE2\xFE1,1,1,AB\0"),
             ok(0x8051, b"0")]
    return [("recover_27", b"\x03", plain + recovered), ("codes_24", b"\x00", codes),
            ("open_refused_25", b"\x01", [error(0x8050, 1999, "no XA")])]


PROGRAMS = {
    "connect_fuzz": (connect_seeds, []),
    "statement_fuzz": (statement_seeds, SQL_HANDSHAKE),
    "fetch_fuzz": (fetch_seeds, SQL_HANDSHAKE),
    "catalog_fuzz": (catalog_seeds, SQL_HANDSHAKE),
    "xa_fuzz": (xa_seeds, XA_HANDSHAKE),
}


def seed_bytes(choices, replies):
    return choices + b"".join(r for _, r in replies)


def requests_sent(program, path):
    env = dict(os.environ, VELM_FUZZ_SHOW="1", ASAN_OPTIONS="detect_leaks=1")
    run = subprocess.run([os.path.join(ROOT, "build-fuzz", "fuzz", program), path], env=env,
                         capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        sys.stderr.write(run.stderr[-3000:])
        raise SystemExit(f"{program} failed on {path}")
    return [int(line.split()[1], 16) for line in run.stderr.splitlines()
            if line.startswith("-> 0x")]


def main():
    check = "--check" in sys.argv[1:]
    bad = 0
    for program, (make, handshake) in PROGRAMS.items():
        folder = os.path.join(HERE, "corpus", program)
        os.makedirs(folder, exist_ok=True)
        for name, choices, replies in make():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(seed_bytes(choices, replies))
            if not check:
                continue
            expected = handshake + [fn for fn, _ in replies if fn is not None]
            sent = requests_sent(program, path)
            if sent[:len(expected)] != expected:
                bad += 1
                at = next((i for i, (a, b) in enumerate(zip(sent, expected)) if a != b),
                          min(len(sent), len(expected)))
                print(f"{program}/{name}: request {at} is "
                      f"{' '.join(hex(f) for f in sent[at:at + 4])}, "
                      f"the seed answers {' '.join(hex(f) for f in expected[at:at + 4])}")
    if bad:
        raise SystemExit(f"{bad} seeds do not meet their scripts")


if __name__ == "__main__":
    main()
