#!/usr/bin/env python3
"""Names each test that CTest skipped and why, from its JUnit report: a
test's reason is the line where it says so (a script's "SKIP: ..." before
its exit status 77, the line after GoogleTest's "Skipped"). Prints nothing
when every test ran; never fails the run.

    skipped-tests.py <ctest --output-junit file>
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if re.match(r"^SKIP(PED)?\b", line):
            return line
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1]:
            return lines[i + 1]
    return "no reason given"


def main():
    try:
        cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as e:
        print(f"skipped tests: no report to read ({e})")
        return
    skipped = [(case.get("name"), reason(case.findtext("system-out") or ""))
               for case in cases
               if case.find("skipped") is not None and case.get("status") != "fail"]
    if skipped:
        print(f"{len(skipped)} tests skipped:")
        for name, why in skipped:
            print(f"  {name}: {why}")


if __name__ == "__main__":
    main()
