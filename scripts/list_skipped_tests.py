#!/usr/bin/env python3
"""Lists every test of the last ctest run that skipped, with the reason it gave.

usage: list_skipped_tests.py <build>/Testing/Temporary/LastTest.log
"""
import re
import sys

START = re.compile(r"^\d+/\d+ Testing: (.+)$")
SKIPPED_AT = re.compile(r"^.+:\d+: (Skipped|Not run, which CI=true forbids)$")


def skipped(log_lines):
    """(test name, reason) for each test whose output says it skipped."""
    found = []
    name, output = None, []
    for line in log_lines + ["0/0 Testing: <end>"]:
        line = line.rstrip("\n")
        start = START.match(line)
        if start:
            if name is not None and any(l.startswith("[  SKIPPED ] " + name) for l in output):
                reason, taking = [], False
                for l in output:
                    if SKIPPED_AT.match(l):
                        taking = True
                        continue
                    if taking:
                        if l.startswith("[  SKIPPED ]"):
                            break
                        reason.append(l.strip())
                found.append((name, " ".join(r for r in reason if r) or "(no reason given)"))
            name, output = start.group(1), []
        elif name is not None:
            output.append(line)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
            lines = log.readlines()
    except OSError as error:
        print(f"no test log to list skipped tests from: {error}", file=sys.stderr)
        return 0
    rows = skipped(lines)
    if not rows:
        print("No test was skipped.")
        return 0
    print(f"{len(rows)} test(s) skipped:")
    for name, reason in sorted(rows):
        print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
