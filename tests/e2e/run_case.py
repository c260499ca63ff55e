"""End-to-end cases: the built korvan in a real 80x34 terminal, keys in, cells out.

Usage: run_case.py --korvan PATH [--station PATH] CASE
       run_case.py --korvan PATH --write-golden   (after checking the screen by eye)
Exit status 0 passed, 1 failed, 77 skipped (a program the case needs was not built).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import p50x_wire  # noqa: E402
import station  # noqa: E402
from termcheck import Failure, Golden, Run, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden", "first_screen.txt")
SKIP = 77

# Cells of the screen the cases look at.
STATE_FIELD = (0, 74, 6)
SPEED_FIELD_SLOT1 = (3, 5, 3)
PROMPT_ROW = 22
END_HINT = (33, 71, 8)
FEEDBACK_ROWS = range(24, 33)

REPORT_LINES = (
    "Thank you for using KORVAN, a sample of the TamoAPI package by",
    "Runtime: ",
    "    Statistics         Channel:      1 \t     2 ".expandtabs(),
    "\u2500" * 31 + " " + "\u2500" * 7 + " " + "\u2500" * 7,
    "             Commands accepted: ",
    "       of which for monitoring: ",
    "            Commands discarded: ",
    "  Maximum commands ever queued: ",
    "               Commands purged: ",
    "             Bytes transmitted: ",
    "                Bytes received: ",
    "For an explanation of these figures see the reference manual of TamoAPI.",
)


def check(condition, message):
    if not condition:
        raise Failure(message)


def field(screen, where):
    row, column, length = where
    return screen.text(row, column, length)


def wait_ready(run):
    """The first screen is up and the idle pass has drawn the state field."""
    def ready(s):
        if run.ended():
            raise Failure("korvan ended at start-up (%s %s), its terminal:\n%s"
                          % (run.exit_status() + (run.term.plain(),)))
        return (s.text(0, 0, 7) == " KORVAN" and s.text(33, 0, 6) == "F1..F8"
                and field(s, STATE_FIELD).strip() in ("Go", "Stop", "Halt"))
    return run.term.wait("the first screen", ready)


def key_speeds(st):
    """The speeds above 0 sent to loco 10, the first slot's, as PPage gives it."""
    return [c for c in st.loco_commands(10) if c[1] != 0]


def switch_cells(n, first=1):
    k = n - first
    return 6 + k // 16, (k % 16) * 5


def check_report(run, text):
    lines = [line.rstrip() for line in text.split("\n")]
    for want in REPORT_LINES:
        want = want.rstrip()
        check(any(line.startswith(want) for line in lines),
              "report line %r missing from the terminal:\n%s" % (want, text))
    check(run.term.flags("#{alternate_on}") == "0", "terminal left in the alternate screen")
    check(run.term.flags("#{cursor_flag}") == "1", "cursor left hidden")


DEFAULT_SLOTS = ["L10", "L20", "L30", "L40", "L50", "L60", "L70", "L80"]


def check_profile(run, devices, slots=DEFAULT_SLOTS):
    text = run.profile()
    tokens = text.split()
    check(len(tokens) == 14, "KORVAN.PRO should hold 14 tokens: %r" % text)
    check(tokens[:2] == devices, "KORVAN.PRO devices %r, expected %r" % (tokens[:2], devices))
    check(tokens[2:10] == slots, "KORVAN.PRO slots %r, expected %r" % (tokens[2:10], slots))
    check(tokens[10:] == ["T1", "T256", "C1", "C4"], "KORVAN.PRO ranges: %r" % tokens[10:])


# ---- cases ------------------------------------------------------------------------------


def case_first_screen(opts):
    """The first screen with the defaults, every cell against the golden screen."""
    golden = Golden(GOLDEN)
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        try:
            run.term.wait("the golden screen", lambda s: not golden.differences(s), timeout=5)
        except Failure:
            screen = run.term.capture()
            diffs = golden.differences(screen)
            raise Failure("%d cells differ from the golden screen:\n  %s\n%s" %
                          (len(diffs), "\n  ".join(diffs[:40]), screen.dump()))
    finally:
        run.close()


def case_small_terminal(opts):
    """An 80x24 terminal gets the notice; enlarged to 80x34 it gets the full screen."""
    golden = Golden(GOLDEN)
    run = Run(opts.korvan, ["SIM:U", "SIM:U"], height=24)
    try:
        def notice(s):
            return " ".join(s.text(r).strip() for r in range(len(s.cells)))

        screen = run.term.wait("the size notice", lambda s: "80x34" in notice(s))
        check("80x24" in notice(screen), "the notice should give the size there is: %r"
              % notice(screen))
        check("KORVAN" not in notice(screen), "the screen was drawn into a small terminal")
        run.term.resize(80, 34)
        check(run.term.size() == "80x34", "pane not resized: %s" % run.term.size())
        run.term.wait("the full screen after the resize", lambda s: len(s.cells) == 34
                      and not golden.differences(s))
    finally:
        run.close()


