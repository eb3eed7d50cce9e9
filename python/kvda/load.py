"""Reading a recording written by ``kvda record`` (HDF5 or CSV) as a Recording.

The files may come from older or newer writers: the units of each channel
(``range_units`` and ``units`` attributes, a ``unit`` column in CSV) are used
when present (else the unit follows from the module and the range), text
attributes may be fixed-length or variable-length strings (always returned
as str), and a recording still being written (FILE.part) is read when the
finished file is not there (``complete`` is then False).
"""

import os
import re

import numpy as np

from .data import (MISSING_CODE, Recording, RecordedSlot, _markers)

_MARKER_NAMES = ("sync", "ext_low", "ext_high", "lost", "overrun", "invalid", "lost_unknown")
_STATS = ("packets", "lost_packets", "out_of_order", "status1", "status2", "status3", "status4")
_GAPS = ("lost_frames", "overrun_frames", "invalid_frames")


def load(path):
    """Reads the recording at ``path``: an HDF5 file (.h5, .hdf5), or the ``-o`` name of a CSV
    recording (``run.csv`` for run-slot0.csv ... and run-markers.csv; a slot or markers file's
    own name works too). Returns a Recording."""
    path = os.fspath(path)
    if _is_hdf5(path):
        return _load_hdf5(path)
    return _load_csv(path)


def _existing(path):
    """The file, or the unfinished FILE.part that stands in for it while it is written."""
    if os.path.exists(path):
        return path
    if os.path.exists(path + ".part"):
        return path + ".part"
    raise FileNotFoundError("no recording at %s" % path)


def _is_hdf5(path):
    try:
        with open(_existing(path), "rb") as f:
            return f.read(8) == b"\x89HDF\r\n\x1a\n"
    except FileNotFoundError:
        return path.lower().endswith((".h5", ".hdf5", ".h5.part", ".hdf5.part"))


