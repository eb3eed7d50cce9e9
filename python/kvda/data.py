"""Recordings and blocks: per-slot rows of calibrated values and converter codes, markers, gaps.

Row r of a slot starts at frame r * frames_per_row of the rack's frame clock
(time r / rate in seconds); a sample that never arrived is NaN (a code of
``MISSING_CODE``) and lies behind a gap marker that says why.
"""

from typing import NamedTuple

import numpy as np

from . import _kvda
from .errors import Error

#: The code of a sample that never arrived (all 32 bits set).
MISSING_CODE = _kvda.missing_code

#: Marker kinds: point markers, then gaps (which have a length; "lost_unknown", frames lost
#: beyond what the rack's counts tell, has none: a "lost" gap as long as host time says follows
#: it, and the time after it is uncertain).
POINT_KINDS = ("sync", "ext_low", "ext_high")
GAP_KINDS = ("lost", "overrun", "invalid", "lost_unknown", "reconnect")

def _single(value):
    """The float32 that the library and the files hold, as a Python float."""
    return float(np.float32(value))


class Marker(NamedTuple):
    """A marker in the stream.

    frame: frames of the rack's frame clock since the start; kind: "sync",
    "ext_low", "ext_high" (points) or "lost", "overrun", "invalid",
    "lost_unknown", "reconnect" (gaps); frames: a gap's length in frames (0 for
    points and for "lost_unknown", a gap of unknown length: a "lost" gap
    follows at the same frame with the length the host's time gives it, and
    the time of the frames after it is uncertain); time: frame in seconds.
    """

    frame: int
    kind: str
    frames: int
    time: float

    @property
    def is_gap(self):
        """True for a gap: data lost on the network, overwritten in the ring, or undecodable."""
        return self.kind in GAP_KINDS


class Gaps(NamedTuple):
    """Missing frames by cause: lost (network), overrun (ring overwritten), invalid; the
    number of gaps of unknown length (lost_unknown, which add no frames); reconnect (the stream
    was gone until the recorder connected to the rack again)."""

    lost: int
    overrun: int
    invalid: int
    lost_unknown: int = 0
    reconnect: int = 0

    @property
    def total(self):
        """All missing frames."""
        return self.lost + self.overrun + self.invalid + self.reconnect


class Backlog(NamedTuple):
    """How far the reader was behind the rack: frames not yet read, and their share of the ring
    (1 or more: the ring was overwritten)."""

    frames: int
    ring_share: float


class Channel(NamedTuple):
    """One active channel of a recorded slot: its range (index, limits, unit) and calibration
    pair (value = code * scale + offset)."""

    range: int
    lo: float
    hi: float
    exponent: int
    unit: str
    scale: float
    offset: float


class RecordedSlot:
    """A slot as recorded: module, channels, rate and every channel's range and calibration."""

    def __init__(self, d):
        self.number = d["slot"]  #: slot number, 0 to 7
        self.model = d["model"]  #: model name, e.g. "kvda10a"
        self.type = d["type"]  #: model type code
        self.variant = d["variant"]  #: 0 none, 1 'a' ...
        self.serial = d["serial"]
        self.adc_bits = d["adc_bits"]
        self.channels = d["channels"]  #: active channels: the columns of the slot's rows
        self.max_channels = d["max_channels"]
        self.min_divisor = d["min_divisor"]
        self.decimated = bool(d["decimated"])  #: runs at its own minimum divisor
        self.rate = float(d["sample_rate"])  #: rows per second
        self.frames_per_row = d["frames_per_row"]  #: frames of the frame clock per row
        #: one Channel per active channel
        self.channel = [
            Channel(
                int(c["range"]), _single(c["lo"]), _single(c["hi"]), int(c["exponent"]),
                c.get("unit") or _kvda.unit_name(int(c["exponent"])),
                _single(c["scale"]), _single(c["offset"]),
            )
            for c in d["channel"]
        ]
        #: every active channel's pair turns codes into values (finite, scale not 0)
        self.calibration_usable = all(_kvda.usable_calibration(c.scale, c.offset)
                                      for c in self.channel)
        self._scale = np.array([c.scale for c in self.channel], dtype=np.float32)
        self._offset = np.array([c.offset for c in self.channel], dtype=np.float32)

    @property
    def units(self):
        """The unit of every active channel, e.g. ["V", "V", ...]."""
        return [c.unit for c in self.channel]

    def calibrate(self, codes, out=None):
        """Values (float32, NaN where missing) from an array of this slot's codes."""
        return _kvda.calibrate(codes, self._scale, self._offset, out)

    def __repr__(self):
        return "<slot %d: %s %s, %d channels at %g Hz>" % (
            self.number, self.model, self.serial, self.channels, self.rate)


