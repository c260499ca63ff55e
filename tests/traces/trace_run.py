"""Records a line trace of korvan on SIM, or replays one against the current korvan.

  trace_run.py record LETTER OUT --korvan K        a short session on SIM:LETTER, traced
  trace_run.py replay TRACE --korvan K --station S  korvan on `korvan-station replay TRACE`
  trace_run.py roundtrip LETTER --korvan K --station S   both, through a scratch file
  trace_run.py signal LETTER --korvan K              SIGTERM ends a traced run: the trace ends whole

The session: slot 1's locomotive two steps up and its light on, switch 1 thrown, Stop, Go,
the end with F10 twice. A replay starts korvan on the replay's pseudo-terminal with the
trace's protocol, types each key the replay says is due, and passes when the replay ends
with status 0; else it prints the replay's word on the first request that differs.
"""

import argparse
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import termcheck  # noqa: E402
from termcheck import Failure, Run, wait_until  # noqa: E402

# The session's keys, as tmux names them, and whether each sends a command.
SESSION = [("F1", False), ("PPage", True), ("PPage", True), ("Space", True), ("Down", False),
           ("Space", True), ("Escape", True), ("G", True), ("F10", False), ("F10", False)]

# The trace's key names (tamo_trace's) as tmux names them; a single character is typed.
TMUX_KEYS = {
    "PgUp": "PPage", "PgDn": "NPage", "Ins": "IC", "Del": "DC", "Esc": "Escape",
    "Enter": "Enter", "Tab": "Tab", "Shift+Tab": "BTab", "Space": "Space",
    "Backspace": "BSpace", "Up": "Up", "Down": "Down", "Left": "Left", "Right": "Right",
    "Home": "Home", "End": "End", "Ctrl+PgUp": "C-PPage", "Ctrl+PgDn": "C-NPage",
    "Ctrl+Home": "C-Home", "Ctrl+End": "C-End", "Alt+PgUp": "M-PPage", "Alt+PgDn": "M-NPage",
    **{"F%d" % n: "F%d" % n for n in range(1, 13)},
}


def ready(run):
    def up(s):
        if run.ended():
            raise Failure("korvan ended at start-up: %s" % (run.exit_status(),))
        return s.text(0, 0, 7) == " KORVAN" and s.text(33, 0, 6) == "F1..F8"
    run.term.wait("the first screen", up, timeout=20)


# Words of the trace's descriptions of the requests a driver sends by its clock.
READS = ("read", "XEvent", "XStatus", "XNOP", "status request", "request slot data")


