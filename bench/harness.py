"""Korvan's performance figures, each printed next to its limit.

Runs the Google Benchmark program built from bench/bench_*.cpp, then measures the whole
program on a pseudo-terminal of 80x34 read by a terminal emulator (pyte):
start-up, idle CPU, idle wake-ups, idle terminal output, peak memory against `SIM:U SIM:U`;
then, for each protocol the station program of tools/ serves (U Intellibox, D LocoNet,
L XpressNet, M Maerklin 6050, I Maerklin 6023, T Selectrix), key-to-wire and sensor-to-screen
latency against that station on a pseudo-terminal, with this harness relaying the line so
that it sees every byte when it crosses (and hands korvan's line settings on to the station,
which paces its bytes by them). Every protocol's run adds its idle figures, on SIM and on the
station's line: wake-ups a second of all threads against what the protocol needs plus 3, and
idle CPU. Each idle CPU figure comes with that of a bare thread sleeping 50 ms at a time over
the same seconds (bench/idle_floor.cpp): the cost of a wake-up on the machine it runs on.

Limits (bench/line_commands.py works each one out from the driver's own settings):
- key-to-wire, median 2 ms and p99 5 ms, where the driver sends a command at once (U, D, L):
  that is the program's own way, keyboard to main loop to queue to I/O thread.
- key-to-wire on a paced line (M and I, the same 6050 bytes at 2400 and 19200 baud): the
  driver leaves a command gap (100 ms) after each command for the interface to pass it on, so
  a key may wait for the command in hand: its two bytes, the pause between them and the gap.
  p99: that wait plus 5 ms; median: half of it plus 2 ms, as the keys come at moments that
  have nothing to do with the line's rhythm.
- key-to-wire on the polled line (T): a write goes ahead of every read but after the read in
  flight, three characters at 9600 baud (3.4 ms), and the driver counts whole milliseconds:
  p99 5 ms + 3.4 ms + 1 ms, median 2 ms + half a read.
- sensor-to-screen p99: 60 ms where the station reports a change (U polls its events every
  40 ms; D and L push them); on M and I one s88 round may pass before the read and an input
  that goes off reads on once more (the interface latches), so two rounds and their reads
  plus a command in hand; on T the address's bus slot (76.8 ms cycle), one poll round of the
  reads a run has, and one read.
Each line of figures is preceded by the reason for its limits.

Each figure is one line:  NAME: VALUE UNIT (limit LIMIT UNIT) ok|OVER
Usage: harness.py --build BUILD_DIR [--quick] [--strict] [--protocols LETTERS]
HARNESS_TRACE=1 in the environment prints every key's time as it goes.
"""

import argparse
import bisect
import fcntl
import json
import os
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import line_commands  # noqa: E402
import trace_cost  # noqa: E402
import p50x_wire  # noqa: E402
import station as station_program  # noqa: E402

try:
    import pyte
except ImportError:  # the Makefile installs python3-pyte; say so plainly if it is missing
    sys.exit("harness: python3-pyte is missing (apt-get install python3-pyte)")

ROWS, COLUMNS = 34, 80
results = []


def report(name, value, unit, limit=None, fmt="%.2f"):
    unit = " " + unit if unit else ""
    text = ("%s: " + fmt + "%s") % (name, value, unit)
    if limit is not None:
        text += (" (limit " + fmt + "%s) %s") % (limit, unit, "ok" if value <= limit else "OVER")
        results.append(value <= limit)
    print(text, flush=True)


def now():
    return time.monotonic_ns() / 1e6  # milliseconds


