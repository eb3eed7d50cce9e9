"""The rack: connection, description, slot settings, clock, reads, streams and bridge balance."""

import datetime
import math
from typing import NamedTuple

import numpy as np

from . import _kvda
from .data import Block, Recording, RecordedSlot, TimeBase, _markers, _time_points
from .errors import Error, OverrunError

#: The ring the library fills: 16 Mi samples (64 MiB), about 6 s of the default rack at the
#: fastest clock. A power of two from 1 Mi (1048576) on.
DEFAULT_RING = 1 << 24
#: Frames per block of a read or a stream unless asked otherwise (a multiple of 64).
DEFAULT_BLOCK_FRAMES = 4096


def _tidy(value):
    """A float32 as the shortest decimal that reads back as the same float32 (-10.24)."""
    return float(str(np.float32(value)))


class Range(NamedTuple):
    """An input range of a module: index (what configure takes), limits and unit."""

    index: int
    lo: float
    hi: float
    exponent: int
    unit: str


class BalanceResult(NamedTuple):
    """One bridge channel after the balance: its potentiometer setting and the new
    calibration offset of its selected range."""

    slot: int
    channel: int
    range: int
    potentiometer: int
    offset: float


class Slot:
    """An occupied slot of the rack. Its properties are read from the library each time, so
    they show the settings in force."""

    def __init__(self, rack, number):
        self._rack = rack
        self.number = number  #: slot number, 0 to 7

    def _d(self):
        return self._rack._describe()["slots"][self.number]

    @property
    def model(self):
        """The model name, e.g. "kvda10a"."""
        return self._d()["model"]

    @property
    def type(self):
        """The model's type code (10, 17, 85 ...)."""
        return self._d()["type"]

    @property
    def variant(self):
        """The model variant: 0 none, 1 'a', 2 'b' ..."""
        return self._d()["variant"]

    @property
    def serial(self):
        """The module's serial number."""
        return self._d()["serial"]

    @property
    def adc_bits(self):
        """Converter bits."""
        return self._d()["adc_bits"]

    @property
    def channels(self):
        """Active channels."""
        return self._d()["channels"]

    @property
    def max_channels(self):
        """Channels the module has."""
        return self._d()["max_channels"]

    @property
    def min_divisor(self):
        """The smallest clock divisor the module runs at."""
        return self._d()["min_divisor"]

    @property
    def decimated(self):
        """True while the module runs at its own minimum divisor, slower than the clock."""
        return self._d()["decimated"]

    @property
    def rate(self):
        """Samples per second of each active channel, as the library states it."""
        return self._d()["sample_rate"]

    @property
    def ranges(self):
        """The module's input ranges (Range: index, lo, hi, exponent, unit)."""
        return [Range(i, _tidy(lo), _tidy(hi), e, unit)
                for i, (lo, hi, e, unit) in enumerate(self._d()["ranges"])]

    @property
    def calibration_usable(self):
        """False when a calibration pair of the module is 0, NaN or infinite (its EEPROM image
        could not be read, or holds such numbers): values from it would be wrong, so
        recordings give only its converter codes."""
        return self._d()["unusable_pairs"] == 0

    @property
    def channel_ranges(self):
        """The selected range index of each active channel."""
        return list(self._d()["channel_ranges"])

    def configure(self, channels=None, range=None):
        """Sets the active channel count and/or the input range, through kvda_update.

        channels: 1, 2, 4 ... up to max_channels. range: a range index for
        every active channel, or a list with one index per active channel.
        Raises ValueError for impossible values and kvda.Error when the
        library refuses (with its message); a refused setting leaves the slot
        as it was.
        """
        count = self.channels if channels is None else int(channels)
        ranges = None
        if range is not None:
            ranges = [int(range)] * count if np.ndim(range) == 0 else [int(r) for r in range]
        self._rack._session.configure(self.number, None if channels is None else count, ranges)

    def __repr__(self):
        d = self._d()
        return "<Slot %d: %s %s, %d/%d channels at %g Hz>" % (
            self.number, d["model"], d["serial"], d["channels"], d["max_channels"],
            d["sample_rate"])


