"""The data messages of ``kvda serve`` decoded from untrusted bytes (docs/serve-wire-format.md):
the fixed little-endian header, the markers, the slot parts and the stream's description, every
size, count and field checked. Pure decoding, no sockets; a bad message raises kvda.Error.
"""

import json
import struct
from typing import NamedTuple

import numpy as np

from .data import RecordedSlot
from .errors import Error

MAGIC = b"KVDS"
VERSION = 1
HEADER_SIZE = 264
MAX_SLOTS = 8
MAX_CHANNELS = 32
MARKER_SIZE = 24
MAX_END_MESSAGE = 4096
MAX_DESCRIPTION = 1 << 20
MAX_PARTS = 3 + MAX_SLOTS

BLOCK = 1
DESCRIPTION = 2
END_OF_STREAM = 0x01
CODES = 0x02

#: Why a run ended, by the header's end_reason.
END_REASONS = {1: "stopped", 2: "shutdown", 3: "rack_lost", 4: "rack_silent", 5: "failed"}
#: Marker kinds by their number on the wire; a number not listed is named "kind<N>".
MARKER_KINDS = {0: "sync", 1: "ext_low", 2: "ext_high", 3: "lost", 4: "overrun", 5: "invalid",
                6: "lost_unknown", 7: "reconnect"}
_GAP_INDEX = {"lost": 0, "overrun": 1, "invalid": 2}

_HEADER = struct.Struct("<4sHHBBBBIQQQQqQQQI4xqII4IQd")
_SLOT = struct.Struct("<BBxxIQ")
_SLOTS_OFFSET = 136
_MARKER = np.dtype([("frame", "<u8"), ("frames", "<u8"), ("kind", "u1"), ("reserved", "V7")])
# A block spans a few seconds of the fastest clock at most: counters near their limits are no
# block.
_MAX_FRAMES = 1 << 32
_MAX_FIRST_FRAME = 1 << 62


class SlotEntry(NamedTuple):
    slot: int
    channels: int
    rows: int
    first_row: int


class Header(NamedTuple):
    kind: int
    flags: int
    end_reason: int
    slot_count: int
    run: int
    stream_id: int
    sequence: int
    first_frame: int
    frames: int
    host_time_ns: int
    gaps: tuple  # lost, overrun, invalid frames (and, once decoded, gaps of unknown length)
    marker_count: int
    stats: dict
    backlog: tuple  # frames, ring share
    slots: tuple  # slot_count SlotEntry

    @property
    def last(self):
        return bool(self.flags & END_OF_STREAM)

    @property
    def codes(self):
        return bool(self.flags & CODES)


def marker_name(kind):
    """The package's name of a marker kind number; "kind<N>" for one it does not know, so
    that a server with newer kinds never breaks a subscriber."""
    return MARKER_KINDS.get(int(kind), "kind%d" % int(kind))


def _bad(why):
    return Error("a malformed message from kvda serve: " + why)


def decode_header(part):
    """The header of a message part (bytes-like); kvda.Error for anything else."""
    data = memoryview(part)
    if len(data) < 8:
        raise _bad("a header part of %d bytes" % len(data))
    if bytes(data[:4]) != MAGIC:
        raise _bad("not a kvda serve message")
    version, header_size = struct.unpack_from("<HH", data, 4)
    if version != VERSION:
        raise Error("a kvda serve message of format version %d; this package reads version %d" %
                    (version, VERSION))
    if header_size < HEADER_SIZE or len(data) < header_size:
        raise _bad("a header of %d bytes in a part of %d" % (header_size, len(data)))
    f = _HEADER.unpack_from(data, 0)
    kind, flags, end_reason, slot_count = f[3:7]
    if kind not in (BLOCK, DESCRIPTION):
        raise _bad("unknown message kind %d" % kind)
    if end_reason != 0 and end_reason not in END_REASONS:
        raise _bad("unknown end reason %d" % end_reason)
    if slot_count > MAX_SLOTS:
        raise _bad("%d slots" % slot_count)
    slots = tuple(SlotEntry(*_SLOT.unpack_from(data, _SLOTS_OFFSET + 16 * i))
                  for i in range(slot_count))
    stats = {"packets": f[17], "lost_packets": f[18], "out_of_order": f[19],
             "status1": f[20], "status2": f[21], "status3": f[22], "status4": f[23]}
    return Header(kind, flags, end_reason, slot_count, f[7], f[8], f[9], f[10], f[11], f[12],
                  (f[13], f[14], f[15]), f[16], stats, (f[24], f[25]), slots)


