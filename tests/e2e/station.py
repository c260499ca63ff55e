"""The station program of tools/ on a pseudo-terminal, and what its log says reached the line."""

import os
import re
import shutil
import subprocess
import tempfile

import p50x_wire

# The lead-in, where the station reads P50 beside P50X, is part of the command it leads.
TAKEN_TURNOUT = re.compile(r" PC (?:58 |78 )?(90 [0-9A-F]{2} [0-9A-F]{2}) \| .* -> (?:00|40)$")
LOG_LINE = re.compile(r"^\s*\d+\.\d{3} PC ((?:[0-9A-F]{2} ?)+)")
# A line that holds nothing but one poll (XEvent or XStatus); other bytes read with it are kept.
POLL_LINE = re.compile(r"^\s*\d+\.\d{3} PC (?:C8|A2) ?(?:\||$)")


def find(build):
    for path in (os.path.join(build, "tools", "korvan-station"),
                 os.path.join(build, "korvan-station")):
        if os.path.exists(path):
            return os.path.abspath(path)
    return None


class Station:
    """korvan-station with its log in a scratch directory; its keys go in on stdin."""

    def __init__(self, program, protocol="U"):
        self.dir = tempfile.mkdtemp(prefix="korvan-station-")
        self.log_path = os.path.join(self.dir, "station.log")
        self.proc = subprocess.Popen([program, protocol, "--log", self.log_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     errors="replace")
        line = self.proc.stdout.readline()
        m = re.search(r"(/dev/pts/(\d+))", line)
        if not m:
            self.close()
            raise RuntimeError("the station program said %r" % line)
        self.device_path = m.group(1)
        self.device = "PTS" + m.group(2)
        self.shown = 0  # answers to "show" read so far
        self.held = None  # the slave, keeping the number taken once the station is gone
        # Nobody reads its stdout from here on; the program drops lines rather than block.
        self.proc.stdout.close()

    def key(self, line):
        """One line of the station's own keys, e.g. "s 1 on"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def power(self):
        """The station's own word on its track power: "on", "off" or None, from "show"."""
        self.key("show")
        def answer():
            try:
                with open(self.log_path) as f:
                    lines = [line for line in f if line.startswith("power ")]
            except OSError:
                return None
            return lines[-1] if len(lines) > self.shown else None
        from termcheck import wait_until
        line = wait_until("the station's answer to show", answer)
        self.shown += 1
        return line.split()[1].rstrip(",;")

    def commands(self):
        """Every command the station received, in order, as its log shows them."""
        splitter = p50x_wire.Splitter()
        out = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    m = LOG_LINE.match(line)
                    if m:
                        out += splitter.feed(bytes.fromhex(m.group(1)))
        except OSError:
            pass
        return out

    def turnout_commands(self, number):
        """(number, thrown, on) of each XTrnt for that turnout."""
        return [p50x_wire.turnout(c) for c in self.commands()
                if c[0] == p50x_wire.TURNOUT and len(c) == 3 and p50x_wire.turnout(c)[0] == number]

    def loco_commands(self, address):
        """(address, speed byte, forward, flags) of each XLok for that address."""
        return [p50x_wire.loco(c) for c in self.commands()
                if c[0] == p50x_wire.LOCO and len(c) == 5 and p50x_wire.loco(c)[0] == address]

    def count(self, opcode):
        return sum(1 for c in self.commands() if c[0] == opcode)

    def taken_turnout_commands(self):
        """(number, thrown, on) of every XTrnt the station carried out (answer 00 or 40), in
        order; one it answered 09 (its queue full) never reached the rails."""
        out = []
        for line in self.log_lines("| XTrnt "):
            m = TAKEN_TURNOUT.search(line)
            if m:
                out.append(p50x_wire.turnout(bytes.fromhex(m.group(1))))
        return out

    def turnout_ons(self):
        return [t for t in self.taken_turnout_commands() if t[2]]

    def log_lines(self, text):
        """The lines of the station's log that hold text, in order."""
        try:
            with open(self.log_path) as f:
                return [line.rstrip("\n") for line in f if text in line]
        except OSError:
            return []

    def summary(self):
        try:
            with open(self.log_path) as f:
                lines = [line for line in f if not POLL_LINE.match(line)]
        except OSError:
            return "(no station log)"
        return "; station log without the polls (last 40 lines):\n" + "".join(lines[-40:])

    def close(self, keep_number=False):
        """Ends the station. With keep_number the pseudo-terminal's number stays taken (a
        slave descriptor held) until the next close: no program started meanwhile gets it,
        so korvan, which opens that number again and again, never reaches another's line."""
        if keep_number and self.held is None and self.proc.poll() is None:
            try:
                self.held = os.open(self.device_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            except OSError:
                self.held = None
        elif not keep_number and self.held is not None:
            os.close(self.held)
            self.held = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
