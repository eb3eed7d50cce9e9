#!/usr/bin/python3
"""acquire.py: the smallest complete kvda program in Python, the counterpart of acquire.c.

It connects to a rack, prints what the rack holds, gives every module the same channel count
and range, records for about a second and prints the mean input value of the first channels of
each slot; with -o it also draws the recording.

    PYTHONPATH=build/python /usr/bin/python3 examples/acquire.py <rack address>
        [channels] [range] [seconds] [clock divisor] [-o run.png]
"""

import argparse
import sys

import numpy as np

import kvda

SHOWN_CHANNELS = 4


def channel_count(wanted, max_channels):
    """The largest power of two that is at most both the wish and the module's channels."""
    n = 1
    while n * 2 <= wanted and n * 2 <= max_channels:
        n *= 2
    return n


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("address")
    p.add_argument("channels", nargs="?", type=int, default=4)
    p.add_argument("range", nargs="?", type=int, default=0)
    p.add_argument("seconds", nargs="?", type=float, default=1.0)
    p.add_argument("divisor", nargs="?", type=int, default=0, help="0: the fastest")
    p.add_argument("-o", "--plot", help="draw the recording into this image")
    args = p.parse_args()
    try:
        with kvda.Rack(args.address) as rack:
            print(rack.info()["inventory"])
            if args.divisor:
                rack.divisor = args.divisor
            for slot in rack.slots:
                # A model with fewer ranges keeps its widest, range 0.
                slot.configure(channels=channel_count(args.channels, slot.max_channels),
                               range=args.range if args.range < len(slot.ranges) else 0)
            clock = rack.info()["clock"]
            print("clock: %.0f Hz / %d (divisors %d to %d)" % (
                clock["base_hz"], clock["divisor"], clock["min_divisor"], clock["max_divisor"]))
            recording = rack.read(seconds=args.seconds)
    except kvda.Error as e:
        print("acquire: %s" % e, file=sys.stderr)
        return 1
    for s in recording.slots:
        values = recording.slot(s.number)
        means = " ".join("%.4f" % m for m in np.nanmean(values[:, :SHOWN_CHANNELS], axis=0))
        print("slot %d: %s, %d channels at %.1f Hz, %d rows, means [%s]: %s" % (
            s.number, s.model, s.channels, s.rate, len(values), s.units[0], means))
    if recording.data_lost:
        print("data lost: %s" % (recording.gaps,))
    if args.plot:
        kvda.plot(recording, args.plot)
        print("drew %s" % args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