class Stream:
    """Continuous acquisition in blocks; made by ``Rack.stream``.

    Use it as a context manager (acquisition starts on entry and stops on
    exit) and iterate over it for ``Block``s, or call ``read_into``. After
    ``stop()`` the blocks still in the ring come out and then iteration
    ends. A reader that falls a whole ring behind gets a block with an
    "overrun" gap (NaN rows, ``data_lost``), or, with
    ``raise_on_overrun=True``, an ``OverrunError`` that carries that block.
    Ctrl-C while waiting stops acquisition and raises KeyboardInterrupt.
    """

    def __init__(self, rack, block_frames, frames, raise_on_overrun):
        block_frames = int(block_frames)
        if block_frames < 64 or block_frames % 64 != 0:
            raise ValueError("block_frames must be a positive multiple of 64")
        self._rack = rack
        self.block_frames = block_frames  #: frames per block (the last one may be shorter)
        self.raise_on_overrun = bool(raise_on_overrun)
        self._core = rack._session.stream(block_frames, 0 if frames is None else int(frames))
        layout = self._core.layout()
        self._slots = [RecordedSlot(s) for s in layout["slots"]]
        self.frame_rate = layout["frame_rate"]  #: frames per second of the rack's frame clock
        self.divisor = layout["divisor"]  #: the clock divisor in force
        self._started = False
        self._closed = False

    @property
    def slots(self):
        """The streamed slots (RecordedSlot), in slot order."""
        return list(self._slots)

    def block_rows(self, n):
        """The most rows of slot n that one block can hold: the size for read_into's out."""
        for s in self._slots:
            if s.number == n:
                return -(-self.block_frames // s.frames_per_row) + 1
        raise KeyError("slot %r is not streamed" % (n,))

    def start(self):
        """Starts acquisition (entering the context manager does it)."""
        if self._closed:
            raise Error("the stream is closed")
        if not self._started:
            self._core.start()
            self._started = True
            self._rack._stream = self

    def stop(self):
        """Stops acquisition; the blocks still in the ring can still be read."""
        if self._started and self._core.running:
            self._core.stop()

    def close(self):
        """Stops acquisition and drops what was not read."""
        if not self._closed:
            self._closed = True
            self._core.close()
            if self._rack._stream is self:
                self._rack._stream = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __iter__(self):
        return self

    def _next_raw(self):
        if self._closed:
            raise StopIteration
        self.start()
        d = self._core.next()
        if d is None:
            raise StopIteration
        return d

    def _checked(self, block):
        if self.raise_on_overrun and block.gaps.overrun:
            raise OverrunError(
                "the reader fell a whole ring behind the rack: %d frames from frame %d were "
                "overwritten before they were read" % (block.gaps.overrun, block.first_frame),
                block)
        return block

    def __next__(self):
        """The next Block, waiting for it (the GIL is released meanwhile)."""
        return self._checked(Block(self._slots, self.frame_rate, self._next_raw(),
                                   self.block_frames))

    def read_into(self, out, slot):
        """Reads the next block and writes its rows of slot ``slot`` into ``out``.

        out: a C-contiguous array of shape (at least block_rows(slot), active
        channels), float32 for calibrated values or uint32 for codes. Returns
        the Block, whose ``slot(slot)`` (or ``codes(slot)``) is then a view of
        ``out[:rows]``; raises StopIteration at the end of the stream.
        """
        i = next((k for k, s in enumerate(self._slots) if s.number == slot), None)
        if i is None:
            raise KeyError("slot %r is not streamed" % (slot,))
        if out.ndim != 2 or out.shape[1] != self._slots[i].channels or \
                out.shape[0] < self.block_rows(slot) or not out.flags.c_contiguous:
            raise ValueError("out must be a C-contiguous array of shape (%d, %d) or more rows" %
                             (self.block_rows(slot), self._slots[i].channels))
        if out.dtype not in (np.float32, np.uint32):
            raise TypeError("out must be float32 (values) or uint32 (codes)")
        block = Block(self._slots, self.frame_rate, self._next_raw(), self.block_frames)
        codes = block._codes[i]
        view = out[:len(codes)]
        if out.dtype == np.float32:
            self._slots[i].calibrate(codes, view)
            block._values[i] = view
        else:
            np.copyto(view, codes)
            block._codes[i] = view
        return self._checked(block)


class Rack:
    """The connection to a rack: ``with kvda.Rack("127.0.0.1") as rack: ...``.

    Opening calls kvda_init with a ring of ``ring`` samples; closing (leaving
    the ``with`` block, or ``close()``) stops acquisition and calls
    kvda_close. The library has one connection per process, so a second open
    Rack raises kvda.Error. Failures raise kvda.Error with the library's
    message and code.

    Opening clears the library's ``kvda_service_mode`` first: a "raw:"
    (service-mode) initialisation elsewhere in the process leaves it set for
    the rest of the process, and a plain connection must not inherit it.

    What it offers: ``info()`` (as ``kvda info --json``), ``slots``
    (``Slot`` objects with ``configure``), ``divisor`` (the clock divisor),
    ``read()`` (a Recording), ``stream()`` (blocks as they come),
    ``balance()`` (the bridge modules).
    """

    def __init__(self, address="127.0.0.1", ring=DEFAULT_RING):
        ring = int(ring)
        if not 1 <= ring <= 1 << 30:
            raise ValueError("ring must be a power of two from 1048576 to 1073741824 samples")
        self.address = address  #: the rack's IPv4 address
        self.ring = ring  #: samples in the library's ring
        self._stream = None
        self._session = _kvda.Session(address, ring)

    def close(self):
        """Stops acquisition and closes the connection; a second call does nothing."""
        if self._stream is not None:
            self._stream.close()
        self._session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def is_open(self):
        """True until close()."""
        return self._session.is_open

    def _describe(self):
        return self._session.describe()

    def info(self):
        """The rack's description as a dict, the same as ``kvda info --json`` gives:
        address, identification, rack and library version, clock, slots, inventory."""
        d = self._describe()
        slots = []
        for s in d["slots"]:
            j = {"slot": s["slot"], "present": s["present"]}
            if not s["present"]:
                if s["unknown_type"] >= 0:
                    j["unknown_type"] = s["unknown_type"]
                slots.append(j)
                continue
            j.update({
                "model": s["model"], "type": s["type"], "variant": s["variant"],
                "serial": s["serial"], "adc_bits": s["adc_bits"], "channels": s["channels"],
                "max_channels": s["max_channels"], "min_divisor": s["min_divisor"],
                "sample_rate_hz": s["sample_rate"], "decimated": s["decimated"],
                "unit": s["ranges"][0][3] if s["ranges"] else "",
                "ranges": [{"index": i, "lo": _tidy(lo), "hi": _tidy(hi), "exponent": e,
                            "unit": unit} for i, (lo, hi, e, unit) in enumerate(s["ranges"])],
                "channel_ranges": list(s["channel_ranges"]),
                "calibration": {"usable": s["unusable_pairs"] == 0,
                                "pairs": s["calibration_pairs"],
                                "unusable_pairs": s["unusable_pairs"]},
            })
            slots.append(j)
        return {
            "address": d["address"], "identification": d["identification"],
            "rack_version": d["rack_version"], "library_version": d["library_version"],
            "clock": {"base_hz": d["base_clock"], "divisor": d["divisor"],
                      "min_divisor": d["min_divisor"], "max_divisor": d["max_divisor"],
                      "frame_rate_hz": d["frame_rate"]},
            "slots": slots,
            "inventory": d["inventory"],
        }

    @property
    def slots(self):
        """One Slot per occupied slot, in slot order."""
        return [Slot(self, s["slot"]) for s in self._describe()["slots"] if s["present"]]

    @property
    def divisor(self):
        """The clock divisor of the 48 MHz base clock (frames per second = 48e6 / divisor).

        Reading gives what the rack runs at (kvda_get_clock). Setting it
        (only while stopped) raises ValueError outside the rack's limits and
        kvda.Error when the library fails.
        """
        return self._session.divisor

    @divisor.setter
    def divisor(self, value):
        self._session.divisor = int(value)

    @property
    def frame_rate(self):
        """Frames per second of the rack's frame clock."""
        return self._describe()["frame_rate"]

    def read(self, seconds=None, frames=None, block_frames=DEFAULT_BLOCK_FRAMES):
        """Starts acquisition, reads ``seconds`` (or ``frames`` frames of the frame clock),
        stops, and returns a Recording.

        Lost data is NaN behind a gap marker. Raises kvda.Error when the rack
        stops sending (after 5 s without a first frame, or 2 s without new
        ones), and KeyboardInterrupt on Ctrl-C; the rack is stopped in either
        case. The GIL is released while waiting.
        """
        if (seconds is None) == (frames is None):
            raise ValueError("give either seconds or frames")
        if frames is None:
            frames = max(1, math.floor(float(seconds) * self.frame_rate + 0.5))
        frames = int(frames)
        if frames < 1:
            raise ValueError("frames must be at least 1")
        if int(block_frames) < 64 or int(block_frames) % 64 != 0:
            raise ValueError("block_frames must be a positive multiple of 64")
        started = datetime.datetime.now(datetime.timezone.utc)
        d = self._session.read(frames, int(block_frames))
        layout = d["layout"]
        slots = [RecordedSlot(s) for s in layout["slots"]]
        info = self._describe()
        attributes = {
            "address": self.address, "identification": info["identification"],
            "rack_version": layout["rack_version"], "library_version": info["library_version"],
            "start_time_utc": started.strftime("%Y-%m-%dT%H:%M:%S.") +
            "%03dZ" % (started.microsecond // 1000),
            "clock_divisor": layout["divisor"], "base_clock_hz": info["base_clock"],
            "frame_rate_hz": layout["frame_rate"], "frames_requested": frames,
            "ring_samples": layout["ring_samples"],
            "end": "complete" if d["frames"] == frames else "failed",
        }
        time_base = TimeBase.of(d["time"])
        if time_base.valid:
            attributes["start_time_utc"] = _utc_text(time_base.utc_s)
        return Recording(slots, layout["frame_rate"], d["codes"], None,
                         _markers(d["markers"], layout["frame_rate"]), d["gaps"], d["stats"],
                         d["frames"], d["frames"] == frames, attributes, time_base,
                         _time_points(d["time_points"]))

    def stream(self, block_frames=DEFAULT_BLOCK_FRAMES, frames=None, raise_on_overrun=False):
        """A Stream of Blocks of ``block_frames`` frames (a multiple of 64), without end or
        for ``frames`` frames. Use it as a context manager::

            with rack.stream(block_frames=8192) as stream:
                for block in stream:
                    process(block.slot(0))
        """
        return Stream(self, block_frames, frames, raise_on_overrun)

    def balance(self, write_eeprom=False, timeout=120.0):
        """Balances every bridge (model 85) channel through the library; returns one
        BalanceResult (slot, channel, range, potentiometer, offset) per channel.

        The new offsets hold until the connection closes; ``write_eeprom=True``
        stores them in the modules. Ctrl-C is raised when the balance has
        ended (the library's balance cannot be interrupted); after ``timeout``
        seconds without a result kvda.Error is raised and the Rack cannot be
        used any more in this process.
        """
        return [BalanceResult(*r)
                for r in self._session.balance(bool(write_eeprom), float(timeout))]

    def __repr__(self):
        return "<Rack at %s%s>" % (self.address, "" if self.is_open else ", closed")


def _utc_text(seconds):
    """Seconds since the epoch as ISO 8601 UTC with milliseconds, as the recorder writes it."""
    whole = int(seconds // 1)
    ms = int(round((seconds - whole) * 1000))
    if ms == 1000:
        whole, ms = whole + 1, 0
    t = datetime.datetime.fromtimestamp(whole, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % ms
