#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into seeds/<target>/: a few well-formed inputs each, so
that a short run starts from real messages instead of finding them from nothing. Run it again
after changing it; the files it writes are committed.

Driver scripts (fuzz_<protocol>): 01 t lets t steps of time pass, 02 k a v is a command (kind k:
0 Go, 1 Stop, 2 speed, 3 function, 4 turnout, 5 sensor group), 03 starts the close, and any
other byte begins up to eight bytes from the line (all above 03)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def t(steps):
    return bytes([0x01, steps])


def cmd(kind, target, value):
    return bytes([0x02, kind, target, value & 0xFF])


CLOSE = bytes([0x03])

# A session every driver can follow: time, each kind of command, answers, the close.
SESSION = t(50) + cmd(0, 0, 0) + t(20) + cmd(2, 1, 20) + t(20) + cmd(3, 1, 1) + t(20) + \
    cmd(4, 5, 3) + t(200) + cmd(4, 5, 2) + t(200) + cmd(5, 1, 0) + t(100) + cmd(1, 0, 0) + \
    t(250) + CLOSE + t(250)

SEEDS = {
    "fuzz_command_line": {
        "defaults": b"COM1:U\0COM1:U\0T1\0T256\0C1\0C4",
        "two_stations": b"USB0:U\0COM2:D\0T1\0T64\0C1\0C16",
        "selectrix": b"SIM:T\0SIM:T\0T0\0T31\0C0\0C7",
        "help": b"-?",
        "bad_order": b"COM1:L\0T5\0T3\0C9\0C2",
    },
    "fuzz_profile": {
        "defaults": b"COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n",
        "functions": b"SIM:D SIM:D F3 L20 F99 L40 L50 L60 L70 L80 T1 T128 C0 C0\n",
        "cut_off": b"COM1:U COM1:U L10 L20 L3",
        "crlf": b"USB0:L USB0:L L1 L2 L3 L4 L5 L6 L7 L8 T1 T32 C1 C2\r\n",
    },
    "fuzz_key_decoder": {
        "cursor_keys": b"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F",
        "page_keys": b"\x1b[5~\x1b[6~\x1b[2~\x1b[3~\x1b[5;5~\x1b[6;5~",
        "function_keys": b"\x1bOP\x1bOQ\x1b[21~\x1b[24~\x1b[1;5H\x1b[1;5F",
        "lone_esc_and_text": b"\x1bG g\r\t 123\x7f",
        "utf8": "ä ö ü".encode("utf-8"),
    },
    "fuzz_table": {
        "session": SESSION,
        "sweep": b"".join(cmd(4, n, 2) for n in range(1, 40)) + t(255) + t(255) + CLOSE,
    },
    "fuzz_p50x": {
        "session": SESSION,
        # The station's two bytes of P50 at the open, and an event answer with bits set.
        "open_then_events": b"\x04\x04" + t(40) + b"\x80\x81\x82" + SESSION,
    },
    "fuzz_loconet": {
        "session": SESSION,
        # Power on, a switch report, an input report, a slot answer, a long acknowledgement.
        "station_messages": b"\x83\x7c" + t(10) + b"\xb1\x04\x30\x7a" + t(10) +
        b"\xb2\x05\x50\x18" + t(10) + b"\xe7\x0e\x05\x33\x0a\x14\x20\x00\x07\x00\x00\x00\x00\x00\x3c" +
        t(10) + b"\xb4\x3f\x7f\x34" + SESSION,
    },
    "fuzz_xpressnet": {
        "session": SESSION,
        # Track power on, normal operation resumed, a feedback answer, a locomotive answer.
        "station_messages": b"\x61\x01\x60" + t(10) + b"\x42\x05\x12\x55" + t(10) +
        b"\xe4\x04\x80\x10\x70" + SESSION,
    },
    "fuzz_m6050": {
        "session": SESSION,
        # Answers of an s88 read of two modules.
        "s88_answers": t(30) + b"\x80\x40\x20\x10" + t(30) + b"\xff\xff\x7e\x81" + SESSION,
    },
    "fuzz_selectrix": {
        "session": SESSION,
        "bus_bytes": t(20) + b"\x80\x81\x7f\x55\xaa" + t(20) + b"\x04\x10\x20\x40" + SESSION,
    },
    "fuzz_trace": {
        # An Intellibox's start, a key and its command, the close; then cut in a line.
        "p50x": b"# korvan line trace 1\n830 1 open 18 SIM\n977 1 tx C4 | P50 s88 read\n"
        b"2279 1 rx 00 00\n5173 1 tx 58 5A 7A 41 31 0D | ASCII \"ZzA1\"\n"
        b"9260 1 rx 50 35 30 58 20 6F 6E 6C 79 0D 5D\n20000 1 tx C8 | XEvent\n20500 1 rx 00\n"
        b"656063 0 key 0 73 PgUp\n656151 1 tx 80 0A 00 02 60 | XLok 10\n659676 1 rx 00 04\n"
        b"700000 1 line state silent\n900000 1 close\n"
        b"900100 0 note trace ends: 9 events written, 0 lost to a full buffer\n",
        "loconet": b"# korvan line trace 1\n10 1 open 16 SIM\n20 1 tx BB 01 00 45\n"
        b"30 1 rx BB 01 00 45\n40 1 rx E7 0E 01 00 00 00 00 07 00 00 00 00 00 10\n"
        b"50 1 tx B0 78 27 10 | switch request 1017 closed off\n60 1 close\n",
        "two_channels": b"# korvan line trace 1\n1 1 open 11 COM1\n2 2 open 1 USB0\n"
        b"3 1 tx 01 00 | read address 1\n4 2 tx 84\n5 1 rx 80\n6 2 rx 00 00 00 00 00 00 00 00\n"
        b"7 0 key 27 0 Esc\n8 2 line rate 2400\n9 1 close the open failed: no answer\n",
        "cut_off": b"# korvan line trace 1\n830 1 open 18 SIM\n977 1 tx C4 | P5",
    },
    # Network readers: the first byte is the piece size, the rest what a server sends.
    "fuzz_telnet": {
        # ser2net's greeting, its answers to the line settings, data with a doubled FF.
        "ser2net": b"\x03\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00"
                   b"\xff\xfb\x00\xff\xfd\x2c\xff\xfa\x2c\x65\x00\x00\x4b\x00\xff\xf0"
                   b"\xff\xfa\x2c\x66\x08\xff\xf0\xff\xfa\x2c\x67\x01\xff\xf0"
                   b"\xff\xfa\x2c\x68\x02\xff\xf0\x43\xff\xff\x44",
        "refused": b"\x01\xff\xfe\x2c",
    },
    "fuzz_lbserver": {
        "jmri": b"\x05VERSION JMRI Server\r\nRECEIVE BF 00 03 43\r\nSENT OK\r\n"
                b"RECEIVE E7 0E 01 33 03 00 00 00 00 00 00 00 00 00\r\n",
        "errors": b"\x02\xb0\x04\x30\x7bSENT ERROR Did not receive echo\nRECEIVE 83 7C\r",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
