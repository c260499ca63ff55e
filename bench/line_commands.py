"""What korvan sends on the line, protocol by protocol: the bytes split into commands, which
command a key brings about, and the limits of the line figures from each protocol's own pace.

Each splitter takes bytes as they come (feed) and hands out whole commands as tuples of bytes;
`pending` holds the bytes of a command not yet whole, so that the relay can time a command
from its first byte.
"""

import os
import re

import p50x_wire

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The program's own share of a key's way to the line, where nothing waits for the line:
# the keyboard, the main loop, the library's queue and its I/O thread.
PROGRAM_MEDIAN_MS, PROGRAM_P99_MS = 2.0, 5.0
# A sensor change on the Intellibox: its event poll interval (40 ms) and the program's share.
PUSHED_SENSOR_P99_MS = 60.0


def option(header, name):
    """A number a driver's header sets, e.g. `Millis commandGap = 100;`."""
    with open(os.path.join(ROOT, "tamo", "src", header)) as f:
        m = re.search(r"\b" + name + r"\s*=\s*(\d+)", f.read())
    if not m:
        raise RuntimeError("%s: no %s" % (header, name))
    return int(m.group(1))


# ---- splitters --------------------------------------------------------------------------


class LocoNetSplitter:
    """LocoNet: the opcode's bits 6-5 give the length (2, 4, 6 bytes, or the count byte)."""

    def __init__(self):
        self.pending = []

    def feed(self, data):
        out = []
        for b in data:
            if not self.pending and b < 0x80:
                out.append((b,))  # not the start of a message
                continue
            self.pending.append(b)
            op = self.pending[0]
            size = {0x00: 2, 0x20: 4, 0x40: 6}.get(op & 0x60)
            if size is None:
                size = self.pending[1] if len(self.pending) > 1 else 127
            if len(self.pending) >= max(size, 2):
                out.append(tuple(self.pending))
                self.pending = []
        return out


class XpressNetSplitter:
    """XpressNet: the header's low nibble counts the data bytes, an XOR byte ends the frame;
    an LI-USB puts FF FE (or FF FD) before each frame, which is kept with it."""

    def __init__(self):
        self.pending = []

    def feed(self, data):
        out = []
        for b in data:
            self.pending.append(b)
            frame = self.pending
            if frame[0] == 0xFF:
                if len(frame) < 2:
                    continue
                frame = frame[2:]
            if not frame:
                continue
            if len(frame) >= (frame[0] & 0x0F) + 2:
                out.append(tuple(frame))
                self.pending = []
        return out


class M6050Splitter:
    """The 6050 interface bytes: one-byte commands (solenoid off, Go, Stop, reset mode, s88
    reads), the others a command byte and an address byte."""

    @staticmethod
    def one_byte(b):
        return b in (0x20, 0x60, 0x61, 0x80, 0xC0) or 0x81 <= b <= 0x9F or 0xC1 <= b <= 0xDF

    def __init__(self):
        self.pending = []

    def feed(self, data):
        out = []
        for b in data:
            self.pending.append(b)
            if len(self.pending) == 2 or self.one_byte(self.pending[0]):
                out.append(tuple(self.pending))
                self.pending = []
        return out


class SelectrixSplitter:
    """The SX PC interface: every command is two bytes, a write with bit 7 of the first set."""

    def __init__(self):
        self.pending = []

    def feed(self, data):
        out = []
        for b in data:
            self.pending.append(b)
            if len(self.pending) == 2:
                out.append(tuple(self.pending))
                self.pending = []
        return out


# ---- protocols --------------------------------------------------------------------------


class Protocol:
    """One protocol as the harness drives it through korvan-station."""

    letter = name = ""
    needs_go = False  # the station cannot tell its track power: Go is sent first
    keys = 150  # key-to-wire keys; a third of them (loco_share) on a locomotive
    loco_share = 3
    turnout_pause = 0.25  # s between Space keys on one switch: its pulse is over by then
    loco_pause = 0.06  # s between speed keys
    sensor_changes = 20
    idle_figures = True
    # Wake-ups a second an idle korvan needs on this protocol, all threads: what the line
    # needs (one to send a poll, one for its answer) and the clock's one a second. None: one
    # per poll on the line, counted while it is measured, and the clock.
    idle_wakeups = None
    idle_why = ""
    turnout_number = 2  # the switch the keys turn over: the one below slot 1

    def round_start(self, command):
        """True for the poll that begins a round of polls, where a round waits for its time
        (None: the protocol has no rounds)."""
        return None

    def splitter(self):
        raise NotImplementedError

    def is_poll(self, command):
        """True for what the driver sends by itself, again and again, while nobody does a
        thing: before the keys the line must have had nothing else for a while."""
        return False

    def turnout_on(self, command, number):
        """True for the command that switches turnout `number`'s output on."""
        raise NotImplementedError

    def loco(self, command, address):
        """True for the first command a speed key for locomotive `address` brings about."""
        raise NotImplementedError

    def key_limits(self):
        """(median limit, p99 limit, why), in ms."""
        return PROGRAM_MEDIAN_MS, PROGRAM_P99_MS, "sent at once"

    def sensor_limit(self):
        """(p99 limit, why), in ms."""
        return PUSHED_SENSOR_P99_MS, "the station reports the change itself"