def case_small_terminal_keys(opts):
    """While the size notice is up a key the user cannot see act beeps and does nothing (a
    PgUp sends no speed); Esc still stops the layout and F10 twice still ends the program."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"], height=24)
    try:
        def notice(s):
            return " ".join(s.text(r).strip() for r in range(len(s.cells)))

        run.term.wait("the size notice", lambda s: "80x34" in notice(s) and "beep" in notice(s))
        wait_until("the start-up reads of the slots on the line",
                   lambda: st.log_lines("XLokSts 80 "), detail=st.summary)
        bells = run.term.count_bells()
        for n, key in enumerate(("PPage", "Space", "g", "Tab", "DC"), start=1):
            if len(key) == 1:
                run.term.type(key)
            else:
                run.term.keys(key)
            wait_until("the beep of %s" % key, lambda n=n: bells() >= n)
        run.term.keys("Escape")
        wait_until("power off on the line", lambda: st.count(p50x_wire.POWER_OFF),
                   detail=st.summary)
        check(not key_speeds(st), "a key behind the notice sent a speed: %r" % key_speeds(st))
        check(not st.turnout_commands(1), "a key behind the notice set switch 1: %r"
              % st.turnout_commands(1))
        run.term.resize(80, 34)
        s = run.term.wait("the full screen after the resize", lambda s: len(s.cells) == 34
                          and field(s, STATE_FIELD) == " Stop ")
        check(field(s, SPEED_FIELD_SLOT1) == "+00", "slot 1 should still be at +00: %r"
              % field(s, SPEED_FIELD_SLOT1))
        run.term.resize(80, 24)
        run.term.wait("the size notice again", lambda s: "80x34" in notice(s))
        run.term.keys("F10", "F10")
        status = run.exit_status()
        check(status == ("exit", 0), "exit status %r, expected 0" % (status,))
    finally:
        run.close()
        st.close()


def case_switch_select_throw(opts):
    """5 Enter moves to switch 5 without operating it; Space throws it on the line."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        row, col = switch_cells(5)
        before = run.term.capture()
        check(before.text(row, col, 5) == "   5|" and before.attr(row, col + 4) == 0x1A,
              "switch 5 should start straight: %r" % before.text(row, col, 5))
        run.term.type("5")
        run.term.wait("the prompt", lambda s: s.text(PROMPT_ROW, 0, 15) == "Select switch 5")
        run.term.keys("Enter")
        s = run.term.wait("switch 5 highlighted", lambda s: s.attrs(row, col, 4) == [0x1E] * 4)
        check(s.attrs(6, 0, 4) == [0x03] * 4, "switch 1 should lose the highlight")
        check(s.text(PROMPT_ROW, 0, 20).strip() == "", "prompt should be erased")
        check(s.text(row, col + 4, 1) == "|" and s.attr(row, col + 4) == 0x1A,
              "Enter after a number must not operate the switch")
        time.sleep(0.3)  # a command would have reached the line by now
        check(not st.turnout_commands(5), "switch 5 was operated by selecting it: %r"
              % st.turnout_commands(5))
        run.term.keys("Space")
        run.term.wait("switch 5 thrown", lambda s: s.text(row, col + 4, 1) == "/"
                      and s.attr(row, col + 4) == 0x4C)
        got = wait_until("the turnout command on the line", lambda: st.turnout_commands(5),
                         detail=st.summary)
        check(got[0][1], "switch 5 should be sent thrown first: %r" % got)
    finally:
        run.close()
        st.close()