class TimeBase(NamedTuple):
    """Frame to host time: frame f was received at ``utc_s + f / rate_hz`` seconds since the
    epoch (``monotonic_s + f / rate_hz`` on the host's monotonic clock), a least-squares line
    through the reader's looks at the ring; ``residual_s`` is their RMS distance from it and
    ``rate_ppm`` the fitted rate against the nominal one."""

    valid: bool
    utc_s: float
    monotonic_s: float
    rate_hz: float
    nominal_rate_hz: float
    rate_ppm: float
    residual_s: float
    points: int

    @classmethod
    def of(cls, d):
        """From a dict of those fields (missing ones 0), or None."""
        if d is None:
            return None
        return cls(bool(d.get("valid", 0)), float(d.get("utc_s", 0)),
                   float(d.get("monotonic_s", 0)), float(d.get("rate_hz", 0)),
                   float(d.get("nominal_rate_hz", 0)), float(d.get("rate_ppm", 0)),
                   float(d.get("residual_s", 0)), int(d.get("points", 0)))


#: The looks at the ring a time base rests on: frame count and the host's clocks.
TIME_POINT = np.dtype([("frame", "<u8"), ("monotonic_ns", "<i8"), ("realtime_ns", "<i8")])


def _time_points(raw):
    return np.array([tuple(p) for p in raw], dtype=TIME_POINT)


def _markers(raw, frame_rate):
    return [Marker(int(f), str(k), int(n), f / frame_rate if frame_rate else 0.0)
            for f, k, n in raw]


class _SlotData:
    """Rows per slot with the markers, gaps and statistics that go with them."""

    def __init__(self, slots, frame_rate, codes, values, first_rows, markers, gaps, stats,
                 time_base=None):
        self._slots = slots
        #: TimeBase of frame to host time, or None (a file written before it was kept)
        self.time_base = time_base
        self._where = {s.number: i for i, s in enumerate(slots)}
        self._codes = codes
        self._values = values if values is not None else [None] * len(slots)
        self._first_rows = first_rows
        self.frame_rate = float(frame_rate)  #: frames per second of the rack's frame clock
        self.markers = markers  #: Marker list in frame order, gaps among them
        self.gaps = Gaps(*gaps)  #: missing frames by cause
        self.stats = stats  #: the library's statistics (packets, lost_packets, ...)

    @property
    def slots(self):
        """The recorded slots (RecordedSlot), in slot order."""
        return list(self._slots)

    def _index(self, n):
        try:
            return self._where[n]
        except KeyError:
            recorded = ", ".join(str(s) for s in self._where) or "none"
            raise KeyError("slot %r holds no recorded module (recorded: %s)" % (n, recorded)) from None

    def slot(self, n):
        """Slot n's rows as float32 values, shape (rows, active channels); NaN where missing.

        Raises kvda.Error for a slot without usable calibration (its values would be wrong);
        its codes are still there."""
        i = self._index(n)
        if self._values[i] is None:
            if not self._slots[i].calibration_usable:
                raise Error("slot %d has no usable calibration (a pair of 0, NaN or infinite), so "
                            "its values would be wrong; codes(%d) gives its converter codes" %
                            (n, n))
            self._values[i] = self._slots[i].calibrate(self._codes[i])
        return self._values[i]

    def codes(self, n):
        """Slot n's rows as uint32 converter codes, shape (rows, active channels);
        MISSING_CODE where missing."""
        i = self._index(n)
        if self._codes is None or self._codes[i] is None:
            raise ValueError("this recording holds calibrated values only, no converter codes")
        return self._codes[i]

    def rate(self, n):
        """Slot n's rows per second (each row holds one sample of every active channel)."""
        return self._slots[self._index(n)].rate

    def time(self, n):
        """The time of each of slot n's rows in seconds from the first frame (float64)."""
        i = self._index(n)
        rows = len(self.slot(n)) if self._codes is None else len(self._codes[i])
        return (self._first_rows[i] + np.arange(rows, dtype=np.float64)) / self._slots[i].rate

    def _fit(self):
        t = self.time_base
        if t is None or not t.valid or not t.rate_hz > 0:
            raise Error("no time base: the stream was too short for a fit, or the recording "
                        "was made without one")
        return t

    def frame_time(self, frame):
        """When frame ``frame`` (frames since the stream began) was received, in seconds since
        the epoch (float64, from the time base; arrays of frames give arrays)."""
        t = self._fit()
        return t.utc_s + np.asarray(frame, dtype=np.float64) / t.rate_hz \
            if np.ndim(frame) else t.utc_s + float(frame) / t.rate_hz

    def times(self, n):
        """When each of slot n's rows began, in seconds since the epoch (float64, one per row,
        from the time base)."""
        t = self._fit()
        i = self._index(n)
        rows = len(self.slot(n)) if self._codes is None else len(self._codes[i])
        frames = (self._first_rows[i] + np.arange(rows, dtype=np.float64)) * \
            self._slots[i].frames_per_row
        return t.utc_s + frames / t.rate_hz

    def units(self, n):
        """The unit of each of slot n's channels."""
        return self._slots[self._index(n)].units

    @property
    def data_lost(self):
        """True when frames are missing (see gaps and the gap markers), a gap of unknown length
        included."""
        return self.gaps.total != 0 or self.gaps.lost_unknown != 0


