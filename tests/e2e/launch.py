"""Runs korvan in the pane and records how it ended, even when the terminal is closed.

Usage: launch.py STATUS_FILE KORVAN [ARGS...]
Writes "exit N" or "signal N" to STATUS_FILE, then keeps the pane alive so the
report stays readable on the screen.
"""

import os
import signal
import subprocess
import sys
import time

# A handler (not SIG_IGN) so that korvan, after exec, still has the default disposition.
signal.signal(signal.SIGHUP, lambda *_: None)
signal.signal(signal.SIGINT, lambda *_: None)

status_file, argv = sys.argv[1], sys.argv[2:]
child = subprocess.Popen(argv)
while True:
    try:
        code = child.wait()
        break
    except InterruptedError:
        continue
kind, number = ("signal", -code) if code < 0 else ("exit", code)
with open(status_file + ".tmp", "w") as f:
    f.write("%s %d\n" % (kind, number))
os.rename(status_file + ".tmp", status_file)
try:
    print("E2E-END %s %d" % (kind, number), flush=True)
except OSError:
    pass
time.sleep(600)