def case_loco_speed(opts):
    """PgUp three times on slot 1: the speed field follows, the station gets the speeds."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        check(field(run.term.capture(), SPEED_FIELD_SLOT1) == "+00", "slot 1 should start at +00")
        # Speeds 1, 2, 3 show as |speed| * 100 / 127 percent and go out as wire speeds 2, 3, 4
        # (1 is the emergency stop).
        for step, shown in ((1, "+00"), (2, "+01"), (3, "+02")):
            run.term.keys("PPage")
            run.term.wait("speed step %d" % step,
                          lambda s, shown=shown: field(s, SPEED_FIELD_SLOT1) == shown)
            wait_until("speed %d on the line" % step,
                       lambda step=step: [c for c in st.loco_commands(10)
                                          if c[1] == step + 1 and c[2]], detail=st.summary)
        s = run.term.capture()
        check(s.attrs(3, 5, 3) == [0x9E] * 3, "speed field should blink yellow on blue: %r"
              % s.attrs(3, 5, 3))
    finally:
        run.close()
        st.close()


def case_stop_go(opts):
    """Esc shows Stop in its alert colours and cuts the power; G gives Go again."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  "
                      and s.attrs(0, 74, 6) == [0x1F] * 6)
        run.term.keys("Escape")
        run.term.wait("Stop in yellow on red", lambda s: field(s, STATE_FIELD) == " Stop "
                      and s.attrs(0, 74, 6) == [0x4E] * 6)
        wait_until("power off on the line", lambda: st.count(p50x_wire.POWER_OFF),
                   detail=st.summary)
        check(st.power() == "off", "the station's power should be off")
        ons = st.count(p50x_wire.POWER_ON)
        run.term.type("G")
        run.term.wait("Go again", lambda s: field(s, STATE_FIELD) == "  Go  "
                      and s.attrs(0, 74, 6) == [0x1F] * 6)
        wait_until("power on on the line", lambda: st.count(p50x_wire.POWER_ON) > ons,
                   detail=st.summary)
        check(st.power() == "on", "the station's power should be on again")
    finally:
        run.close()
        st.close()


def case_flow_keys(opts):
    """Ctrl+S, Ctrl+Q and Ctrl+Z are keys without a command (each beeps), not flow control or
    a suspend: the screen goes on, and Esc after Ctrl+S still stops the layout at once."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        bells = run.term.count_bells()
        run.term.keys("C-s")
        # tmux reports the two bells of one beep, so close together, as one.
        wait_until("the beep of a key without a command", lambda: bells() >= 1)
        run.term.keys("Escape")
        wait_until("power off on the line", lambda: st.count(p50x_wire.POWER_OFF),
                   detail=st.summary)
        run.term.wait("Stop on the screen", lambda s: field(s, STATE_FIELD) == " Stop ")
        check(st.power() == "off", "the station's power should be off")
        for key in ("C-q", "C-z"):
            before = bells()
            run.term.keys(key)
            wait_until("the beep of %s" % key, lambda before=before: bells() > before)
        ons = st.count(p50x_wire.POWER_ON)
        run.term.type("G")
        wait_until("power on on the line", lambda: st.count(p50x_wire.POWER_ON) > ons,
                   detail=st.summary)
        run.term.wait("Go again", lambda s: field(s, STATE_FIELD) == "  Go  ")
        check(not run.ended(), "korvan ended or was suspended")
    finally:
        run.close()
        st.close()


def case_line_lost(opts):
    """The station's line gone: " Lost " in the alert colours instead of Go; a refused switch
    shows its error number, which stays until the next key."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        # Down from slot 1 to the switch below it.
        run.term.keys("Down")
        st.close(keep_number=True)
        run.term.wait("Lost in yellow on red", lambda s: field(s, STATE_FIELD) == " Lost "
                      and s.attrs(0, 74, 6) == [0x4E] * 6)
        run.term.keys("Space")
        run.term.wait("the refusal's number", lambda s: field(s, STATE_FIELD) == "  106 ")
        run.term.type("x")  # a key without a command
        run.term.wait("Lost again after the key", lambda s: field(s, STATE_FIELD) == " Lost ")
    finally:
        run.close()
        st.close()


