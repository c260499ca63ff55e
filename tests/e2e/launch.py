"""Runs korvan in the pane and records how it ended, even when the terminal is closed.

Usage: launch.py STATUS_FILE KORVAN [ARGS...]
Writes korvan's pid to STATUS_FILE.pid and "exit N" or "signal N" to STATUS_FILE, then keeps
the pane alive so that the report stays readable on the screen.
"""

import os
import signal
import subprocess
import sys
import time

hung_up = False


def on_hangup(*_):
    # As a login shell does: the terminal is gone, so tell the program and stop waiting.
    global hung_up
    hung_up = True
    try:
        child.send_signal(signal.SIGHUP)
    except (NameError, ProcessLookupError):
        pass


# Handlers, not SIG_IGN, so that korvan starts with the default dispositions after exec.
signal.signal(signal.SIGHUP, on_hangup)
signal.signal(signal.SIGINT, lambda *_: None)

status_file, argv = sys.argv[1], sys.argv[2:]
child = subprocess.Popen(argv)
with open(status_file + ".pid", "w") as f:
    f.write("%d\n" % child.pid)
code = child.wait()
kind, number = ("signal", -code) if code < 0 else ("exit", code)
with open(status_file + ".tmp", "w") as f:
    f.write("%s %d\n" % (kind, number))
os.rename(status_file + ".tmp", status_file)
if hung_up:
    sys.exit(0)
signal.signal(signal.SIGHUP, lambda *_: sys.exit(0))
try:
    print("E2E-END %s %d" % (kind, number), flush=True)
except OSError:
    sys.exit(0)
time.sleep(600)
