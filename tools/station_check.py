"""Checks korvan-station end to end: a pseudo-terminal that answers as an Intellibox, keys on
standard input that the PC sees as events, the log file, a clean end on SIGTERM."""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty


def read_exactly(fd, count, bound=3.0):
    got = b""
    while len(got) < count:
        ready, _, _ = select.select([fd], [], [], bound)
        if not ready:
            break
        got += os.read(fd, count - len(got))
    return got


def read_to(fd, end, bound=3.0):
    got = b""
    while not got.endswith(end):
        ready, _, _ = select.select([fd], [], [], bound)
        if not ready:
            break
        got += os.read(fd, 1)
    return got


def ask(fd, data, count):
    os.write(fd, bytes(data))
    return list(read_exactly(fd, count))


def wait_for_log(path, text, bound=5.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        with open(path) as f:
            for line in f:
                if text in line:
                    return line.strip()
        time.sleep(0.01)
    check(False, "the log says %r" % text)


def hung_up(fd, bound=3.0):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        select.select([fd], [], [], 0.1)
        try:
            if os.read(fd, 64) == b"":
                return True
        except BlockingIOError:
            continue
        except OSError:
            return True
    return False


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)


def main():
    # The log goes to a folder of our own, removed with it however the checks end.
    with tempfile.TemporaryDirectory(prefix="station-check-") as scratch:
        run(sys.argv[1], os.path.join(scratch, "station.log"))


def run(program, log_path):
    proc = subprocess.Popen([program, "U", "--log", log_path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    m = re.search(r"(/dev/pts/(\d+)).*PTS(\d+)", first)
    check(m and m.group(2) == m.group(3), "first line names the device: %r" % first)
    fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)

    check(len(ask(fd, [0xC4], 2)) == 2, "mixed mode: a bare XNOP is a P50 read of two bytes")
    os.write(fd, b"XZzA1\r")
    check(read_to(fd, b"]").endswith(b"]"), "P50X-only mode answered")
    check(ask(fd, [0xC4], 1) == [0x00], "XNOP in P50X-only mode")
    check(ask(fd, [0x90, 0x05, 0xC0], 1) == [0x00], "turnout 5 on")

    proc.stdin.write("t 9 t\ns 17 on\nbogus\n")
    proc.stdin.flush()
    # The keys reach the layout from the tool's own thread; ask until the events show.
    flags = []
    for _ in range(100):
        flags = ask(fd, [0xC8], 1)
        if flags and flags[0] & 0x24 == 0x24:
            break
        select.select([], [], [], 0.02)
    check(flags and flags[0] & 0x24 == 0x24, "turnout and sensor events: %r" % flags)
    check(ask(fd, [0xCA], 3) == [0x01, 0x09, 0x00], "turnout 9 thrown by the keys")
    check(ask(fd, [0xCB], 4) == [0x02, 0x80, 0x00, 0x00], "sensor 17 is module 2 input 1")

    # A restart: the station is back in mixed mode and says so with a break (a 00 byte).
    proc.stdin.write("reset\n")
    proc.stdin.flush()
    check(list(read_exactly(fd, 1)) == [0x00], "the restart's break")
    check(len(ask(fd, [0xC4], 2)) == 2, "mixed mode again after the restart")

    # Line faults: a silent station, noise, the line gone and back on the same device.
    proc.stdin.write("mute on\n")
    proc.stdin.flush()
    wait_for_log(log_path, "line: the station is silent")
    check(ask(fd, [0xC4], 1) == [], "a muted station says nothing")
    proc.stdin.write("mute off\ngarbage 5\n")
    proc.stdin.flush()
    check(len(read_exactly(fd, 5)) == 5, "five bytes of noise")
    termios.tcflush(fd, termios.TCIOFLUSH)
    check(len(ask(fd, [0xC4], 2)) == 2, "it answers again after the mute")
    proc.stdin.write("hangup 300\n")
    proc.stdin.flush()
    check(hung_up(fd), "the line goes away: the PC's end reads a hang-up")
    os.close(fd)
    # Back on the same number unless another program took it meanwhile; the log says which.
    back = re.search(r"line: back on (/dev/pts/\d+)", wait_for_log(log_path, "line: back on"))
    check(back, "the log names the device it is back on")
    fd = os.open(back.group(1), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    check(len(ask(fd, [0xC4], 2)) == 2, "the same device answers after the hang-up")

    os.close(fd)
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=10)
    check(proc.returncode == 0, "ends cleanly on SIGTERM, status %r" % proc.returncode)
    check("stopped" in out, "says it stopped")
    check("not understood: bogus" in out, "unknown keys are answered")
    with open(log_path) as f:
        log = f.read()
    check(re.search(r"PC 90 05 C0 \| XTrnt 5 green on -> 00", log), "the log shows the command:\n" + log)
    check("keys: turnout 9 thrown" in log, "the log shows the keys")

    # End of the standard input ends it too.
    proc = subprocess.Popen([program, "u"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out, _ = proc.communicate("", timeout=10)
    check(proc.returncode == 0 and "stopped" in out, "ends at the end of its input")
    # The LocoNet station restarts too.
    proc = subprocess.Popen([program, "D"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    out, _ = proc.communicate("reset\n", timeout=10)
    check("keys: station restarted" in out, "the LocoNet station restarts:\n" + out)
    # The table's names reach a UTF-8 terminal as UTF-8, and a plain one as ASCII.
    for lang, name in (("C.UTF-8", "M\u00e4rklin (M)"), ("C", "Marklin (M)")):
        env = dict(os.environ, LC_ALL=lang)
        proc = subprocess.Popen([program, "M"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        raw, _ = proc.communicate(b"", timeout=10)
        first = raw.decode("utf-8", errors="replace").splitlines()[0]
        check(name in first, "the station's name in %s: %r" % (lang, first))
    # The Lenz station with the interface chosen: an LI100 answers at 9600 baud only.
    for name, baud in (("LI100", termios.B9600), ("LI101F:57600", termios.B57600)):
        proc = subprocess.Popen([program, "L", "--interface", name], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        m = re.search(r"(/dev/pts/\d+)", proc.stdout.readline())
        check(m, "the Lenz station names its device")
        fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = baud
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        check(ask(fd, [0x21, 0x24, 0x05], 4) == [0x62, 0x22, 0x00, 0x40],
              "the %s answers the status request at its rate" % name)
        os.close(fd)
        proc.communicate("quit\n", timeout=10)
    check(subprocess.run([program, "L", "--interface", "LI200"], capture_output=True).returncode == 2,
          "unknown interface")
    check(subprocess.run([program, "U", "--interface", "LI100"], capture_output=True).returncode == 2,
          "an interface for another protocol")
    # An unknown letter is refused.
    check(subprocess.run([program, "Q"], capture_output=True).returncode == 2, "unknown letter")
    print("korvan-station: all checks passed")


if __name__ == "__main__":
    main()