def case_line_silent(opts):
    """A station that stops answering (its program stopped): " Mute " in the alert colours;
    answering again: Go."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        # Past the start-up, polling as usual.
        wait_until("the station polled", lambda: st.count(0xC8) >= 3, detail=st.summary)
        os.kill(st.proc.pid, signal.SIGSTOP)
        try:
            run.term.wait("Mute in yellow on red", lambda s: field(s, STATE_FIELD) == " Mute "
                          and s.attrs(0, 74, 6) == [0x4E] * 6)
        finally:
            os.kill(st.proc.pid, signal.SIGCONT)
        run.term.wait("Go again", lambda s: field(s, STATE_FIELD) == "  Go  "
                      and s.attrs(0, 74, 6) == [0x1F] * 6)
    finally:
        run.close()
        st.close()


def case_network_consoles(opts):
    """Two korvans on one LbServer (korvan-station serving LocoNet over TCP, named NET1 in
    KORVAN.NET): switch 5 thrown on one shows thrown on the other; Esc on the other is Stop on
    both."""
    if not opts.station or not os.path.exists(opts.station):
        print("SKIP: the station program was not built")
        sys.exit(SKIP)
    server = subprocess.Popen([opts.station, "D", "--serve", "lbserver:0", "--keep-running"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    runs = []
    try:
        found = re.search(r"served as (\S+);", server.stdout.readline())
        check(found is not None, "korvan-station did not say where it serves")
        files = {"KORVAN.NET": "# the station tool's LbServer\nNET1 %s\n" % found.group(1)}
        runs = [Run(opts.korvan, ["NET1:D", "NET1:D"], files=files) for _ in range(2)]
        for run in runs:
            wait_ready(run)
            run.term.type("G")
            run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        row, col = switch_cells(5)
        runs[0].term.type("5")
        runs[0].term.wait("the prompt", lambda s: s.text(PROMPT_ROW, 0, 15) == "Select switch 5")
        runs[0].term.keys("Enter")
        runs[0].term.wait("switch 5 highlighted", lambda s: s.attrs(row, col, 4) == [0x1E] * 4)
        runs[0].term.keys("Space")
        runs[0].term.wait("switch 5 thrown here", lambda s: s.text(row, col + 4, 1) == "/")
        runs[1].term.wait("switch 5 thrown on the other console",
                          lambda s: s.text(row, col + 4, 1) == "/")
        runs[1].term.keys("Escape")
        runs[0].term.wait("Stop from the other console", lambda s: field(s, STATE_FIELD) == " Stop ")
    finally:
        for run in runs:
            run.close()
        server.terminate()
        server.wait()


def case_clock_moves(opts):
    """Idle, the clock still moves on each whole second of the library's clock."""
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        for second in (2, 3, 4):
            text = " 00:00:%02d" % second
            run.term.wait("the clock at %s" % text, lambda s, t=text: s.text(0, 57, 9) == t)
    finally:
        run.close()


def case_end_keys(opts):
    """F10, Space, F10 does not end; F10 then F12 does: report, status 0, profile."""
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        run.term.keys("F10")
        run.term.wait("the end hint pending", lambda s: s.attrs(*END_HINT) == [0xAC] * 8)
        run.term.keys("Space", "F10")
        time.sleep(0.5)
        s = run.term.capture()
        check(s.text(0, 0, 7) == " KORVAN", "F10, Space, F10 ended the program")
        check(s.attrs(*END_HINT) == [0xAC] * 8, "the second F10 should request the end again")
        run.term.keys("Space")
        run.term.wait("the end hint normal", lambda s: s.attrs(*END_HINT) == [0x70] * 8)
        # A setting changed by a key is what the profile must keep: slot 1 address 10 -> 11.
        run.term.keys("C-PPage")
        run.term.wait("slot 1 at address 11", lambda s: s.text(3, 0, 4) == "1L11")
        # While it runs: the alternate screen, no cursor; check_report looks for them undone.
        check(run.term.flags("#{alternate_on} #{cursor_flag}") == "1 0",
              "korvan should run on the alternate screen with the cursor hidden")
        run.term.keys("F10", "F12")
        status = run.exit_status()
        check(status == ("exit", 0), "exit status %r, expected 0" % (status,))
        check_report(run, run.term.plain())
        check_profile(run, ["SIM:U", "SIM:U"], ["L11"] + DEFAULT_SLOTS[1:])
    finally:
        run.close()


def case_interrupt(opts):
    """Ctrl+C ends with status 2, the same report and the profile."""
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        # Slot 2 made a function decoder: the profile must keep it.
        run.term.keys("F2")
        run.term.type("F")
        run.term.wait("slot 2 a function decoder", lambda s: s.text(3, 10, 9) == "2F20 ----")
        run.term.keys("C-c")
        status = run.exit_status()
        check(status == ("exit", 2), "exit status %r, expected 2" % (status,))
        check_report(run, run.term.plain())
        check_profile(run, ["SIM:U", "SIM:U"], ["L10", "F20"] + DEFAULT_SLOTS[2:])
    finally:
        run.close()


def case_hangup(opts):
    """Closing the terminal (SIGHUP) still writes the profile."""
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        check(not os.path.exists(os.path.join(run.dir, "KORVAN.PRO")), "profile before the end")
        run.term.keys("F8", "C-NPage")
        run.term.wait("slot 8 at address 79", lambda s: s.text(3, 70, 4) == "8L79")
        run.term.close()
        status = run.exit_status()
        check(status == ("exit", 1), "after SIGHUP the exit status should be 1 (the signal's "
              "number), not %r" % (status,))
        check_profile(run, ["SIM:U", "SIM:U"], DEFAULT_SLOTS[:7] + ["L79"])
    finally:
        run.close()