class Intellibox(Protocol):
    letter, name = "U", "Intellibox"
    keys = 300
    sensor_changes = 40

    @property
    def idle_wakeups(self):
        return 2 * 1000.0 / option("p50x/p50x_driver.h", "pollInterval") + 1

    @property
    def idle_why(self):
        return ("an event poll every %d ms, a wake-up to send it and one for its answer, the clock"
                % option("p50x/p50x_driver.h", "pollInterval"))

    def splitter(self):
        return p50x_wire.Splitter()

    def is_poll(self, c):
        return c[0] in (0xC8, 0xA2)  # XEvent, XStatus

    def turnout_on(self, c, number):
        return (c[0] == p50x_wire.TURNOUT and len(c) == 3 and p50x_wire.turnout(c)[0] == number
                and p50x_wire.turnout(c)[2])

    def loco(self, c, address):
        return c[0] == p50x_wire.LOCO and len(c) == 5 and p50x_wire.loco(c)[0] == address

    def sensor_limit(self):
        return PUSHED_SENSOR_P99_MS, "events polled every %d ms" % option(
            "p50x/p50x_driver.h", "pollInterval")


class LocoNet(Protocol):
    letter, name = "D", "LocoNet"
    idle_wakeups = 3
    idle_why = "the station pushes its changes; a slot read a second, its echo and answer together"

    def splitter(self):
        return LocoNetSplitter()

    def is_poll(self, c):
        return c[0] == 0xBB  # the slot read

    def turnout_on(self, c, number):
        # OPC_SW_REQ or OPC_SW_ACK: bit 4 of the second byte is the output on.
        return (c[0] in (0xB0, 0xBD) and len(c) == 4 and (c[2] & 0x10) != 0
                and (c[1] | (c[2] & 0x0F) << 7) + 1 == number)

    def loco(self, c, address):
        # Speed or direction to its slot; the first time, the request for the address's slot.
        if c[0] == 0xBF and len(c) == 4:
            return (c[1] << 7 | c[2]) == address
        return c[0] in (0xA0, 0xA1) and len(c) == 4


class XpressNet(Protocol):
    letter, name = "L", "XpressNet"
    idle_wakeups = 3
    idle_why = "the station pushes its changes; a status request a second and its answer"

    def splitter(self):
        return XpressNetSplitter()

    def turnout_on(self, c, number):
        # 52 AA 1000DBBP: the pair AA, the turnout BB of it, D the output on.
        return (c[0] == 0x52 and len(c) == 4 and (c[2] & 0x08) != 0
                and c[1] * 4 + ((c[2] >> 1) & 3) + 1 == number)

    def loco(self, c, address):
        return c[0] == 0xE4 and len(c) == 6 and (c[1] & 0xF0) == 0x10 and \
            ((c[2] & 0x3F) << 8 | c[3]) == address


