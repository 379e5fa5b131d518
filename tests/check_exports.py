#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names of its version script.

    check_exports.py LIBRARY VERSION_SCRIPT [NEEDED,LIBRARIES]

Every defined dynamic symbol must match a name (or pattern) of the script's global list, every
name of that list must be defined (a pattern by at least one symbol), and every needed library
must have a NEEDED entry (a library the linker dropped because nothing referenced it would not
be loaded with it). A lost definition of an export is as much a failure as a stray symbol: a
driver manager or installer looks the name up and finds nothing.
"""
import fnmatch
import re
import subprocess
import sys

PATTERN_CHARS = set("*?[")


def script_names(path):
    text = open(path).read()
    text = re.sub(r"#.*", "", text)
    match = re.search(r"global:(.*?)local:", text, re.S)
    if not match:
        sys.exit(f"{path}: no global: ... local: section")
    return [n.strip() for n in match.group(1).split(";") if n.strip()]


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            names.add(fields[2].split("@")[0])
    return names


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    library, script = sys.argv[1], sys.argv[2]
    allowed = script_names(script)
    names = exported(library)
    extra = sorted(n for n in names if not any(fnmatch.fnmatchcase(n, p) for p in allowed))
    missing = sorted(p for p in allowed
                     if not any(fnmatch.fnmatchcase(n, p) for n in names))
    wanted = [n for n in (sys.argv[3].split(",") if len(sys.argv) > 3 else []) if n]
    unneeded = sorted(set(wanted) - needed(library))
    for n in unneeded:
        print(f"{library}: has no NEEDED entry for {n}")
    for n in extra:
        print(f"{library}: exports {n}, which is not in {script}")
    for p in missing:
        kind = "anything matching" if PATTERN_CHARS & set(p) else ""
        print(f"{library}: does not export {kind + ' ' if kind else ''}{p}, which {script} lists")
    print(f"{library}: {len(names)} exported, {len(allowed)} listed, "
          f"{len(extra)} unexpected, {len(missing)} missing")
    return 1 if extra or missing or unneeded else 0


if __name__ == "__main__":
    sys.exit(main())