def case_train_sensors(opts):
    """A locomotive given speed on SIM: the feedback panel changes as the train goes round."""
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)

        def inputs(s):
            return tuple(s.text(r) for r in FEEDBACK_ROWS)

        start = inputs(run.term.capture())
        for _ in range(40):
            run.term.keys("PPage")
        run.term.wait("speed on slot 1", lambda s: field(s, SPEED_FIELD_SLOT1) == "+31")
        seen = {start}

        def changed_twice(s):
            seen.add(inputs(s))
            return len(seen) >= 3

        run.term.wait("sensors changing as the train runs", changed_twice, timeout=30)
    finally:
        run.close()


def case_selectrix_run(opts):
    """A whole run on SIM:T SIM:T: Selectrix labels, a switch of address 1 thrown, a train
    seen on the feedback panel, Stop and Go, the end with its report and profile."""
    run = Run(opts.korvan, ["SIM:T", "SIM:T", "C0", "C1"])
    try:
        s = wait_ready(run)
        check("Trix Selectrix" in s.text(0), "title should name the protocol: %r" % s.text(0))
        # Switches are the bus address and the output 1..8; groups the bus address from 00.
        for n, label in ((1, "00.1"), (8, "00.8"), (9, "01.1"), (256, "31.8")):
            row, col = switch_cells(n)
            check(s.text(row, col, 4) == label, "switch %d labelled %r" % (n, s.text(row, col, 4)))
        check(s.text(24, 0, 2) == "00" and s.text(24, 10, 2) == "01",
              "groups 1 and 2 labelled %r %r" % (s.text(24, 0, 2), s.text(24, 10, 2)))
        # Address 1 carries sensor group 2: its switches are refused, not written over it.
        row, col = switch_cells(9)
        run.term.type("9")
        run.term.keys("Enter", "Space")
        run.term.wait("switch 01.1 refused", lambda s: "108" in field(s, STATE_FIELD))
        check(run.term.capture().text(row, col + 4, 1) == "|", "switch 01.1 was thrown")
        row, col = switch_cells(17)
        run.term.type("17")
        run.term.keys("Enter", "Space")
        run.term.wait("switch 02.1 thrown", lambda s: s.text(row, col + 4, 1) == "/"
                      and s.attr(row, col + 4) == 0x4C)
        # Still thrown once the poll has read the address back.
        time.sleep(0.5)
        check(run.term.capture().text(row, col + 4, 1) == "/", "switch 02.1 fell back")
        run.term.keys("F1")
        for _ in range(40):
            run.term.keys("PPage")
        run.term.wait("speed on slot 1", lambda s: field(s, SPEED_FIELD_SLOT1) == "+31")
        seen = set()

        def changed_twice(s):
            seen.add(s.text(24, 0, 20))
            return len(seen) >= 3

        run.term.wait("the train on the feedback panel", changed_twice, timeout=30)
        run.term.keys("Escape")
        run.term.wait("Stop", lambda s: field(s, STATE_FIELD) == " Stop ")
        time.sleep(0.5)  # the poll of the track power agrees
        check(field(run.term.capture(), STATE_FIELD) == " Stop ", "Stop did not hold")
        run.term.type("G")
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        run.term.keys("F12", "F12")
        status = run.exit_status()
        check(status == ("exit", 0), "exit status %r, expected 0" % (status,))
        check_report(run, run.term.plain())
        tokens = run.profile().split()
        check(tokens[:2] == ["SIM:T", "SIM:T"] and tokens[10:] == ["T0", "T31", "C0", "C1"],
              "KORVAN.PRO: %r" % tokens)
    finally:
        run.close()