class BlockMessage(NamedTuple):
    header: Header
    markers: list  # (frame, kind name, frames)
    rows: list  # per slot entry: (rows, channels) float32 values or uint32 codes
    end_message: str  # a run's last block: why it ended


def _markers(h, part):
    data = memoryview(part)
    if len(data) % MARKER_SIZE != 0 or len(data) // MARKER_SIZE != h.marker_count:
        raise _bad("a marker part of %d bytes for %d markers" % (len(data), h.marker_count))
    end = h.first_frame + h.frames
    gaps = [0, 0, 0]
    unknown_gaps = 0  # gaps of unknown length: no frames, and no count in the header
    unknown_lengths = 0
    reconnect = 0  # frames of reconnect gaps: no count in the header either, their markers tell
    out = []
    for frame, frames, kind, _ in np.frombuffer(data, _MARKER).tolist():
        name = marker_name(kind)
        if not h.first_frame <= frame < end:
            raise _bad("a marker outside its block")
        if frames > end - frame:
            raise _bad("a marker that does not fit its block")
        if name == "lost_unknown":
            if frames != 0:
                raise _bad("a gap of unknown length with a length")
            unknown_gaps += 1
        elif name == "reconnect":
            if frames == 0:
                raise _bad("a gap of no length")
            reconnect += frames
        elif name in _GAP_INDEX:
            if frames == 0:
                raise _bad("a gap of no length")
            gaps[_GAP_INDEX[name]] += frames
        elif name in ("sync", "ext_low", "ext_high"):
            if frames != 0:
                raise _bad("a point marker with a length")
        else:
            unknown_lengths += frames
        out.append((frame, name, frames))
    # The counts are the gap markers' lengths; a kind this package does not know may be a gap
    # that a newer server counts among them.
    if unknown_lengths == 0:
        consistent = tuple(gaps) == h.gaps
    else:
        consistent = all(g <= c for g, c in zip(gaps, h.gaps)) and \
            sum(h.gaps) - sum(gaps) <= unknown_lengths
    if not consistent:
        raise _bad("gap counts that differ from the block's gap markers")
    return out, unknown_gaps, reconnect


def decode_block(parts):
    """A block message from its parts (bytes-like each); kvda.Error when it does not hold
    together."""
    h = decode_header(parts[0])
    if h.kind != BLOCK:
        raise _bad("not a block message")
    expected = 2 + h.slot_count + (1 if h.last else 0)
    if len(parts) != expected:
        raise _bad("%d parts for %d slots%s" % (len(parts), h.slot_count,
                                                 " and the end" if h.last else ""))
    end_message = ""
    if h.last:
        why = bytes(parts[-1])
        if len(why) > MAX_END_MESSAGE:
            raise _bad("an end message that is too long")
        end_message = why.decode("utf-8", "replace")
    if h.frames > _MAX_FRAMES or h.first_frame > _MAX_FIRST_FRAME:
        raise _bad("a block of impossible length")
    markers, unknown_gaps, reconnect = _markers(h, parts[1])
    h = h._replace(gaps=h.gaps + (unknown_gaps, reconnect))
    dtype = np.dtype("<u4") if h.codes else np.dtype("<f4")
    native = np.uint32 if h.codes else np.float32
    rows = []
    for i, s in enumerate(h.slots):
        if s.slot >= MAX_SLOTS or (i > 0 and s.slot <= h.slots[i - 1].slot):
            raise _bad("slot numbers out of order")
        if not 1 <= s.channels <= MAX_CHANNELS:
            raise _bad("%d channels in slot %d" % (s.channels, s.slot))
        if s.rows > h.frames + 1:
            raise _bad("more rows than frames")
        data = memoryview(parts[2 + i])
        if len(data) != s.rows * s.channels * 4:
            raise _bad("slot %d: a part of %d bytes for %d rows" % (s.slot, len(data), s.rows))
        # A copy of the native type: the arrays are the caller's to keep and change.
        rows.append(np.frombuffer(data, dtype).astype(native).reshape(s.rows, s.channels))
    return BlockMessage(h, markers, rows, end_message)


class End(NamedTuple):
    """How a served stream ended.

    reason: "stopped", "shutdown", "rack_lost", "rack_silent", "failed" (the server's word),
    "new_run" (another run began before this one's last block arrived) or "silent" (nothing
    came from the server for the time-out); message: what happened, in words.
    """

    reason: str
    message: str


class Description(NamedTuple):
    """A stream's description as a subscriber reads it."""

    stream_id: int
    run: int
    state: str  # "running", "stopped" or "ended"
    codes: bool  # the slot parts hold converter codes
    end: object  # None or End of the latest run
    block_frames: int
    frame_rate: float
    divisor: int
    slots: list  # RecordedSlot per slot entry
    document: dict  # the whole description

    @property
    def running(self):
        return self.state == "running"