class M6050(Protocol):
    """The 6050 driver leaves commandGap after each command's last byte for the interface to
    hand it to the central unit, so a key waits for the command in hand: its two bytes, the
    pause between them and the gap. A turnout's on-time and off come before the next turnout,
    and reversing a locomotive is three commands (stop, toggle, speed), so those keys come
    slower than the gap lets the line go."""

    letter, name = "M", "Maerklin 6050"
    needs_go = True
    keys = 100
    loco_share = 4
    # After an on: its on-time (150 ms), the off and the gap, 265 ms in all, before the
    # next turnout; a reversal is three commands, 340 ms.
    turnout_pause = 0.30
    loco_pause = 0.36
    sensor_changes = 16
    header = "m6050/m6050_driver.h"
    baud = 2400

    @property
    def idle_wakeups(self):
        # A wake-up to send each round's read and one for its answer, and the clock.
        return 2 * 1000.0 / option(self.header, "sensorCycle") + 1

    @property
    def idle_why(self):
        return ("four s88 modules in one read every %d ms, and the clock"
                % option(self.header, "sensorCycle"))

    def splitter(self):
        return M6050Splitter()

    def is_poll(self, c):
        return len(c) == 1 and (0x81 <= c[0] <= 0x9F or 0xC1 <= c[0] <= 0xDF)  # s88 reads

    def byte_ms(self):
        return option(self.header, "bitsPerByte") * 1000.0 / self.baud

    def command_wait_ms(self):
        """The longest a command waits: behind the one in hand (a command of two bytes, or an
        s88 read of four modules: its byte, 8 answer bytes), each with the gap after it; or,
        when it comes as a turnout goes on, for that solenoid's off (the on, its on-time, the
        off and its gap), as a command in the on-time would hold the off back."""
        gap = option(self.header, "commandGap")
        command = 2 * self.byte_ms() + option(self.header, "bytePauseMicros") / 1000.0
        solenoid = command + option(self.header, "defaultOnTime") + self.byte_ms()
        return max(command, 9 * self.byte_ms(), solenoid) + gap

    def turnout_on(self, c, number):
        return len(c) == 2 and c[0] in (0x21, 0x22) and c[1] == number % 256

    def loco(self, c, address):
        return len(c) == 2 and c[0] < 0x20 and c[1] == address

    def key_limits(self):
        wait = self.command_wait_ms()
        return (wait / 2 + PROGRAM_MEDIAN_MS, wait + PROGRAM_P99_MS,
                "paced: behind the command in hand or a solenoid's on-time and off, %.1f ms at "
                "most (2 bytes of %.2f ms, %d us between them, %d ms gap); keys at moments "
                "apart from that rhythm wait half of it at the median" % (wait, self.byte_ms(), option(self.header, "bytePauseMicros"),
                                      option(self.header, "commandGap")))

    def sensor_limit(self):
        # Four s88 modules (the program's eight groups) read in one command: its byte and
        # 2 bytes a module back, then the settle time. The interface answers the OR of what
        # an input was since the read before (reset mode), so an input that goes off still
        # reads on once: it shows at the second round after.
        cycle = option(self.header, "sensorCycle")
        read = 9 * self.byte_ms() + option(self.header, "commandGap")
        limit = 2 * (cycle + read) + self.command_wait_ms() + PROGRAM_P99_MS
        return limit, ("s88 polled: an off shows at the second round (a round every %d ms, "
                       "the read %.1f ms), after a command in hand %.1f ms"
                       % (cycle, read, self.command_wait_ms()))


class M6023(M6050):
    letter, name = "I", "Maerklin 6023"
    baud = 19200


class Selectrix(Protocol):
    """Everything polled; a write goes ahead of every read, but after the read in flight,
    which holds the line for three characters (two out, its answer back)."""

    letter, name = "T", "Selectrix"
    header = "selectrix/selectrix_driver.h"
    idle_why = ("every read is sent as the answer before it comes: one wake-up a read, one a"
                " round of reads (it waits for the next bus cycle), and the clock")
    # Bus address 11: with the default settings 0..7 carry sensor groups and 10 slot 1's
    # locomotive, and switches there are not operated.
    turnout_number = 89

    def splitter(self):
        return SelectrixSplitter()

    def is_poll(self, c):
        return c[0] < 0x80  # reads

    def round_start(self, c):
        return c[0] == 0x7F  # a round begins with the central unit's address (track power)

    def char_ms(self):
        return option(self.header, "charMicros") / 1000.0

    def turnout_on(self, c, number):
        # A turnout is one bit of a bus address: the write of its address.
        return c[0] == 0x80 | ((number - 1) // 8)

    def loco(self, c, address):
        return c[0] == 0x80 | address

    def key_limits(self):
        read = 3 * self.char_ms()
        # The driver's clock counts whole milliseconds: up to one more.
        return (PROGRAM_MEDIAN_MS + 1.5 * read, PROGRAM_P99_MS + 2 * read + 1,
                "polled: a write waits for the read in flight and, unless its byte was read "
                "within the last bus cycle, a read of it: %.1f ms of line each (3 characters "
                "of %.3f ms), and the driver's 1 ms clock" % (read, self.char_ms()))

    def sensor_limit(self):
        bus = option(self.header, "busCycle")
        read = 3 * self.char_ms()
        # Power, 8 groups, the 8 locomotives of the program's start-up, the switch's address,
        # and the 4 addresses of the switch range a round that read each within a second.
        reads = 22
        period = max(bus, reads * read * 100 / option(self.header, "linePercent"))
        limit = bus + period + read + PROGRAM_P99_MS
        return limit, ("polled: the bus slot of the address (%d ms cycle), a poll round of "
                       "%.0f ms (%d reads at %d %% of the line), one read"
                       % (bus, period, reads, option(self.header, "linePercent")))


PROTOCOLS = [Intellibox(), LocoNet(), XpressNet(), M6050(), M6023(), Selectrix()]
