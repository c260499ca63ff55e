#!/usr/bin/env python3
"""Every status number and every function of the library's header has its line in the
reference manual (docs/tamoapi.md), in the manual page made from it (tamo.3), and every status
number in the ERRORS section of korvan(1).

Usage: manual_check.py TAMO_H TAMOAPI_MD TAMO_3 KORVAN_1
"""

import re
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def header_names(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    numbers = {}
    for name, value in re.findall(r"#define\s+(TAMO_(?:OK|E_\w+))\s+(\d+)u?", text):
        numbers[name] = int(value)
    functions = set(re.findall(r"\b(Tamo\w+)\s*\(", text))
    variables = set(re.findall(r"extern\s+\w+\s+(Tamo\w+)\s*;", text))
    return numbers, functions | variables


def section(page, title):
    """The text of one .SH section of a manual page."""
    found = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(title), page, flags=re.S | re.M)
    return found.group(1) if found else ""


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        numbers, functions = header_names(f.read())
    with open(sys.argv[2], encoding="utf-8") as f:
        manual = f.read()
    with open(sys.argv[3], encoding="utf-8") as f:
        page3 = f.read()
    with open(sys.argv[4], encoding="utf-8") as f:
        page1 = f.read()
    if len(numbers) < 2 or len(functions) < 2:
        fail("%s: no status numbers or functions found" % sys.argv[1])
    missing = []
    status = section(manual.replace("## Status numbers", ".SH STATUS"), "STATUS")
    functions_part = section(manual.replace("## Functions", ".SH FUNCTIONS"), "FUNCTIONS")
    page_status = section(page3, "STATUS NUMBERS")
    page_functions = section(page3, "FUNCTIONS")
    errors = section(page1, "ERRORS")
    if not errors:
        fail("%s has no ERRORS section" % sys.argv[4])
    for name, value in sorted(numbers.items(), key=lambda item: item[1]):
        # A row of the manual's table starts with the number and names the macro.
        if not re.search(r"^\| %d \| `%s` \|" % (value, name), status, flags=re.M):
            missing.append("%s (%d) in the status table of %s" % (name, value, sys.argv[2]))
        if not re.search(r"^\.TP\n%d\n\\fB%s\\fP$" % (value, name), page_status,
                         flags=re.M):
            missing.append("%s (%d) in STATUS NUMBERS of %s" % (name, value, sys.argv[3]))
        if value != 0 and not re.search(r"^\.TP\n\.BR? %d\b" % value, errors, flags=re.M):
            missing.append("%d in ERRORS of %s" % (value, sys.argv[4]))
    for name in sorted(functions):
        if not re.search(r"^\| `[^`]*\b%s\b[^`]*` \|" % name, functions_part, flags=re.M):
            missing.append("%s in the function table of %s" % (name, sys.argv[2]))
        if not re.search(r"^\.TP\n\\fB[^\n]*\b%s\b" % name, page_functions, flags=re.M):
            missing.append("%s in FUNCTIONS of %s" % (name, sys.argv[3]))
    if missing:
        fail("missing:\n  " + "\n  ".join(missing))
    print("ok: %d status numbers and %d functions" % (len(numbers), len(functions)))


if __name__ == "__main__":
    main()