class Program:
    """korvan on a pseudo-terminal of 80x34; every byte it writes is timed and emulated."""

    def __init__(self, korvan, args, cwd):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.master = master
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Condition()
        self.output_bytes = 0
        # While timing the line, output is only counted and kept, so that the emulator's
        # Python work cannot hold up the relay's thread.
        self.emulate = True
        self.held = []
        self.watchers = []  # (predicate on the screen, list to append the arrival time to)
        # No REP, ECH or bce in this entry: pyte does not know REP.
        env = dict(os.environ, TERM="tmux-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.started = now()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(master)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(slave, fd)
                os.chdir(cwd)
                os.execve(korvan, [korvan, *args], env)
            finally:
                os._exit(127)
        os.close(slave)
        self.alive = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            t = now()
            with self.lock:
                if not data:
                    self.alive = False
                    self.lock.notify_all()
                    return
                self.output_bytes += len(data)
                if not self.emulate:
                    self.held.append(data)
                    continue
                for chunk in self.held:
                    self.stream.feed(chunk)
                self.held = []
                self.stream.feed(data)
                for predicate, times in self.watchers:
                    if not times and predicate(self.screen):
                        times.append(t)
                self.lock.notify_all()

    def watch(self, predicate):
        times = []
        with self.lock:
            if predicate(self.screen):
                times.append(now())
            self.watchers.append((predicate, times))
        return times

    def wait(self, times, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not times and self.alive and time.monotonic() < deadline:
                self.lock.wait(0.05)
        return times[0] if times else None

    def text(self, row, column, length):
        with self.lock:
            line = self.screen.buffer[row]
            return "".join(line[c].data for c in range(column, column + length))

    def press(self, data):
        t = now()
        os.write(self.master, data)
        return t

    def cpu_seconds(self):
        """CPU time of the whole process so far, all threads, to the nanosecond (schedstat);
        the tick counts of /proc/PID/stat are too coarse for an idle program."""
        return sum(self.thread_cpu_seconds().values())

    def thread_cpu_seconds(self):
        """{thread name and id: seconds on a CPU} for every thread alive now."""
        out = {}
        base = "/proc/%d/task" % self.pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/comm" % (base, tid)) as f:
                    name = f.read().strip()
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    out["%s/%s" % (name, tid)] = int(f.read().split()[0]) / 1e9
            except OSError:
                pass
        return out

    def wakeups(self, kinds=("voluntary_ctxt_switches",)):
        """(main thread, whole process): voluntary context switches so far, each time a
        thread went to sleep and was woken; with kinds=("nonvoluntary_ctxt_switches",) the
        times a busy machine took the processor away instead, which are not wake-ups."""
        def switches(path):
            n = 0
            with open(path) as f:
                for line in f:
                    if line.startswith(kinds):
                        n += int(line.split()[1])
            return n
        main = switches("/proc/%d/task/%d/status" % (self.pid, self.pid))
        total = 0
        base = "/proc/%d/task" % self.pid
        for tid in os.listdir(base):
            try:
                total += switches("%s/%s/status" % (base, tid))
            except OSError:
                pass
        return main, total

    def peak_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def end(self):
        """F10 twice; then make sure it is gone."""
        try:
            self.press(b"\x1b[21~")
            time.sleep(0.05)
            self.press(b"\x1b[21~")
        except OSError:
            pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.02)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.master)


GOLDEN = None


# The switch labels and the feedback panel's group labels follow the protocol's numbering.
LABEL_ROWS = set(range(6, 22)) | {24}


def any_device_first_screen(screen):
    """As first_screen_ready, but the title's device and protocol, the state (a station that
    cannot tell its track power shows Stop) and the labels of the numbering may be any."""
    return screen.buffer[24][0].data != " " and first_screen_ready(screen, 33, 80, LABEL_ROWS)


def first_screen_ready(screen, title_from=COLUMNS, title_to=74, skip_rows=()):
    """Every character of the golden first screen is there (the clock's digits aside)."""
    global GOLDEN
    if GOLDEN is None:
        from termcheck import Golden
        GOLDEN = Golden(os.path.join(ROOT, "tests", "e2e", "golden", "first_screen.txt"))
    for r in range(ROWS):
        if r in skip_rows:
            continue
        line = screen.buffer[r]
        want = GOLDEN.chars[r]
        for c in range(COLUMNS):
            if r == 0 and title_from <= c < title_to:
                continue
            if line[c].data != want[c] and (r, c) not in GOLDEN.ignore:
                return False
    return True


# ---- measurements against SIM ----------------------------------------------------------