def case_lenz_run(opts):
    """A whole run on SIM:L SIM:L (XpressNet through an LI101F the probe finds): switch 5
    thrown and still thrown after the station's feedback, a train seen on the feedback panel,
    Stop and Go, the end with its report and profile."""
    run = Run(opts.korvan, ["SIM:L", "SIM:L"])
    try:
        s = wait_ready(run)
        check("Lenz Digital Plus" in s.text(0), "title should name the protocol: %r" % s.text(0))
        check(field(s, STATE_FIELD) == "  Go  ", "state %r, expected Go" % field(s, STATE_FIELD))
        row, col = switch_cells(5)
        run.term.type("5")
        run.term.keys("Enter", "Space")
        run.term.wait("switch 5 thrown", lambda s: s.text(row, col + 4, 1) == "/"
                      and s.attr(row, col + 4) == 0x4C)
        time.sleep(0.5)  # its pulse is over and the station has it
        check(run.term.capture().text(row, col + 4, 1) == "/", "switch 5 fell back")
        run.term.keys("F1")
        for _ in range(40):
            run.term.keys("PPage")
        run.term.wait("speed on slot 1", lambda s: field(s, SPEED_FIELD_SLOT1) == "+31")
        seen = set()

        def changed_twice(s):
            seen.add(tuple(s.text(r) for r in FEEDBACK_ROWS))
            return len(seen) >= 3

        run.term.wait("the train on the feedback panel", changed_twice, timeout=30)
        run.term.keys("Escape")
        run.term.wait("Stop", lambda s: field(s, STATE_FIELD) == " Stop ")
        time.sleep(1.2)  # the station's status, asked while the line is quiet, agrees
        check(field(run.term.capture(), STATE_FIELD) == " Stop ", "Stop did not hold")
        run.term.type("G")
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        run.term.keys("F12", "F12")
        status = run.exit_status()
        check(status == ("exit", 0), "exit status %r, expected 0" % (status,))
        check_report(run, run.term.plain())
        tokens = run.profile().split()
        check(tokens[:2] == ["SIM:L", "SIM:L"], "KORVAN.PRO: %r" % tokens)
    finally:
        run.close()


def case_station_back(opts):
    """The station's line goes away and comes back: korvan opens it again by itself, sends no
    speed on its own, and the next key reaches the station."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.keys("PPage")
        # The key's own speed: the open's sweep sends a speed of 0 to every loco before it.
        wait_until("the first speed on the line", lambda: key_speeds(st), detail=st.summary)
        opens = len(st.log_lines("XStatus"))
        st.key("hangup 50")
        back = wait_until("the line back", lambda: st.log_lines("line: back on"), detail=st.summary)
        if "another number" in back[0]:
            print("SKIP: another program took the pseudo-terminal's number meanwhile")
            sys.exit(SKIP)
        speeds = len(st.loco_commands(10))
        wait_until("the open again", lambda: len(st.log_lines("XStatus")) > opens, detail=st.summary)
        time.sleep(1.0)  # a speed sent on its own would have reached the line by now
        check(len(st.loco_commands(10)) == speeds, "a speed was sent again on its own:%s" % st.summary())
        check(not run.ended(), "korvan ended when the line went away")
        run.term.keys("PPage")
        wait_until("the next speed on the line", lambda: len(st.loco_commands(10)) > speeds,
                   detail=st.summary)
    finally:
        run.close()
        st.close()


def case_station_restart(opts):
    """The station restarts into its power-on mode: korvan finds out, opens it again, and the
    next key reaches the station as the command it is, never as P50 bytes."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        # The station restarts on a quiet line: what is on its way when it does reaches it as
        # P50 bytes whatever korvan does.
        wait_until("the end of the open",
                   lambda: st.log_lines("XLokSts 80 ") and st.log_lines("XTrntSts 256 "),
                   detail=st.summary)
        # The station is kept in P50 and P50X, every P50X command behind the lead-in.
        check(not st.log_lines("ZzA1"), "P50X-only mode was asked for:%s" % st.summary())
        breaks = len(st.log_lines('ASCII ""'))
        check(breaks >= 1, "the open did not ask for P50X beside P50:%s" % st.summary())
        st.key("reset")
        # The key comes once korvan has begun the open again (its break told it), and its
        # speed must wait for the open; before that it would have gone behind its lead-in.
        wait_until("the open begun again", lambda: len(st.log_lines('ASCII ""')) > breaks,
                   detail=st.summary)
        run.term.keys("PPage")
        wait_until("the speed on the line", lambda: key_speeds(st), detail=st.summary)
        after = st.log_lines("keys: station restarted")[0]
        log = st.log_lines("")
        misread = [line for line in log[log.index(after):]
                   if "| P50" in line and "s88 read" not in line]
        check(not misread, "bytes reached the restarted station as P50 commands:\n" + "\n".join(misread))
    finally:
        run.close()
        st.close()


def selectrix_writes(st, address):
    """The bytes the PC wrote to one Selectrix bus address, in order (commands are two bytes:
    the address, with bit 7 for a write, then the data)."""
    # A log line holds the bytes of one read from the line, which may end inside a command:
    # the lines are joined before the commands are taken apart.
    data = bytearray()
    for line in st.log_lines(" PC "):
        m = station.LOG_LINE.match(line)
        if m:
            data += bytes.fromhex(m.group(1))
    return [data[k + 1] for k in range(0, len(data) - 1, 2) if data[k] == 0x80 | address]


