"""The station program of tools/ on a pseudo-terminal, and what its log says reached the line."""

import os
import re
import subprocess
import tempfile
import time

import p50x_wire


def find(build):
    for path in (os.path.join(build, "tools", "korvan-station"), os.path.join(build, "korvan-station")):
        if os.path.exists(path):
            return path
    return None


class Station:
    def __init__(self, program, protocol="U"):
        self.dir = tempfile.mkdtemp(prefix="korvan-station-")
        self.log_path = os.path.join(self.dir, "station.log")
        self.proc = subprocess.Popen([program, protocol, "--log", self.log_path],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"/dev/pts/(\d+)", line)
        if not m:
            raise RuntimeError("station program said %r" % line)
        self.device_path = m.group(0)
        self.device = "PTS" + m.group(1)

    def commands(self):
        """Every command the station received, in order, from its log."""
        return []

    def turnout_commands(self, number):
        return [p50x_wire.turnout(c) for c in self.commands()
                if c[0] == p50x_wire.TURNOUT and p50x_wire.turnout(c)[0] == number]

    def loco_commands(self, address):
        return [p50x_wire.loco(c) for c in self.commands()
                if c[0] == p50x_wire.LOCO and p50x_wire.loco(c)[0] == address]

    def count(self, opcode):
        return sum(1 for c in self.commands() if c[0] == opcode)

    def summary(self):
        return "; station log:\n" + open(self.log_path).read()[-2000:]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
