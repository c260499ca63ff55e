"""What the line trace (korvan --trace FILE) costs: idle CPU of SIM:U SIM:U and key-to-wire
on the Intellibox station, each with the trace on beside off, runs taken in turn so that the
machine's moments fall on both alike. Limit: at most 10 % more with the trace on: for idle
CPU, what the trace's writer thread takes against a tenth of the share without the trace (the
whole process's share is shown beside, but moves by more than that between runs); idle
wake-ups of all threads; for the key-to-wire median, 10 % or 0.05 ms, whichever is more (a
median of 0.3 ms moves by that from one run to the next).

Called by harness.py with itself as h (its Program, Relay, report and the rest).
"""

import os
import statistics
import sys
import tempfile
import time

if __name__ == "__main__":
    # Run on its own: the harness's folders, as harness.py sets them.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "tests", "e2e"))

import line_commands  # noqa: E402


def _traced(args, d, on):
    return (["--trace", os.path.join(d, "bench.trace")] if on else []) + args


def _writer_seconds(p):
    """CPU seconds so far of the trace's writer thread (named korvan-trace)."""
    return sum(v for k, v in p.thread_cpu_seconds().items() if k.startswith("korvan-trace/"))


def _idle_cpu(h, korvan, seconds, on):
    """CPU share of one core, wake-ups a second and peak memory of an idle SIM:U SIM:U run,
    and the share of the trace's own writer thread."""
    with tempfile.TemporaryDirectory() as d:
        p = h.Program(korvan, _traced(["SIM:U", "SIM:U"], d, on), d)
        try:
            if p.wait(p.watch(h.first_screen_ready)) is None:
                return None
            time.sleep(2)  # past the start-up and the first writes of the trace
            cpu0, wake0, w0, t0 = p.cpu_seconds(), p.wakeups(), _writer_seconds(p), h.now()
            time.sleep(seconds)
            cpu1, wake1, w1, t1 = p.cpu_seconds(), p.wakeups(), _writer_seconds(p), h.now()
            wall = (t1 - t0) / 1000
            return (100 * (cpu1 - cpu0) / wall, (wake1[1] - wake0[1]) / wall,
                    p.peak_kib() / 1024, 100 * (w1 - w0) / wall)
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
    seconds = 3 if quick else 6
    pairs = 2 if quick else 4
    idle = {False: [], True: []}
    for on in (False, True) * pairs:
        r = _idle_cpu(h, korvan, seconds, on)
        if r is None:
            print("trace cost: the first screen never came", flush=True)
            h.results.append(False)
            return
        idle[on].append(r)
    cpu_off = statistics.median(r[0] for r in idle[False])
    cpu_on = statistics.median(r[0] for r in idle[True])
    print("  (the line trace: the same run with --trace FILE beside without, in turn; medians of"
          " %d runs each)" % pairs, flush=True)
    # The whole process's share moves by more than the trace costs from one run to the next on
    # a shared machine: it is shown, with each pair's ratio, and the limit is on what the trace
    # adds by itself, its writer thread (the line's threads only copy events: line_trace_hooks).
    h.report("idle CPU, SIM, trace off", cpu_off, "% of one core")
    h.report("idle CPU, SIM, trace on", cpu_on, "% of one core")
    ratios = [on[0] / off[0] for off, on in zip(idle[False], idle[True]) if off[0] > 0]
    if ratios:
        h.report("  idle CPU on/off of each pair in turn, median", statistics.median(ratios), "x",
                 fmt="%.2f")
        h.report("  idle CPU on/off of each pair in turn, spread", max(ratios) - min(ratios), "x",
                 fmt="%.2f")
    h.report("idle CPU the trace adds: its writer thread", statistics.median(
        r[3] for r in idle[True]), "% of one core", cpu_off * 0.10, fmt="%.3f")
    h.report("  idle wake-ups of all threads, trace off",
             statistics.median(r[1] for r in idle[False]), "/s", fmt="%.1f")
    h.report("  idle wake-ups of all threads, trace on",
             statistics.median(r[1] for r in idle[True]), "/s",
             statistics.median(r[1] for r in idle[False]) * 1.10, fmt="%.1f")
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


if __name__ == "__main__":
    # On its own: python3 bench/trace_cost.py --build BUILD_DIR [--quick], the trace's
    # figures alone, as make bench prints them at its end.
    import argparse

    import harness

    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    sys.setswitchinterval(0.0001)
    korvan = os.path.abspath(os.path.join(args.build, "korvan"))
    measure(harness, korvan, harness.station_program.find(args.build), args.quick)
    sys.exit(0 if all(harness.results) else 1)
