#!/usr/bin/env python3
"""Runs clang-tidy, with the checks of the tree's .clang-tidy, over every source of the build's
compile_commands.json below the given folders, several at a time; fails on any finding.

    check_tidy.py CLANG_TIDY BUILD_DIR SOURCE_ROOT JOBS FOLDER...
"""

import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def sources(build_dir, root, folders):
    """The compiled sources below root/folder for each folder, each once, sorted."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    prefixes = [os.path.join(root, folder) + os.sep for folder in folders]
    found = set()
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if any(path.startswith(p) for p in prefixes):
            found.add(path)
    return sorted(found)


# Checks that must be on for the run to mean anything: a .clang-tidy that was not read, or one
# that lost its lists, would pass every source.
REQUIRED_CHECKS = ("bugprone-use-after-move", "performance-unnecessary-value-param")


def configuration_problem(clang_tidy, build_dir, path):
    """What is wrong with the configuration clang-tidy reads for path; None when it is sound."""
    listed = subprocess.run([clang_tidy, "-p", build_dir, "--list-checks", path],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            check=False)
    enabled = {line.strip() for line in listed.stdout.splitlines()}
    missing = [c for c in REQUIRED_CHECKS if c not in enabled]
    if listed.returncode != 0 or missing:
        return f"the checks of .clang-tidy are not in force (missing: {', '.join(missing)}):\n" \
               f"{listed.stdout}"
    dumped = subprocess.run([clang_tidy, "-p", build_dir, "--dump-config", path],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            check=False)
    if "WarningsAsErrors: '*'" not in dumped.stdout:
        return "a finding would not fail the run: .clang-tidy must set WarningsAsErrors: '*'"
    return None


def check(clang_tidy, build_dir, path):
    """clang-tidy's verdict on one source: (path, exit status, what it said)."""
    run = subprocess.run([clang_tidy, "-p", build_dir, "--quiet", path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         check=False)
    # Its count of diagnostics suppressed in system headers says nothing about our code.
    said = "\n".join(line for line in run.stdout.splitlines()
                     if not line.endswith(" warnings generated.") and
                     not line.endswith(" warning generated."))
    return path, run.returncode, said


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    clang_tidy, build_dir, root, jobs = argv[1], argv[2], os.path.normpath(argv[3]), int(argv[4])
    folders = argv[5:]
    if not clang_tidy or not os.path.exists(clang_tidy):
        print("clang-tidy is not installed; the check needs it (Debian: clang-tidy)")
        return 1
    files = sources(build_dir, root, folders)
    if not files:
        # An empty list would pass without checking anything.
        print(f"no compiled sources below {', '.join(folders)} in {build_dir}")
        return 1
    problem = configuration_problem(clang_tidy, build_dir, files[0])
    if problem:
        print(problem)
        return 1
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(lambda p: check(clang_tidy, build_dir, p), files))
    failed = [(path, said) for path, status, said in results if status != 0]
    for path, said in failed:
        print(f"--- {os.path.relpath(path, root)}")
        print(said)
    seconds = time.monotonic() - started
    print(f"clang-tidy: {len(files)} sources of {', '.join(folders)}, {len(failed)} with "
          f"findings, {seconds:.0f} s with {jobs} at a time")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