def measure_startup(korvan, runs):
    times, first_output = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as d:
            p = Program(korvan, ["SIM:U", "SIM:U"], d)
            drawing = p.watch(lambda s: s.buffer[0][1].data == "K")
            ready = p.wait(p.watch(first_screen_ready))
            if ready is not None:
                times.append(ready - p.started)
                first_output.append(drawing[0] - p.started)
            p.end()
    if not times:
        print("startup: the first screen never came", flush=True)
        results.append(False)
        return
    report("startup median (%d runs)" % len(times), statistics.median(times), "ms", 100)
    report("startup worst", max(times), "ms", 100)
    report("  startup to the title on the screen, median", statistics.median(first_output), "ms")


# The bare sleeper's period: a thread that wakes this often, and does nothing else, is the
# measure of what a wake-up costs here.
FLOOR_SLEEP_MS = 50
# The idle_floor program of the build: a thread that only sleeps FLOOR_SLEEP_MS at a time.
FLOOR_PROGRAM = None


def process_cpu_seconds(pid):
    """CPU time of every thread of pid so far, from schedstat (nanosecond resolution)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def idle_figures(p, seconds, where, protocol=None, relay=None):
    """Idle CPU, wake-ups and terminal output of a running korvan, over `seconds`; beside it,
    in the same seconds, a bare thread that only sleeps 50 ms at a time, which is what a
    wake-up costs on this machine whatever the program does. With the protocol, the wake-ups
    of all threads are held against what it needs plus 3; with the relay, the polls on the
    line are counted too."""
    beat = FLOOR_SLEEP_MS
    floor = None
    if FLOOR_PROGRAM and os.path.exists(FLOOR_PROGRAM):
        floor = subprocess.Popen([FLOOR_PROGRAM, str(beat)])
    time.sleep(2)  # past the first clock update and the first polls
    threads0 = p.thread_cpu_seconds()
    wake0 = p.wakeups()
    taken0 = p.wakeups(("nonvoluntary_ctxt_switches",))
    floor0 = process_cpu_seconds(floor.pid) if floor else 0
    cpu0, bytes0, t0 = p.cpu_seconds(), p.output_bytes, now()
    time.sleep(seconds)
    cpu1, bytes1, t1 = p.cpu_seconds(), p.output_bytes, now()
    floor1 = process_cpu_seconds(floor.pid) if floor else 0
    wake1 = p.wakeups()
    taken1 = p.wakeups(("nonvoluntary_ctxt_switches",))
    threads1 = p.thread_cpu_seconds()
    if floor:
        floor.kill()
        floor.wait()
    wall = (t1 - t0) / 1000
    report("idle CPU (%s) over %.0f s" % (where, wall), 100 * (cpu1 - cpu0) / wall,
           "% of one core")
    if floor:
        report("  meanwhile a bare thread sleeping %d ms at a time" % beat,
               100 * (floor1 - floor0) / wall, "% of one core")
    # Where it goes, thread by thread (the first is the main loop).
    for name in sorted(threads1, key=lambda n: int(n.rsplit("/", 1)[1])):
        if name in threads0:
            report("  idle CPU of thread %s" % name,
                   100 * (threads1[name] - threads0[name]) / wall, "% of one core")
    # The main loop: the clock once a second, and one to spare.
    report("idle wake-ups of the main loop (%s)" % where, (wake1[0] - wake0[0]) / wall, "/s",
           2, fmt="%.1f")
    polls = rounds = None
    if relay is not None and protocol is not None:
        with relay.lock:
            seen = [c for t, c in relay.commands if t0 <= t <= t1]
        polls = sum(1 for c in seen if protocol.is_poll(c))
        rounds = sum(1 for c in seen if protocol.round_start(c))
        report("  polls on the line (%s)" % where, polls / wall, "/s", fmt="%.1f")
        if rounds:
            report("  rounds of polls (%s)" % where, rounds / wall, "/s", fmt="%.1f")
    need = None
    if protocol is not None:
        need = protocol.idle_wakeups
        if need is None and polls is not None:
            need = (polls + rounds) / wall + 1
        if need is not None:
            print("  (%s: %s, %.1f a second)" % (protocol.letter, protocol.idle_why, need),
                  flush=True)
    report("idle wake-ups of all threads (%s)" % where, (wake1[1] - wake0[1]) / wall, "/s",
           need + 3 if need is not None else None, fmt="%.1f")
    report("  meanwhile the processor taken away by other work (%s)" % where,
           (taken1[1] - taken0[1]) / wall, "/s", fmt="%.1f")
    report("idle terminal output (%s)" % where, (bytes1 - bytes0) / wall, "bytes/s", 100,
           fmt="%.1f")


def measure_idle(korvan, seconds, letters):
    with tempfile.TemporaryDirectory() as d:
        p = Program(korvan, ["SIM:U", "SIM:U"], d)
        if p.wait(p.watch(first_screen_ready)) is None:
            print("idle: the first screen never came", flush=True)
            results.append(False)
            p.end()
            return
        idle_figures(p, seconds, "SIM U", line_commands.PROTOCOLS[0])
        report("peak resident memory (SIM)", p.peak_kib() / 1024, "MiB", 8)
        p.end()
    # The other protocols on their simulated stations: the station is served on the line's own
    # thread, so its wake-ups count with korvan's.
    for protocol in [q for q in line_commands.PROTOCOLS if q.letter in letters and q.letter != "U"]:
        tag = protocol.letter
        with tempfile.TemporaryDirectory() as d:
            p = Program(korvan, ["SIM:" + tag, "SIM:" + tag], d)
            try:
                if not device_ready(p, "idle SIM %s" % tag, protocol, tag):
                    continue
                idle_figures(p, seconds, "SIM %s" % tag, protocol)
            finally:
                p.end()


# ---- measurements against the station program on a pseudo-terminal ---------------------


class Relay:
    """Sits on korvan's serial line: a pty pair of its own towards korvan, the station's
    pty towards the station. Times every byte korvan sends and can change what the station
    reports for one sensor module before korvan sees it."""

    def __init__(self, station_path, splitter):
        self.master, slave = os.openpty()
        self.korvan_device = os.ttyname(slave)
        tty.setraw(slave)
        self.keep_slave = slave  # held open so that the master never sees a hang-up
        self.station = os.open(station_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.station)
        self.splitter = splitter
        self.line_settings = None
        self.started_at = None  # when the first byte of the command not yet whole came
        self.lock = threading.Condition()
        self.commands = []  # (time ms, command bytes)
        self.answers = []  # time ms of each read of the station's bytes
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            ready, _, _ = select.select([self.master, self.station], [], [], 0.1)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                t = now()
                if fd == self.master:
                    self._copy_line_settings()
                    os.write(self.station, data)
                    with self.lock:
                        for b in data:
                            if not self.splitter.pending:
                                self.started_at = t
                            for c in self.splitter.feed(bytes((b,))):
                                self.commands.append((self.started_at, c))
                        self.lock.notify_all()
                else:
                    os.write(self.master, data)
                    with self.lock:
                        self.answers.append(t)

    # struct termios2 of Linux (four flag words, c_line, 19 control characters, the two
    # rates): the rate korvan set, custom rates included, as the station reads it.
    TERMIOS2 = struct.Struct("4IB19s2I")
    TCGETS2, TCSETS2 = 0x802C542A, 0x402C542B

    def _copy_line_settings(self):
        """The station paces its bytes and hears a wrong rate as noise by the settings of its
        own end; korvan's reach it only through this relay."""
        size = self.TERMIOS2.size
        try:
            ours = fcntl.ioctl(self.keep_slave, self.TCGETS2, bytes(size))
            if ours != self.line_settings:
                fcntl.ioctl(self.station, self.TCSETS2, ours)
                self.line_settings = ours
        except OSError:
            pass

    def last_answer_before(self, t):
        """When the station's last bytes before t reached korvan's line, or None."""
        with self.lock:
            i = bisect.bisect_right(self.answers, t)
            return self.answers[i - 1] if i else None

    def wait_command(self, since, match, timeout=2.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            looked = bisect.bisect_left(self.commands, since, key=lambda tc: tc[0])
            while time.monotonic() < deadline:
                for t, c in self.commands[looked:]:
                    if match(c):
                        return t
                looked = len(self.commands)
                self.lock.wait(0.01)
        return None

    def close(self):
        self.running = False
        self.thread.join(1)
        for fd in (self.master, self.keep_slave, self.station):
            os.close(fd)


def percentile(sorted_values, share):
    """The value below which share of the values lie (nearest rank)."""
    rank = max(1, int(-(-share * len(sorted_values) // 1)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def p50x_option_ms(name):
    """One of the P50X driver's intervals, as its header sets it."""
    import re
    with open(os.path.join(ROOT, "tamo", "src", "p50x", "p50x_driver.h")) as f:
        m = re.search(name + r"\s*=\s*(\d+)", f.read())
    return int(m.group(1)) if m else None


def poll_interval_ms():
    """The P50X driver's event poll interval."""
    return p50x_option_ms("pollInterval")


def polling_line_share():
    """The share of the 19200-baud 8N2 line toward the station that the P50X idle polling
    takes: one XEvent (C8) behind its lead-in (the station is kept in its P50 and P50X mode)
    every poll interval, one XStatus (A2) likewise every status interval; each answer is one
    byte the other way."""
    poll, status = poll_interval_ms(), p50x_option_ms("statusInterval")
    if not poll or not status:
        return None
    byte_ms = 11 * 1000.0 / 19200
    return 100.0 * 2 * byte_ms * (1.0 / poll + 1.0 / status)


def measure_on_station(korvan, station, protocol, quick):
    """Key-to-wire and sensor-to-screen against the station program, one korvan run; on the
    Intellibox also the idle figures and peak memory."""
    tag = protocol.letter
    with tempfile.TemporaryDirectory() as d:
        relay = Relay(station.device_path, protocol.splitter())
        device = "PTS" + relay.korvan_device.rsplit("/", 1)[1]
        p = Program(korvan, [device + ":" + tag, device + ":" + tag], d)
        try:
            if not device_ready(p, "station run %s" % tag, protocol, tag):
                return
            settle_line(relay, protocol)
            if protocol.idle_figures:
                idle_figures(p, 3 if quick else 10, "station %s" % tag, protocol, relay)
            keys = protocol.keys // 5 if quick else protocol.keys
            PTY_P99[tag] = key_to_wire(p, relay, protocol, keys)
            changes = max(4, protocol.sensor_changes // 4) if quick else protocol.sensor_changes
            sensor_to_screen(p, relay, station, protocol, changes)
            report("peak resident memory (station %s)" % tag, p.peak_kib() / 1024, "MiB", 8)
        finally:
            p.end()
            relay.close()


PTY_P99 = {}  # key-to-wire p99 on the pseudo-terminal, by protocol letter
SER2NET = "/usr/sbin/ser2net"


def measure_over_network(korvan, station, protocol, quick, scheme):
    """Key-to-wire with korvan on NET1, a real ser2net (RFC 2217 or raw TCP on a loopback
    port) in front of the relay's line: at most 1 ms more than on the pseudo-terminal at p99."""
    tag = "%s %s" % (protocol.letter, scheme)
    if not os.path.exists(SER2NET):
        print("key-to-wire %s: ser2net is not installed" % tag, flush=True)
        results.append(False)
        return
    with tempfile.TemporaryDirectory() as d:
        relay = Relay(station.device_path, protocol.splitter())
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        accepter = "telnet(rfc2217),tcp(nodelay)" if scheme == "rfc2217" else "tcp(nodelay)"
        with open(os.path.join(d, "ser2net.yaml"), "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &station\n  accepter: %s,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,19200n82,local\n  options:\n"
                    "    kickolduser: true\n    chardelay: false\n"
                    % (accepter, port, relay.korvan_device))
        with open(os.path.join(d, "KORVAN.NET"), "w") as f:
            f.write("NET1 %s://127.0.0.1:%d\n" % (scheme, port))
        server = subprocess.Popen([SER2NET, "-n", "-u", "-c", os.path.join(d, "ser2net.yaml"),
                                   "-P", os.path.join(d, "pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p = None
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            p = Program(korvan, ["NET1:" + protocol.letter, "NET1:" + protocol.letter], d)
            if not device_ready(p, "network run %s" % tag, protocol, tag):
                return
            settle_line(relay, protocol)
            keys = protocol.keys // 5 if quick else protocol.keys
            p99 = key_to_wire(p, relay, protocol, keys, tag)
            if p99 is not None and PTY_P99.get(protocol.letter) is not None:
                report("key-to-wire %s p99 more than on the pseudo-terminal" % tag,
                       p99 - PTY_P99[protocol.letter], "ms", 1.0)
        finally:
            if p is not None:
                p.end()
            server.terminate()
            server.wait()
            relay.close()


def device_ready(p, what, protocol, tag):
    """The first screen of a run, and Go where the station needs it: False, counted as a
    failure, when either never shows."""
    if p.wait(p.watch(any_device_first_screen), timeout=15) is None:
        print("%s: the first screen never came" % what, flush=True)
        results.append(False)
        return False
    return not protocol.needs_go or press_go(p, tag)


def press_go(p, tag):
    """G, and the state field shows Go: a station that cannot tell its track power starts
    in Stop, and takes no turnout without power."""
    went = p.watch(lambda s: "".join(s.buffer[0][c].data for c in range(74, 80)) == "  Go  ")
    p.press(b"G")
    if p.wait(went, timeout=5) is None:
        print("station run %s: Go never showed" % tag, flush=True)
        results.append(False)
        return False
    time.sleep(0.3)
    return True


def settle_line(relay, protocol, quiet=0.5, bound=6.0):
    """Waits until the line has carried nothing but the driver's polls for `quiet` seconds
    (at most `bound`): what the start-up queued must be out before keys are timed, or the
    first key measures the start-up on a paced line."""
    start = time.monotonic()
    while time.monotonic() - start < bound:
        with relay.lock:
            busy = [t for t, c in relay.commands if not protocol.is_poll(c)]
        if not busy or now() - busy[-1] >= quiet * 1000:
            break
        time.sleep(0.05)
    waited = time.monotonic() - start
    if waited >= bound:
        print("  (%s: the line never went quiet in %.0f s of start-up)" % (protocol.letter, bound),
              flush=True)


def key_to_wire(p, relay, protocol, keys, tag=None):
    """Space on a switch and PgUp/PgDn on a locomotive, timed from the key's bytes into the
    terminal to the first byte of its command on the line. Returns the p99 (None: none)."""
    tag = tag or protocol.letter
    p.emulate = False
    by_kind = {"turnout": [], "locomotive": []}
    lost = 0

    def one(kind, key, match, pause):
        nonlocal lost
        t0 = p.press(key)
        t1 = relay.wait_command(t0, match)
        if t1 is None:
            lost += 1
        else:
            by_kind[kind].append(t1 - t0)
        if os.environ.get("HARNESS_TRACE"):
            print("    %s key %d: %s" % (kind, len(by_kind[kind]), "lost" if t1 is None
                                        else "%.2f ms" % (t1 - t0)), flush=True)
        time.sleep(pause)

    # Down: from slot 1 to the switch below it, switch 2 (or the protocol's own, typed and
    # Enter). Each Space turns it over; the first command is the pulse's "on" in the new
    # position. Waits vary the polling phase.
    number = protocol.turnout_number
    p.press(b"\x1bOB" if number == 2 else str(number).encode() + b"\r")
    time.sleep(0.3)
    locos = keys // protocol.loco_share
    for i in range(keys - locos):
        one("turnout", b" ", lambda c: protocol.turnout_on(c, number),
            protocol.turnout_pause + (i % 7) * 0.011)
    # F1: back to slot 1 (locomotive 10). PgUp from 0 gives +1, PgDn from +1 gives -1, and so on.
    p.press(b"\x1bOP")
    time.sleep(0.3)
    forward = None
    for i in range(locos):
        forward = True if forward is None else not forward
        key = b"\x1b[5~" if forward else b"\x1b[6~"
        one("locomotive", key, lambda c: protocol.loco(c, 10),
            protocol.loco_pause + (i % 5) * 0.013)
    p.emulate = True
    latencies = sorted(by_kind["turnout"] + by_kind["locomotive"])
    if not latencies:
        print("key-to-wire %s: no command reached the line" % tag, flush=True)
        results.append(False)
        return
    median_limit, p99_limit, why = protocol.key_limits()
    print("  (%s, %s: key-to-wire limits %s)" % (protocol.name, tag, why), flush=True)
    report("key-to-wire %s median (%d keys)" % (tag, len(latencies)),
           statistics.median(latencies), "ms", median_limit)
    report("key-to-wire %s p99" % tag, percentile(latencies, 0.99), "ms", p99_limit)
    report("  key-to-wire %s worst" % tag, latencies[-1], "ms")
    for kind, values in by_kind.items():
        if values:
            values.sort()
            report("  key-to-wire %s %s median (%d keys)" % (tag, kind, len(values)),
                   statistics.median(values), "ms")
    if lost:
        print("key-to-wire %s: %d of %d keys never reached the line" % (tag, lost, keys),
              flush=True)
        results.append(False)
    return percentile(latencies, 0.99)


def sensor_to_screen(p, relay, station, protocol, changes):
    # Input 17 is input 1 of group 3, shown at column 22 of the first panel row; no train
    # runs there.
    tag = protocol.letter
    limit, why = protocol.sensor_limit()
    latencies, lost = [], 0
    # From the station's last bytes on the line (the answer that carried the change) to the
    # screen: what korvan itself adds, the library, the main loop and the terminal.
    line_to_screen = []
    on = False
    for i in range(changes):
        on = not on
        want = "1" if on else "\u2219"
        seen = p.watch(lambda s, w=want: s.buffer[24][22].data == w)
        t0 = now()
        station.key("s 17 %s" % ("on" if on else "off"))
        t1 = p.wait(seen, timeout=5)
        if t1 is None:
            lost += 1
        else:
            latencies.append(t1 - t0)
            answered = relay.last_answer_before(t1)
            if answered is not None and answered >= t0:
                line_to_screen.append(t1 - answered)
        time.sleep(0.05 + (i % 11) * 0.017)
    if not latencies:
        print("sensor-to-screen %s: the input never showed" % tag, flush=True)
        results.append(False)
        return
    latencies.sort()
    print("  (%s, %s: sensor-to-screen limit %s)" % (protocol.name, tag, why), flush=True)
    report("sensor-to-screen %s median (%d changes)" % (tag, len(latencies)),
           statistics.median(latencies), "ms")
    report("sensor-to-screen %s p99" % tag, percentile(latencies, 0.99), "ms", limit)
    report("  sensor-to-screen %s worst" % tag, latencies[-1], "ms")
    if tag == "U":
        share = polling_line_share()
        if share is not None:
            print("  (the P50X driver polls events every %d ms: %.1f %% of the line to the station)"
                  % (poll_interval_ms(), share), flush=True)
    if line_to_screen:
        line_to_screen.sort()
        report("line-to-screen %s median (%d changes)" % (tag, len(line_to_screen)),
               statistics.median(line_to_screen), "ms", 2)
        report("line-to-screen %s p99" % tag, percentile(line_to_screen, 0.99), "ms", 5)
    if lost:
        print("sensor-to-screen %s: %d of %d changes never showed" % (tag, lost, changes),
              flush=True)
        results.append(False)


# ---- Google Benchmark program --------------------------------------------------------------


def run_google_benchmark(build, quick):
    path = os.path.join(build, "bench", "korvan_bench")
    if not os.path.exists(path):
        print("google-benchmark: %s was not built (no bench/bench_*.cpp yet)" % path, flush=True)
        return
    args = [path, "--benchmark_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.05")
    out = subprocess.run(args, stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        print("google-benchmark: exit status %d" % out.returncode, flush=True)
        results.append(False)
        return
    rows = json.loads(out.stdout).get("benchmarks", [])
    aggregated = {b["run_name"] for b in rows if b.get("run_type") == "aggregate"}
    for b in rows:
        # With repetitions, the median stands for the runs; the other rows add nothing.
        if b.get("run_name") in aggregated and b.get("aggregate_name") != "median":
            continue
        # Counters a benchmark sets for its limit (worst_ms, limit_ms, ratio, ...) come along.
        extra = "".join(", %s %.3g" % (k, v) for k, v in b.items()
                        if k in ("items_per_second", "bytes_per_second", "ratio")
                        or k.endswith("_ms") or k.endswith("_share"))
        print("%s: %.1f %s (cpu %.1f %s%s)" % (b["name"], b["real_time"], b["time_unit"],
                                              b["cpu_time"], b["time_unit"], extra), flush=True)
        report_counters(b)
        # A benchmark that states its own limit is a figure against it.
        if "worst_ms" in b and "limit_ms" in b:
            report("%s worst" % b["name"].split("/")[0], b["worst_ms"], "ms", b["limit_ms"])


# Counters a benchmark reports as figures: a counter NAME_limit beside NAME makes NAME a figure
# against that limit; the last part of the name is the unit where it is one of these. The
# units of the second group make a figure without a limit too.
LIMITED_UNITS = {"ms": "ms", "percent": "%"}
COUNTER_UNITS = {"s": "s", "x": "x the on-time", "turnouts": "turnouts", "outputs": "outputs",
                 "wakeups": "wake-ups/s", "writes": "writes"}


def report_counters(b):
    run = b.get("run_name", b["name"]).split("/")[0]
    for key in sorted(b):
        value = b[key]
        if key.endswith("_limit") or not isinstance(value, (int, float)):
            continue
        limit = b.get(key + "_limit")
        what, suffix = key.rsplit("_", 1) if "_" in key else (key, "")
        unit = COUNTER_UNITS.get(suffix)
        if unit is None:
            if limit is None:
                continue
            unit = LIMITED_UNITS.get(suffix)
            if unit is None:
                what, unit = key, ""
        report("%s %s" % (run, what.replace("_", " ")), value, unit, limit)


def main():
    # Hand the interpreter lock over quickly, so that a thread woken by a byte runs at once.
    sys.setswitchinterval(0.0001)
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true", help="shorter runs, for trying it out")
    ap.add_argument("--protocols", default="".join(p.letter for p in line_commands.PROTOCOLS),
                    help="the protocol letters to run against the station program, in order")
    ap.add_argument("--strict", action="store_true", help="exit status 1 when a figure is OVER")
    args = ap.parse_args()
    korvan = os.path.abspath(os.path.join(args.build, "korvan"))
    global FLOOR_PROGRAM
    FLOOR_PROGRAM = os.path.abspath(os.path.join(args.build, "bench", "idle_floor"))
    run_google_benchmark(args.build, args.quick)
    if not os.path.exists(korvan):
        sys.exit("harness: %s was not built" % korvan)
    measure_startup(korvan, 3 if args.quick else 10)
    measure_idle(korvan, 3 if args.quick else 10, args.protocols)
    station_path = station_program.find(args.build)
    if station_path is None:
        print("key-to-wire, sensor-to-screen: the station program of tools/ was not built",
              flush=True)
    else:
        for protocol in [p for p in line_commands.PROTOCOLS if p.letter in args.protocols]:
            station = station_program.Station(station_path, protocol.letter)
            try:
                measure_on_station(korvan, station, protocol, args.quick)
                # The same station through ser2net, over RFC 2217 and raw TCP.
                if protocol.letter == "U":
                    for scheme in ("rfc2217", "socket"):
                        measure_over_network(korvan, station, protocol, args.quick, scheme)
            finally:
                station.close()
    trace_cost.measure(sys.modules[__name__], korvan, station_path, args.quick)
    print("bench: %d figures, %d over their limits" % (len(results), results.count(False)),
          flush=True)
    return 1 if args.strict and not all(results) else 0


if __name__ == "__main__":
    sys.exit(main())