def _field(obj, name, kinds, where="the description"):
    if not isinstance(obj, dict) or name not in obj:
        raise _bad("%s has no %s" % (where, name))
    value = obj[name]
    if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in kinds):
        raise _bad("%s: %s is of the wrong type" % (where, name))
    return value


def _number(obj, name, lo, hi, integer=False):
    value = _field(obj, name, (int,) if integer else (int, float))
    if not lo <= value <= hi:
        raise _bad("the description: %s is out of range" % name)
    return value


def _slot(j, previous):
    number = _number(j, "slot", 0, 7, True)
    if previous is not None and number <= previous:
        raise _bad("the description: slots out of order")
    channels = _number(j, "channels", 1, MAX_CHANNELS, True)
    if channels & (channels - 1):
        raise _bad("the description: channels is not a power of 2")
    decimated = _field(j, "decimated", (bool,))
    if _number(j, "frames_per_row", 1, 64, True) != channels * (2 if decimated else 1):
        raise _bad("the description: frames_per_row does not match the channels")
    channel = _field(j, "channel", (list,))
    if len(channel) != channels:
        raise _bad("the description: a slot whose channel list does not match its channels")
    d = {
        "slot": number, "type": _number(j, "type", 0, 255, True),
        "variant": _number(j, "variant", 0, 255, True),
        "model": _field(j, "model", (str,))[:256], "serial": _field(j, "serial", (str,))[:256],
        "adc_bits": _number(j, "adc_bits", 1, 24, True), "channels": channels,
        "max_channels": _number(j, "max_channels", channels, MAX_CHANNELS, True),
        "min_divisor": _number(j, "min_divisor", 0, 65535, True), "decimated": decimated,
        "sample_rate": _number(j, "sample_rate_hz", 0, 1e9),
        "frames_per_row": channels * (2 if decimated else 1),
        "channel": [{
            "range": _number(c, "range", 0, 255, True), "lo": _number(c, "lo", -1e30, 1e30),
            "hi": _number(c, "hi", -1e30, 1e30),
            "exponent": _number(c, "exponent", -30, 30, True),
            "unit": _field(c, "unit", (str,))[:32],
            "scale": _number(c, "scale", -1e30, 1e30),
            "offset": _number(c, "offset", -1e30, 1e30),
        } for c in channel],
    }
    return RecordedSlot(d)


def parse_description(text):
    """A stream's description from the JSON text of a description message; kvda.Error when it
    does not hold together."""
    if len(text) > MAX_DESCRIPTION:
        raise _bad("a description that is too long")
    try:
        j = json.loads(bytes(text).decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise _bad("a description that is not JSON") from None
    if not isinstance(j, dict):
        raise _bad("a description that is not a JSON object")
    if _field(j, "format", (str,)) != "kvda-serve" or _field(j, "version", (int,)) != VERSION:
        raise Error("a stream description of another format or version than kvda-serve %d" %
                    VERSION)
    sid = _field(j, "stream_id", (str,))
    if len(sid) != 16 or any(c not in "0123456789abcdef" for c in sid):
        raise _bad("the description: stream_id is not 16 hexadecimal digits")
    stream = _field(j, "stream", (dict,))
    state = _field(stream, "state", (str,))
    if state not in ("running", "stopped", "ended"):
        raise _bad("the description: unknown state")
    values = _field(stream, "values", (str,))
    if values not in ("float32", "codes"):
        raise _bad("the description: unknown values")
    if "end" not in stream:
        raise _bad("the description has no end")
    end = stream["end"]
    if end is not None:
        reason = _field(end, "reason", (str,), "the description's end")
        if reason not in END_REASONS.values():
            raise _bad("the description: unknown end reason")
        end = End(reason, _field(end, "message", (str,), "the description's end")[:4096])
    block_frames = _number(stream, "block_frames", 64, 1 << 20, True)
    if block_frames % 64:
        raise _bad("the description: block_frames is not a multiple of 64")
    slots = []
    for s in _field(stream, "slots", (list,)):
        slots.append(_slot(s, slots[-1].number if slots else None))
    if len(slots) > MAX_SLOTS:
        raise _bad("the description: more than 8 slots")
    return Description(int(sid, 16), _number(stream, "run", 0, 0xFFFFFFFF, True), state,
                       values == "codes", end, block_frames,
                       float(_number(stream, "frame_rate_hz", 0, 1e9)),
                       _number(stream, "divisor", 0, 65535, True), slots, j)
