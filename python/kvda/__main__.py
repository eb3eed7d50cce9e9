"""python3 -m kvda plot FILE [-o OUT.png]: draws a recording written by kvda record."""

import argparse
import os
import sys

from .load import load
from .plot import plot


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kvda",
                                     description="Tools of the kvda Python package.")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("plot", help="draw a recording (HDF5 or CSV) into an image")
    p.add_argument("file", help="the recording: FILE.h5, or the CSV recording's -o name")
    p.add_argument("-o", "--output", help="the image to write (default: FILE's name + .png)")
    p.add_argument("--slots", help="slot numbers to draw, e.g. 0,2 (default all)")
    p.add_argument("--width", type=float, default=12.0, help="width in inches (default 12)")
    args = parser.parse_args(argv)
    output = args.output or os.path.splitext(args.file)[0] + ".png"
    slots = [int(s) for s in args.slots.split(",")] if args.slots else None
    try:
        recording = load(args.file)
    except (OSError, ValueError, KeyError) as e:
        print("python3 -m kvda plot: cannot read %s: %s" % (args.file, e), file=sys.stderr)
        return 1
    plot(recording, output, slots=slots, width=args.width)
    print("wrote %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