def case_taken_into_slot(opts):
    """Selectrix, whose bus sends no reports: a train a handheld drives at speed 80 with its
    light and horn on, and switches 27 and 100 thrown, all before korvan starts. The switches
    show thrown (not as set here); the train put into slot 1 with Ctrl+PgUp shows the bus's
    speed and light; PgUp writes nothing while the speed stays within the bus's step, and the
    first write is one bus step up from it, forward, light and horn kept."""
    if not opts.station or not os.path.exists(opts.station):
        print("SKIP: the station program was not built")
        sys.exit(SKIP)
    st = station.Station(opts.station, "T")
    for line in ("l 11 80", "f 11 3", "t 27 t", "t 100 t"):
        st.key(line)
    wait_until("the handheld's word taken", lambda: st.log_lines("keys: turnout 100 thrown"),
               detail=st.summary)
    run = Run(opts.korvan, [st.device + ":T", st.device + ":T", "T0", "T31", "C0", "C1"])
    try:
        wait_ready(run)
        for n in (27, 100):
            row, col = switch_cells(n)
            run.term.wait("switch %d thrown as the bus has it" % n,
                          lambda s, row=row, col=col: s.text(row, col + 4, 1) == "/"
                          and s.attr(row, col + 4) == 0x1C)
        run.term.keys("F1", "C-PPage")
        run.term.wait("slot 1 on address 11, at the bus's speed with its light",
                      lambda s: s.text(3, 2, 2) == "11" and field(s, SPEED_FIELD_SLOT1) == "+64"
                      and s.text(3, 8, 1) == "f")
        check(not selectrix_writes(st, 11), "korvan wrote loco 11 before a key")
        # The bus has step 20 (80 of 127), shown as speed 82 (64 %); 83 (65 %) is still step
        # 20, 84 (66 %) is step 21. Two PgUps, each waited for on the screen: only the second
        # changes the bus byte, so the first write on the line must be step 21.
        for percent in ("+65", "+66"):
            run.term.keys("PPage")
            run.term.wait("the key's speed shown as " + percent,
                          lambda s, percent=percent: field(s, SPEED_FIELD_SLOT1) == percent)
        wait_until("the first step on the line", lambda: selectrix_writes(st, 11), detail=st.summary)
        byte = selectrix_writes(st, 11)[0]
        # One bus step up: 21, forward (bit 5 clear), light 0x40 and horn 0x80.
        check((byte & 0x1F) == 21 and not (byte & 0x20) and (byte & 0xC0) == 0xC0,
              "the first write after PgUp was %02X" % byte)
    finally:
        run.close()
        st.close()