def commands_in(path):
    """The requests in the trace so far that are not reads, and whether it has any request."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return 0, False
    requests = [line for line in lines if " tx " in line]
    return sum(1 for line in requests if not any(w in line for w in READS)), bool(requests)


# Longer than the trace writer's period at idle (2 s), so that a quiet file is a quiet line.
QUIET = 2.5


def wait_quiet(path):
    """Until the start-up's commands are out: no new command in the trace for longer than the
    trace writer's period at idle, so that the session's keys meet an idle queue."""
    seen, since = -1, time.monotonic()
    deadline = since + 30
    while time.monotonic() < deadline:
        n, talking = commands_in(path)
        if n != seen:
            seen, since = n, time.monotonic()
        elif talking and time.monotonic() - since >= QUIET:
            return
        time.sleep(0.05)
    raise Failure("the start-up's commands never ended in %s" % path)


def record(korvan, letter, out):
    """A traced session on SIM; the trace ends up in out."""
    run = Run(korvan, ["--trace", os.path.abspath(out), "SIM:" + letter, "SIM:" + letter])
    try:
        ready(run)
        wait_quiet(out)
        for key, sends in SESSION:
            # Keys a little apart, as a hand types them, and each after the command of the one
            # before is on the line: two speed keys in one queue would make one command.
            time.sleep(0.4)
            before = commands_in(out)[0]
            if len(key) == 1:
                run.term.type(key)
            else:
                run.term.keys(key)
            # A key whose command the program leaves out (a speed step that maps to the one
            # the station has already) is not waited for long.
            deadline = time.monotonic() + 3
            while sends and commands_in(out)[0] <= before and time.monotonic() < deadline:
                time.sleep(0.05)
        kind, number = run.exit_status(timeout=20)
        if (kind, number) != ("exit", 0):
            raise Failure("the traced session ended with %s %d" % (kind, number))
    finally:
        run.close()
    with open(out) as f:
        text = f.read()
    if "trace ends:" not in text.splitlines()[-1]:
        raise Failure("the trace has no closing line: %r" % text.splitlines()[-1])


def signal_end(korvan, letter):
    """korvan ended by SIGTERM still writes its trace whole, with the closing line."""
    with tempfile.TemporaryDirectory(prefix="korvan-trace-") as scratch:
        _signal_end(korvan, letter, os.path.join(scratch, "signal.trace"))


def _signal_end(korvan, letter, out):
    run = Run(korvan, ["--trace", out, "SIM:" + letter, "SIM:" + letter])
    try:
        ready(run)
        run.term.keys("F1", "PPage")
        wait_until("the key in the trace", lambda: os.path.exists(out)
                   and "PgUp" in open(out).read(), timeout=20)
        with open(run.status_file + ".pid") as f:
            os.kill(int(f.read()), 15)
        kind, number = run.exit_status(timeout=20)
        if (kind, number) != ("exit", 15):
            raise Failure("korvan ended with %s %d after SIGTERM" % (kind, number))
    finally:
        run.close()
    with open(out) as f:
        lines = f.read().splitlines()
    if not lines or "trace ends:" not in lines[-1]:
        raise Failure("the trace has no closing line after SIGTERM: %r" % lines[-3:])
    if not any(" close" in line for line in lines):
        raise Failure("the channel's close is not in the trace")


def protocol_letter(station, trace):
    """The letter of the trace's first channel, from the decoder's open line."""
    r = subprocess.run([station, "decode", trace, "--kind", "open"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Failure("decode: %s" % r.stdout)
    for line in r.stdout.splitlines():
        if "(" in line and line.rstrip().endswith(")"):
            return line.rstrip()[-2]
    raise Failure("the trace opens no channel: %r" % r.stdout)


class NetRun(Run):
    """A korvan run whose folder holds KORVAN.NET before it starts."""

    def __init__(self, korvan, args, net):
        self.dir = tempfile.mkdtemp(prefix="korvan-e2e-")
        self.status_file = os.path.join(self.dir, "exit-status")
        with open(os.path.join(self.dir, "KORVAN.NET"), "w") as f:
            f.write(net)
        self.term = termcheck.Terminal(self.dir)
        self.term.start([sys.executable, os.path.join(termcheck.HERE, "launch.py"),
                         self.status_file, os.path.abspath(korvan), *args])


def replay(korvan, station, trace, serve=None):
    """serve: a network kind (socket, rfc2217, lbserver) to replay over TCP."""
    letter = protocol_letter(station, trace)
    command = [station, "replay", trace, "--timeout", "60", "--requests"]
    if serve:
        command += ["--serve", serve + ":0"]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()

    def reader():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)
    threading.Thread(target=reader, daemon=True).start()
    said = []
    first = lines.get(timeout=10)
    said.append(first)
    device = url = None
    for word in (first or "").split():
        if word.startswith("/dev/pts/"):
            device = "PTS" + word[len("/dev/pts/"):].rstrip(";")
        if serve and url is None and word.startswith(serve + "://"):
            device, url = "NET1", word.rstrip(";\"")
    if device is None:
        proc.kill()
        raise Failure("the replay said %r" % first)
    items = [device + ":" + letter, device + ":" + letter]
    run = NetRun(korvan, items, "NET1 %s\n" % url) if url else Run(korvan, items)
    try:
        while True:
            try:
                line = lines.get(timeout=90)
            except queue.Empty:
                raise Failure("the replay said nothing for 90 s:\n" + "\n".join(said))
            if line is None:
                break
            said.append(line)
            if line.startswith("key "):
                name = line.split(" ", 3)[3]
                if name in TMUX_KEYS:
                    run.term.keys(TMUX_KEYS[name])
                elif len(name) == 1:
                    run.term.type(name)
                else:
                    raise Failure("a key the harness cannot type: %r" % line)
        status = proc.wait(timeout=10)
        if status != 0:
            raise Failure("the replay of %s failed (status %d):\n%s"
                          % (os.path.basename(trace), status, "\n".join(said)))
        kind, number = run.exit_status(timeout=20)
        if (kind, number) != ("exit", 0):
            raise Failure("korvan on the replay ended with %s %d" % (kind, number))
        print("\n".join(said))
    finally:
        if proc.poll() is None:
            proc.kill()
        run.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["record", "replay", "roundtrip", "signal"])
    p.add_argument("what")
    p.add_argument("out", nargs="?")
    p.add_argument("--korvan", required=True)
    p.add_argument("--station")
    p.add_argument("--serve", help="replay over TCP: socket, rfc2217 or lbserver")
    a = p.parse_args()
    try:
        if a.mode == "record":
            record(a.korvan, a.what, a.out)
        elif a.mode == "replay":
            replay(a.korvan, a.station, a.what, a.serve)
        elif a.mode == "signal":
            signal_end(a.korvan, a.what)
        else:
            # The session is recorded and replayed in a scratch folder that goes with the run.
            with tempfile.TemporaryDirectory(prefix="korvan-trace-") as scratch:
                path = os.path.join(scratch, "session.trace")
                record(a.korvan, a.what, path)
                replay(a.korvan, a.station, path)
    except Failure as f:
        print("FAIL: %s" % f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
