#!/usr/bin/env python3
"""The export check against library and version-script pairs that agree and that differ.

    check_exports_test.py CHECKER LIBRARY MAP SHORT_LIBRARY SHORT_MAP

LIBRARY exports exactly what MAP lists; SHORT_LIBRARY is built from the same exports with one
definition left out, and SHORT_MAP lists what it still exports. A pair that differs in any name,
either way, must fail the check and name that name.
"""
import os
import subprocess
import sys
import tempfile


def run(checker, library, script, needed=None):
    args = [sys.executable, checker, library, script] + ([needed] if needed is not None else [])
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    checker, library, script, short_library, short_script = sys.argv[1:6]
    names = open(script).read()
    failures = []

    def expect(what, result, code, mention=None):
        returned, output = result
        if returned != code or (mention and mention not in output):
            failures.append(f"{what}: exit {returned}, wanted {code}"
                            + (f" naming '{mention}'" if mention else "") + f"\n{output}")

    with tempfile.TemporaryDirectory() as folder:
        def script_with(text, name):
            path = os.path.join(folder, name)
            with open(path, "w") as out:
                out.write(text)
            return path

        expect("the library and its own script", run(checker, library, script), 0)
        expect("a short library and its own script", run(checker, short_library, short_script), 0)
        # A definition lost from the library: its script still lists the name.
        expect("a library that lost a definition", run(checker, short_library, script), 1,
               "does not export DLDTransfer")
        # An export the script does not list.
        expect("an export the script lacks", run(checker, library, short_script), 1,
               "exports DLDTransfer, which is not in")
        # A name listed twice over: one missing name among many still fails.
        listed = script_with(names.replace("global:", "global:\n    FDriverConnectProc;"),
                             "one_more.map")
        expect("one listed name missing", run(checker, library, listed), 1,
               "does not export FDriverConnectProc")
        pattern = script_with(names.replace("global:", "global:\n    Nothing*;"), "pattern.map")
        expect("a pattern that matches nothing", run(checker, library, pattern), 1,
               "anything matching Nothing*")
        expect("a NEEDED entry that is not there",
               run(checker, library, script, "libnothing.so"), 1, "libnothing.so")

    for failure in failures:
        print(failure)
    print(f"{len(failures)} of 7 cases failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