class Recording(_SlotData):
    """A recording: what ``Rack.read`` returned or ``kvda.load`` read from a file.

    ``slot(n)``, ``codes(n)``, ``rate(n)``, ``time(n)`` give slot n's rows
    (``times(n)`` their host times in seconds since the epoch, ``frame_time(f)``
    a frame's, from ``time_base``);
    ``markers``, ``gaps``, ``stats``, ``complete``, ``data_lost`` say what
    happened; ``attributes`` holds what describes the rack and the run
    (identification, versions, start time, clock divisor ...).
    """

    def __init__(self, slots, frame_rate, codes, values, markers, gaps, stats, frames,
                 complete, attributes, time_base=None, time_points=None):
        super().__init__(slots, frame_rate, codes, values, [0] * len(slots), markers, gaps,
                         stats, time_base)
        #: the looks at the ring the time base rests on (TIME_POINT array)
        self.time_points = time_points if time_points is not None else _time_points([])
        self.frames = int(frames)  #: frames of the rack's frame clock in the recording
        self.complete = bool(complete)  #: every requested frame is in and it ended normally
        self.attributes = dict(attributes)  #: descriptive attributes, strings as str

    @property
    def duration(self):
        """The recording's length in seconds."""
        return self.frames / self.frame_rate if self.frame_rate else 0.0

    def __repr__(self):
        return "<Recording: %d frames (%.3f s), slots %s%s%s>" % (
            self.frames, self.duration, [s.number for s in self._slots],
            "" if self.complete else ", incomplete", ", data lost" if self.data_lost else "")


class Block(_SlotData):
    """A run of consecutive frames from a stream, with every row that starts in it.

    Besides the fields of a Recording: ``first_frame`` (the frame index of
    its start since the stream began), ``frames``, ``sequence`` (0, 1, 2 ...),
    ``backlog`` and ``complete`` (False only for the short last block of a
    stream). A gap that runs past the block's end goes on in the next one.
    """

    def __init__(self, slots, frame_rate, d, block_frames):
        super().__init__(slots, frame_rate, d["codes"], None, d["first_rows"],
                         _markers(d["markers"], frame_rate), d["gaps"], d["stats"],
                         TimeBase.of(d.get("time")))
        self.sequence = d["sequence"]  #: 0 for a stream's first block, then 1, 2 ...
        self.first_frame = d["first_frame"]  #: frames since the stream began
        self.frames = d["frames"]  #: frames in the block
        self.backlog = Backlog(*d["backlog"])  #: how far the reader was behind
        self.complete = self.frames == block_frames  #: a whole block (not a stream's short end)

    def first_row(self, n):
        """The index of the block's first row of slot n since the stream began."""
        return self._first_rows[self._index(n)]

    @property
    def time_of_first_frame(self):
        """The block's start in seconds since the stream began."""
        return self.first_frame / self.frame_rate if self.frame_rate else 0.0

    def __repr__(self):
        return "<Block %d: frames %d..%d%s>" % (
            self.sequence, self.first_frame, self.first_frame + self.frames - 1,
            ", data lost" if self.data_lost else "")
