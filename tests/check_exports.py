#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names of its version script.

    check_exports.py LIBRARY VERSION_SCRIPT [REQUIRED,NAMES] [NEEDED,LIBRARIES]

Every defined dynamic symbol must match a name (or pattern) of the script's global list,
every required name must be defined, and every needed library must have a NEEDED entry (a
library the linker dropped because nothing referenced it would not be loaded with it).
"""
import fnmatch
import re
import subprocess
import sys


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
    library, script = sys.argv[1], sys.argv[2]
    required = [n for n in (sys.argv[3].split(",") if len(sys.argv) > 3 else []) if n]
    allowed = script_names(script)
    names = exported(library)
    extra = sorted(n for n in names if not any(fnmatch.fnmatchcase(n, p) for p in allowed))
    missing = sorted(set(required) - names)
    wanted = [n for n in (sys.argv[4].split(",") if len(sys.argv) > 4 else []) if n]
    unneeded = sorted(set(wanted) - needed(library))
    for n in unneeded:
        print(f"{library}: has no NEEDED entry for {n}")
    for n in extra:
        print(f"{library}: exports {n}, which is not in {script}")
    for n in missing:
        print(f"{library}: does not export {n}")
    print(f"{library}: {len(names)} exported, {len(extra)} unexpected, {len(missing)} missing")
    return 1 if extra or missing or unneeded else 0


if __name__ == "__main__":
    sys.exit(main())
