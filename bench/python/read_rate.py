#!/usr/bin/python3
"""Python against `kvda record` at the rack's highest rate: eight model-17 slots at clock
divisor 48 (1,000,000 frames/s, 8,000,000 samples/s). Each reader runs in a process of its own
against the same simulated rack; the figures are that process's CPU time (user + system, its
library receiver thread included) over the run, and whether anything was lost. Then the cost per
block of stream.read_into against numpy.copyto of the same bytes.

    /usr/bin/python3 bench/python/read_rate.py --build build/dev [--seconds 30] [--tool KVDA]

`kvda record` writes CSV and HDF5 into tmpfs, and nothing at all with --format null where the
tool has it. A benchmark, not a test: it prints figures and judges nothing but loss.
"""

import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

SLOTS = [arg for s in range(8) for arg in ("--slot", "%d=17" % s)]


def free_loopback():
    for _ in range(50):
        address = "127.%d.%d.%d" % (random.randint(100, 199), random.randint(1, 254),
                                    random.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((address, 3666))
                return address
            except OSError:
                pass
    raise RuntimeError("no free loopback address")


def start_rack(build):
    address = free_loopback()
    sim = subprocess.Popen([os.path.join(build, "sim", "kvda-racksim"), "-a", address, *SLOTS],
                           stdout=subprocess.PIPE, text=True)
    if "listening" not in sim.stdout.readline():
        raise RuntimeError("kvda-racksim did not start")
    return sim, address


def child_cpu(argv, env=None):
    """Runs argv, returns (cpu seconds, wall seconds, stdout) from the kernel's accounting."""
    before = os.times()
    start = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    wall = time.monotonic() - start
    after = os.times()
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s%s" % (argv[0], done.stdout, done.stderr))
    cpu = (after.children_user - before.children_user) + \
        (after.children_system - before.children_system)
    return cpu, wall, done.stdout


# The readers ---------------------------------------------------------------------------------

def read_stream(address, seconds, values):
    import kvda
    frames = lost = overrun = blocks = 0
    with kvda.Rack(address) as rack:
        rack.divisor = 48
        numbers = [s.number for s in rack.slots]
        with rack.stream(block_frames=4096, frames=int(seconds * rack.frame_rate)) as stream:
            for block in stream:
                blocks += 1
                frames += block.frames
                if values:
                    for n in numbers:
                        block.slot(n)
                else:
                    for n in numbers:
                        block.codes(n)
                lost += block.gaps.lost
                overrun += block.gaps.overrun
    print(json.dumps({"frames": frames, "lost": lost, "overrun": overrun, "blocks": blocks}))


def read_into_cost(address, seconds):
    import numpy as np

    import kvda
    into, hand_over, copy = [], [], []
    with kvda.Rack(address) as rack:
        rack.divisor = 48
        with rack.stream(block_frames=4096, frames=int(seconds * rack.frame_rate)) as stream:
            slot = stream.slots[0]
            out = np.empty((stream.block_rows(slot.number), slot.channels), dtype=np.float32)
            source = np.empty_like(out)
            lost = 0
            while True:
                t = time.thread_time()
                try:
                    block = stream.read_into(out, slot=slot.number)
                except StopIteration:
                    break
                into.append(time.thread_time() - t)
                lost += block.gaps.total
                rows = len(block.slot(slot.number))
                if not block.complete:  # the stream's short end: not a whole block
                    into.pop()
                    break
                whole_rows = rows
                codes = block.codes(slot.number)
                t = time.perf_counter()
                slot.calibrate(codes, out[:rows])
                hand_over.append(time.perf_counter() - t)
                t = time.perf_counter()
                np.copyto(out[:rows], source[:rows])
                copy.append(time.perf_counter() - t)
    median = lambda x: sorted(x)[len(x) // 2] * 1e6  # noqa: E731
    print(json.dumps({"blocks": len(into), "rows": whole_rows, "channels": slot.channels,
                      "bytes": whole_rows * slot.channels * 4, "lost": lost,
                      "read_into_us": median(into), "calibrate_us": median(hand_over),
                      "copyto_us": median(copy)}))


# The comparison ------------------------------------------------------------------------------

def record_format(build, tool=None):
    tool = tool or os.path.join(build, "tools", "kvda", "kvda")
    help_text = subprocess.run([tool, "record", "--help"], capture_output=True, text=True).stdout
    return tool, "null" in help_text


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/dev", help="the CMake build directory")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--tool", help="the kvda program to compare with (default: the build's)")
    p.add_argument("--child", nargs=3, metavar=("MODE", "ADDRESS", "SECONDS"),
                   help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        mode, address, seconds = args.child[0], args.child[1], float(args.child[2])
        if mode == "into":
            read_into_cost(address, seconds)
        else:
            read_stream(address, seconds, mode == "values")
        return 0

    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    tool, has_null = record_format(build, args.tool)
    sim, address = start_rack(build)
    try:
        me = [sys.executable, os.path.abspath(__file__), "--child"]
        results = {}
        for mode in ("values", "codes"):
            cpu, wall, out = child_cpu(me + [mode, address, str(args.seconds)], env)
            results[mode] = (cpu, wall, json.loads(out))
        sinks = [("CSV into tmpfs (/dev/shm)", ["-o", "bench.csv"]),
                 ("HDF5 into tmpfs (/dev/shm)", ["-o", "bench.h5"])]
        if has_null:
            sinks.insert(0, ("null sink", ["--format", "null"]))
        cli = []
        for what, sink in sinks:
            with tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
                if sink[0] == "-o":
                    sink = ["-o", os.path.join(shm, sink[1])]
                cli.append((what,) + child_cpu([tool, "record", address, "--seconds",
                                                str(args.seconds), "--divisor", "48", "--quiet",
                                                *sink]))
        into = json.loads(child_cpu(me + ["into", address, "5"], env)[2])
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(10)

    print("eight model-17 slots at divisor 48: 1e6 frames/s, 8e6 samples/s, %g s each" %
          args.seconds)
    for mode, label in (("values", "Python stream, float32 values of every slot"),
                        ("codes", "Python stream, uint32 codes only")):
        cpu, wall, r = results[mode]
        print("  %-46s CPU %6.2f s in %5.1f s (%3.0f %%), %d frames, lost %d, overrun %d" % (
            label, cpu, wall, 100 * cpu / wall, r["frames"], r["lost"], r["overrun"]))
    lost = False
    for what, cpu, wall, out in cli:
        lost = lost or "no data lost" not in out
        print("  %-46s CPU %6.2f s in %5.1f s (%3.0f %%), %s" % (
            "kvda record, " + what, cpu, wall, 100 * cpu / wall,
            "no data lost" if "no data lost" in out else "DATA LOST"))
    for what, cpu, _, _ in cli:
        print("  Python (values) / kvda record (%s) CPU: %.2f" % (what, results["values"][0] / cpu))
    print("read_into per block (%d rows x %d channels, %d bytes, median of %d blocks):" % (
        into["rows"], into["channels"], into["bytes"], into["blocks"]))
    print("  read_into (wait excluded: thread CPU) %7.1f us" % into["read_into_us"])
    print("  of which values into out (calibrate)   %7.1f us" % into["calibrate_us"])
    print("  numpy.copyto of the same bytes         %7.1f us" % into["copyto_us"])
    failed = any(r[2]["lost"] or r[2]["overrun"] for r in results.values()) or lost
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