def case_sweep_interrupted(opts):
    """Ctrl+C during a 256-switch sweep the station takes 25 ms a command for: every output the
    station switched on is switched off, and what could not go out is counted as purged."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.type("1")
        run.term.keys("Enter")
        run.term.keys("C-End")
        wait_until("the sweep under way", lambda: len(st.turnout_ons()) >= 5, detail=st.summary)
        run.term.keys("C-c")
        status = run.exit_status()
        check(status == ("exit", 2), "exit status %r, expected 2" % (status,))
        text = run.term.plain()
        purged = [line for line in text.split("\n") if "Commands purged:" in line]
        check(purged and int(purged[0].split(":")[1].split()[0]) > 0,
              "the sweep could not have finished: purged should count the rest:\n" + text)

        def left_on():
            on = {}
            for number, _, switch_on in st.taken_turnout_commands():
                on[number] = switch_on
            return sorted(n for n, v in on.items() if v)
        wait_until("every output off", lambda: not left_on(), detail=lambda: " left on: %r%s"
                   % (left_on(), st.summary()))
    finally:
        run.close()
        st.close()


def case_sweep_keys(opts):
    """A 256-switch sweep on a station that takes 25 ms a command: its message stays with how
    many are left, a locomotive key meanwhile reaches the line long before the sweep ends, and
    Esc stops at once: the rest is dropped, the message goes, no output stays on."""
    st = opts.station_or_skip()
    run = Run(opts.korvan, [st.device + ":U", st.device + ":U"])
    try:
        wait_ready(run)
        run.term.type("1")
        run.term.keys("Enter")
        run.term.keys("C-End")
        message = "Switches 1 to 256 being set straight . . . wait . . "
        run.term.wait("the sweep's message with what is left",
                      lambda s: s.text(PROMPT_ROW, 0, len(message)) == message
                      and s.text(PROMPT_ROW, len(message), 28).strip().endswith("left"))
        run.term.keys("F1", "PPage", "PPage")
        wait_until("the speed on the line", lambda: [c for c in st.loco_commands(10) if c[1] == 3],
                   detail=st.summary)
        taken = len(st.turnout_ons())
        check(taken < 200, "the speed waited behind the sweep: %d turnouts went first" % taken)
        run.term.wait("the message still up", lambda s: s.text(PROMPT_ROW, 0, 8) == "Switches")
        run.term.keys("Escape")
        run.term.wait("Stop", lambda s: field(s, STATE_FIELD) == " Stop ")
        run.term.wait("the message gone", lambda s: s.text(PROMPT_ROW, 0, 80).strip() == "",
                      timeout=5)
        check(len(st.turnout_ons()) < 256, "the sweep went on after Stop")

        def left_on():
            on = {}
            for number, _, switch_on in st.taken_turnout_commands():
                on[number] = switch_on
            return sorted(n for n, v in on.items() if v)
        run.term.type("G")
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")
        wait_until("every output off after Go", lambda: not left_on(),
                   detail=lambda: " left on: %r%s" % (left_on(), st.summary()))
    finally:
        run.close()
        st.close()


def marklin_session(opts, letter, name):
    """A whole run on the 6050 interface bytes: Stop until Go is sent (the interface cannot
    tell), a train driven forwards and backwards with its sensors on the panel, the end."""
    run = Run(opts.korvan, ["SIM:" + letter, "SIM:" + letter])
    try:
        wait_ready(run)
        check(name in run.term.capture().text(0), "the title should name %s" % name)
        run.term.wait("Stop before any Go", lambda s: field(s, STATE_FIELD) == " Stop ")
        run.term.type("G")
        run.term.wait("Go", lambda s: field(s, STATE_FIELD) == "  Go  ")

        def inputs(s):
            return tuple(s.text(r) for r in FEEDBACK_ROWS)

        seen = {inputs(run.term.capture())}
        for _ in range(40):
            run.term.keys("PPage")
        run.term.wait("speed on slot 1", lambda s: field(s, SPEED_FIELD_SLOT1) == "+31")

        def changed_twice(s):
            seen.add(inputs(s))
            return len(seen) >= 3

        run.term.wait("sensors changing as the train runs", changed_twice, timeout=30)
        for _ in range(79):  # 40 down to 1, then -1 (0 is passed over), then down to -40
            run.term.keys("NPage")
        run.term.wait("backwards on slot 1", lambda s: field(s, SPEED_FIELD_SLOT1) == "-31")
        seen = {inputs(run.term.capture())}
        run.term.wait("sensors changing as the train runs back", changed_twice, timeout=30)
        run.term.keys("F10", "F12")
        status = run.exit_status()
        check(status == ("exit", 0), "exit status %r, expected 0" % (status,))
        check_report(run, run.term.plain())
    finally:
        run.close()


def case_marklin_session(opts):
    """The Märklin 6050 at 2400 baud on SIM."""
    marklin_session(opts, "M", "M\u00e4rklin")


def case_marklin6023_session(opts):
    """The Märklin 6023 (the same bytes at 19200 baud) on SIM."""
    marklin_session(opts, "I", "M\u00e4rklin_6023")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


class Options:
    def __init__(self, args):
        self.korvan = args.korvan
        self.station = args.station

    def station_or_skip(self):
        if not self.station or not os.path.exists(self.station):
            print("SKIP: the station program was not built")
            sys.exit(SKIP)
        return station.Station(self.station)


def write_golden(opts):
    run = Run(opts.korvan, ["SIM:U", "SIM:U"])
    try:
        wait_ready(run)
        time.sleep(1.5)
        screen = run.term.capture()
        Golden.write(GOLDEN, screen, [(0, "57-65")],
                     ["First screen of `korvan SIM:U SIM:U` with the default settings, 80x34.",
                      "key: letter = PC attribute (background * 16 + foreground, bit 7 blink).",
                      "ignore: cells whose characters vary (the clock); attributes still count."])
        print(screen.dump())
    finally:
        run.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--korvan", required=True)
    p.add_argument("--station")
    p.add_argument("--write-golden", action="store_true")
    p.add_argument("case", nargs="?", choices=sorted(CASES))
    args = p.parse_args()
    opts = Options(args)
    if not os.path.exists(args.korvan):
        print("SKIP: %s was not built" % args.korvan)
        return SKIP
    if args.write_golden:
        write_golden(opts)
        return 0
    try:
        CASES[args.case](opts)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e))
        return 1
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