def _text(value):
    if isinstance(value, (bytes, np.bytes_)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


def _attr(value):
    """An HDF5 attribute as plain Python: str for text (fixed or variable length), int or float
    for scalars, lists for arrays of text, numpy arrays for arrays of numbers."""
    if isinstance(value, (bytes, np.bytes_, str)):
        return _text(value)
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "SUO":
            return [_text(v) for v in value.reshape(-1)]
        if value.shape == ():
            return value.item()
        return value
    if isinstance(value, np.generic):
        return value.item()
    return value


def _units(attrs, channels, raw):
    """The unit of each channel's values: the file's range_units, else its units (which are
    "code" in a file of converter codes), else None (the range's exponent tells)."""
    units = attrs.get("range_units")
    if units is None and not raw:
        units = attrs.get("units")
    if units is None:
        return [None] * channels
    if isinstance(units, str):
        return [units] * channels
    return list(units)[:channels] + [None] * (channels - len(units))


def _hdf5_slot(dataset):
    a = {k: _attr(v) for k, v in dataset.attrs.items()}
    channels = int(a.get("channels", dataset.shape[1]))
    units = _units(a, channels, dataset.dtype == np.uint32)
    d = {k: a.get(k) for k in ("slot", "model", "type", "variant", "serial", "adc_bits",
                               "max_channels", "min_divisor", "frames_per_row")}
    d.update(channels=channels, decimated=bool(a.get("decimated", 0)),
             sample_rate=a["sample_rate_hz"])
    d["channel"] = [
        {"range": int(a["channel_range"][c]), "lo": a["range_lo"][c], "hi": a["range_hi"][c],
         "exponent": int(a["range_exponent"][c]), "scale": a["calibration_scale"][c],
         "offset": a["calibration_offset"][c], "unit": units[c]}
        for c in range(channels)]
    return RecordedSlot(d), a


def _hdf5_markers(f):
    if "markers" not in f:
        return []
    ds = f["markers"]
    names = list(_MARKER_NAMES)
    import h5py
    enum = h5py.check_enum_dtype(ds.dtype["kind"])
    if enum:
        names = {v: _text(k) for k, v in enum.items()}
    rows = ds[()]
    return [(int(r["frame"]), names[int(r["kind"])], int(r["frames"])) for r in rows]


def _load_hdf5(path):
    import h5py
    with h5py.File(_existing(path), "r") as f:
        attrs = {k: _attr(v) for k, v in f.attrs.items()}
        names = sorted((k for k in f if re.fullmatch(r"slot[0-7]", k)), key=lambda k: int(k[4:]))
        slots, data = [], []
        for name in names:
            slot, _ = _hdf5_slot(f[name])
            slots.append(slot)
            data.append(np.ascontiguousarray(f[name][()]))
        raw = bool(data) and data[0].dtype == np.uint32
        markers = _hdf5_markers(f)
        stats_attrs = {k: _attr(v) for k, v in f["statistics"].attrs.items()} \
            if "statistics" in f else {}
    frame_rate = float(attrs.get("frame_rate_hz", 0))
    stats = {k: int(stats_attrs[k]) for k in _STATS if k in stats_attrs}
    gaps = _gaps(stats_attrs, markers)
    frames = attrs.get("frames")
    if frames is None:  # cut off before it was finished
        frames = max((len(d) * s.frames_per_row for d, s in zip(data, slots)), default=0)
    codes = [d.astype(np.uint32, copy=False) for d in data] if raw else None
    values = None if raw else [d.astype(np.float32, copy=False) for d in data]
    return Recording(slots, frame_rate, codes, values, _markers(markers, frame_rate), gaps,
                     stats, frames, bool(attrs.get("complete", 0)), attrs)


def _gaps(counts, markers):
    """(lost, overrun, invalid, lost_unknown): the frames from the statistics when the file has
    them, else from the markers; the gaps of unknown length counted from the markers."""
    unknown = sum(1 for _, kind, _ in markers if kind == "lost_unknown")
    if all(k in counts for k in _GAPS):
        return tuple(int(counts[k]) for k in _GAPS) + (unknown,)
    return tuple(sum(n for _, kind, n in markers if kind == g)
                 for g in ("lost", "overrun", "invalid")) + (unknown,)


# CSV ----------------------------------------------------------------------------------------

_SLOT_FILE = re.compile(r"(.*)-(slot[0-7]|markers)\.csv(\.part)?$")


def _csv_base(path):
    """run.csv for run.csv, run-slot0.csv or run-markers.csv (each possibly .part)."""
    m = _SLOT_FILE.fullmatch(path)
    if m:
        return m.group(1)
    if path.endswith(".part"):
        path = path[:-5]
    return path[:-4] if path.lower().endswith(".csv") else path


def _read_lines(path):
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def _end(lines):
    """(complete, frames, end, reason) from the '# end: ...' line; a file without it was cut
    off."""
    for line in reversed(lines):
        m = re.match(r"# end: (\w+), frames (\d+), [^,:]* s(, data lost \(see the markers\))?"
                     r"(: (.*))?$", line)
        if m:
            return m.group(1) == "complete", int(m.group(2)), m.group(1), m.group(5) or ""
        if line.strip():
            break
    return False, None, "recording", ""


def _rack_attributes(lines):
    attrs = {}
    for line in lines:
        m = re.match(r"# rack (.*?): (.*) \(rack version (\d+)\), library (.*)$", line)
        if m:
            attrs.update(address=m.group(1), identification=m.group(2),
                         rack_version=int(m.group(3)), library_version=m.group(4))
        m = re.match(r"# started (.*), clock divisor (\d+), frame rate (.*) Hz$", line)
        if m:
            attrs.update(start_time_utc=m.group(1), clock_divisor=int(m.group(2)),
                         frame_rate_hz=float(m.group(3)))
    return attrs


def _model_code(model):
    m = re.fullmatch(r"kvda(\d+)([a-z]?)", model)
    if not m:
        return None, None
    return int(m.group(1)), (ord(m.group(2)) - ord("a") + 1) if m.group(2) else 0


def _csv_slot(lines, frame_rate):
    head = re.match(r"# kvda recording, slot (\d+): (.*), serial (.*), (\d+)-bit$", lines[0])
    if head is None:
        raise ValueError("not a kvda CSV recording")
    number, model, serial, bits = int(head.group(1)), head.group(2), head.group(3), head.group(4)
    rate, decimated, raw, columns, table = None, False, False, None, []
    for line in lines:
        if not line.startswith("#"):
            break
        m = re.match(r"# (\d+) channels at (.*) Hz each( \(decimated\))?; (.*)$", line)
        if m:
            rate, decimated = float(m.group(2)), bool(m.group(3))
            raw = "converter codes" in m.group(4)
        if line.startswith("# channel,"):
            columns = line[2:].split(",")
        elif columns and re.match(r"# \d+,", line):
            table.append(dict(zip(columns, line[2:].split(","))))
    type_code, variant = _model_code(model)
    d = {"slot": number, "model": model, "type": type_code, "variant": variant,
         "serial": serial, "adc_bits": int(bits), "channels": len(table), "max_channels": None,
         "min_divisor": None, "decimated": decimated, "sample_rate": rate,
         "frames_per_row": int(round(frame_rate / rate)) if rate else 1,
         "channel": [{"range": int(t["range"]), "lo": float(t["lo"]), "hi": float(t["hi"]),
                      "exponent": int(t["exponent"]), "scale": float(t["scale"]),
                      "offset": float(t["offset"]), "unit": t.get("units") or t.get("unit")}
                     for t in table]}
    return RecordedSlot(d), raw


def _csv_rows(lines, channels, raw):
    body = [line for line in lines if line and not line.startswith("#")][1:]  # past time_s,...
    if not body:
        return np.zeros((0, channels), dtype=np.uint32 if raw else np.float32)
    fill = str(MISSING_CODE) if raw else "nan"
    text = re.sub(r",(?=,|$)", "," + fill, "\n".join(body), flags=re.M)
    table = np.loadtxt(text.splitlines(), delimiter=",", ndmin=2,
                       dtype=np.float64 if not raw else np.uint64, usecols=range(1, channels + 1))
    return np.ascontiguousarray(table.astype(np.uint32 if raw else np.float32))


def _csv_markers(lines):
    markers, stats = [], {}
    for line in lines:
        m = re.match(r"(\d+),[^,]*,(\w+),(\d+)$", line)
        if m:
            markers.append((int(m.group(1)), m.group(2), int(m.group(3))))
        elif line.startswith("# statistics: "):
            for item in line[len("# statistics: "):].split(","):
                key, _, value = item.strip().partition(" ")
                stats[key] = int(value)
    return markers, stats


def _load_csv(path):
    base = _csv_base(path)
    marker_lines = _read_lines(_existing(base + "-markers.csv"))
    attrs = _rack_attributes(marker_lines)
    frame_rate = attrs.get("frame_rate_hz", 0.0)
    slots, data, ends = [], [], []
    for s in range(8):
        name = "%s-slot%d.csv" % (base, s)
        if not (os.path.exists(name) or os.path.exists(name + ".part")):
            continue
        lines = _read_lines(_existing(name))
        slot, raw = _csv_slot(lines, frame_rate)
        slots.append(slot)
        data.append((_csv_rows(lines, slot.channels, raw), raw))
        ends.append(_end(lines))
    markers, counts = _csv_markers(marker_lines)
    complete, frames, end, reason = _end(marker_lines)
    complete = complete and all(e[0] for e in ends)
    if frames is None:
        frames = max((len(d) * s.frames_per_row for (d, _), s in zip(data, slots)), default=0)
    attrs.update(end=end, end_reason=reason, complete=int(complete))
    raw = bool(data) and data[0][1]
    codes = [d for d, _ in data] if raw else None
    values = None if raw else [d for d, _ in data]
    stats = {k: counts[k] for k in _STATS if k in counts}
    return Recording(slots, frame_rate, codes, values, _markers(markers, frame_rate),
                     _gaps(counts, markers), stats, frames, complete, attrs)
