"""What the line trace (korvan --trace FILE) costs: idle CPU of SIM:U SIM:U and key-to-wire
on the Intellibox station, each with the trace on beside off, runs taken in turn so that the
machine's moments fall on both alike. Limit: at most 10 % more with the trace on (for the
key-to-wire median, 10 % or 0.05 ms, whichever is more: a median of 0.3 ms moves by that
from one run to the next).

Called by harness.py with itself as h (its Program, Relay, report and the rest).
"""

import os
import statistics
import tempfile
import time

import line_commands


def _traced(args, d, on):
    return (["--trace", os.path.join(d, "bench.trace")] if on else []) + args


def _idle_cpu(h, korvan, seconds, on):
    """CPU share of one core and wake-ups a second of an idle SIM:U SIM:U run."""
    with tempfile.TemporaryDirectory() as d:
        p = h.Program(korvan, _traced(["SIM:U", "SIM:U"], d, on), d)
        try:
            if p.wait(p.watch(h.first_screen_ready)) is None:
                return None
            time.sleep(2)  # past the start-up and the first writes of the trace
            cpu0, wake0, t0 = p.cpu_seconds(), p.wakeups(), h.now()
            time.sleep(seconds)
            cpu1, wake1, t1 = p.cpu_seconds(), p.wakeups(), h.now()
            wall = (t1 - t0) / 1000
            return 100 * (cpu1 - cpu0) / wall, (wake1[1] - wake0[1]) / wall, p.peak_kib() / 1024
        finally:
            p.end()


def _key_to_wire(h, korvan, station_path, keys, on):
    """Key-to-wire in ms of PgUp/PgDn and Space on the Intellibox station program."""
    protocol = next(p for p in line_commands.PROTOCOLS if p.letter == "U")
    station = h.station_program.Station(station_path, "U")
    relay = h.Relay(station.device_path, protocol.splitter())
    latencies = []
    with tempfile.TemporaryDirectory() as d:
        device = "PTS" + relay.korvan_device.rsplit("/", 1)[1]
        p = h.Program(korvan, _traced([device + ":U", device + ":U"], d, on), d)
        try:
            if p.wait(p.watch(h.any_device_first_screen), timeout=15) is None:
                return None
            h.settle_line(relay, protocol)
            p.emulate = False
            p.press(b"\x1bOP")  # F1: slot 1, locomotive 10
            time.sleep(0.3)
            forward = None
            for i in range(keys):
                forward = True if forward is None else not forward
                t0 = p.press(b"\x1b[5~" if forward else b"\x1b[6~")
                t1 = relay.wait_command(t0, lambda c: protocol.loco(c, 10))
                if t1 is not None:
                    latencies.append(t1 - t0)
                time.sleep(protocol.loco_pause + (i % 5) * 0.013)
            p.emulate = True
        finally:
            p.end()
            relay.close()
            station.close()
    return sorted(latencies) if latencies else None


def measure(h, korvan, station_path, quick):
    seconds = 3 if quick else 8
    idle = {False: [], True: []}
    for on in (False, True, False, True):
        r = _idle_cpu(h, korvan, seconds, on)
        if r is None:
            print("trace cost: the first screen never came", flush=True)
            h.results.append(False)
            return
        idle[on].append(r)
    cpu_off = statistics.mean(r[0] for r in idle[False])
    cpu_on = statistics.mean(r[0] for r in idle[True])
    print("  (the line trace: the same run with --trace FILE beside without, in turn)",
          flush=True)
    h.report("idle CPU, SIM, trace off", cpu_off, "% of one core")
    h.report("idle CPU, SIM, trace on", cpu_on, "% of one core", cpu_off * 1.10)
    h.report("  idle wake-ups of all threads, trace off",
             statistics.mean(r[1] for r in idle[False]), "/s", fmt="%.1f")
    h.report("  idle wake-ups of all threads, trace on",
             statistics.mean(r[1] for r in idle[True]), "/s", fmt="%.1f")
    h.report("peak resident memory, SIM, trace on", max(r[2] for r in idle[True]), "MiB", 8)
    if station_path is None:
        return
    keys = 20 if quick else 160
    k = {False: [], True: []}
    for on in (False, True) * 4:
        r = _key_to_wire(h, korvan, station_path, keys // 4, on)
        if r is None:
            print("trace cost: no key reached the line", flush=True)
            h.results.append(False)
            return
        k[on] += r
    for on in (False, True):
        k[on].sort()
    median_off, median_on = statistics.median(k[False]), statistics.median(k[True])
    p99_off, p99_on = h.percentile(k[False], 0.99), h.percentile(k[True], 0.99)
    h.report("key-to-wire U median, trace off (%d keys)" % len(k[False]), median_off, "ms")
    h.report("key-to-wire U median, trace on (%d keys)" % len(k[True]), median_on, "ms",
             max(median_off * 1.10, median_off + 0.05))
    h.report("key-to-wire U p99, trace off", p99_off, "ms")
    h.report("key-to-wire U p99, trace on", p99_on, "ms")
