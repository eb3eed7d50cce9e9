"""kvda.load: recordings written by `kvda record` (HDF5 and CSV, values and raw codes) come
back as the same Recording that rack.read gives for the same stream (the simulator's stream is
the same from every start, lost packets included), and files with later additions (units,
variable-length strings, unfinished .part files) still load."""

import os
import shutil
import time

import h5py
import numpy as np
import pytest

import kvda
from conftest import SANITIZED, expect_default_signals, run_tool, same_rows

FRAMES = 64000


def record(sim, path, *options):
    p = run_tool("record", sim.address, "-o", str(path), "--frames", str(FRAMES), "--divisor",
                 "480", "--quiet", *options)
    assert p.returncode == 0, p.stderr + p.stdout
    return kvda.load(path)


def read(sim):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        return rack.read(frames=FRAMES)


def expect_same(loaded, direct, codes):
    assert [s.number for s in loaded.slots] == [s.number for s in direct.slots]
    assert loaded.frames == direct.frames == FRAMES
    assert loaded.complete and direct.complete
    assert loaded.frame_rate == direct.frame_rate
    assert loaded.markers == direct.markers
    assert loaded.gaps == direct.gaps and loaded.data_lost == direct.data_lost
    assert set(loaded.stats) == set(direct.stats)
    for a, b in zip(loaded.slots, direct.slots):
        n = a.number
        assert (a.model, a.serial, a.adc_bits, a.channels, a.rate, a.frames_per_row) == \
               (b.model, b.serial, b.adc_bits, b.channels, b.rate, b.frames_per_row)
        assert a.channel == b.channel and a.units == b.units
        assert same_rows(loaded.slot(n), direct.slot(n)), n
        assert np.array_equal(loaded.time(n), direct.time(n))
        if codes:
            assert same_rows(loaded.codes(n), direct.codes(n)), n
        else:
            with pytest.raises(ValueError):
                loaded.codes(n)


@pytest.mark.parametrize("name,options,codes", [
    ("run.h5", (), False),
    ("run.csv", (), False),
    ("raw.h5", ("--raw",), True),
    ("raw.csv", ("--raw",), True),
])
def test_a_recorded_file_loads_as_what_read_gives(racksim, tmp_path, name, options, codes):
    sim = racksim("--fault", "drop-every=40")
    loaded = record(sim, tmp_path / name, *options)
    direct = read(sim)
    assert direct.data_lost and direct.gaps.lost == 64 * (FRAMES // 64 // 40)
    expect_same(loaded, direct, codes)
    attrs = loaded.attributes
    assert attrs["identification"] == "RT_RACK_v3. kvda-racksim" and attrs["end"] == "complete"
    assert attrs["clock_divisor"] == 480 and attrs["address"] == sim.address
    assert all(not isinstance(v, bytes) for v in attrs.values())


def test_loaded_samples_are_the_simulators_signals(sim, tmp_path):
    rec = record(sim, tmp_path / "clean.h5")
    for s in rec.slots:
        expect_default_signals(rec, s.number)


def test_a_csv_recording_loads_from_any_of_its_files(sim, tmp_path):
    whole = record(sim, tmp_path / "r.csv")
    for name in ("r-slot0.csv", "r-markers.csv"):
        again = kvda.load(tmp_path / name)
        assert same_rows(again.slot(3), whole.slot(3))


@pytest.mark.parametrize("name", ["tb.h5", "tb.csv"])
def test_the_time_base_comes_back_from_the_file(sim, tmp_path, name):
    before = time.time()
    rec = record(sim, tmp_path / name)
    after = time.time()
    t = rec.time_base
    assert t is not None and t.valid
    assert t.nominal_rate_hz == rec.frame_rate == 100000
    # 0.64 s of looks; an instrumented simulator keeps the host's time less well.
    assert abs(t.rate_ppm) < (20000 if SANITIZED else 2000)
    assert 0 < t.residual_s < (0.05 if SANITIZED else 0.005)
    assert len(rec.time_points) >= t.points >= 2
    assert np.all(np.diff(rec.time_points["frame"]) > 0)
    # The looks' own times lie on the fitted line, to within the residual's order.
    p = rec.time_points
    fitted = rec.frame_time(p["frame"])
    assert np.median(np.abs(fitted - p["realtime_ns"] * 1e-9)) < 0.005
    assert before < rec.frame_time(0) < after
    # One time per row of a slot, rows frames_per_row frames apart.
    times = rec.times(1)
    assert len(times) == len(rec.slot(1))
    assert times[0] == rec.frame_time(0)
    # (seconds since the epoch in float64 resolve about a quarter of a microsecond)
    assert np.allclose(np.diff(times), rec.slots[1].frames_per_row / t.rate_hz, rtol=0,
                       atol=1e-6)
    assert rec.attributes["start_time_utc"].startswith(
        time.strftime("%Y-%m-%dT", time.gmtime(rec.frame_time(0))))


def test_a_recording_without_a_time_base_says_so(sim, tmp_path):
    rec, copy = recorded_copy(sim, tmp_path, "old.h5")
    with h5py.File(copy, "r+") as f:
        del f["timebase"]
    old = kvda.load(copy)
    assert old.time_base is None
    with pytest.raises(kvda.Error, match="no time base"):
        old.times(0)


def _rewrite_strings_as_variable_length(obj):
    for key, value in list(obj.attrs.items()):
        if isinstance(value, (bytes, np.bytes_)):
            del obj.attrs[key]
            obj.attrs.create(key, value.decode(), dtype=h5py.string_dtype("utf-8"))


def recorded_copy(sim, tmp_path, name, *options):
    """A recording of the default rack, and a copy of its file under `name` to change."""
    plain = tmp_path / "plain.h5"
    rec = record(sim, plain, *options)
    shutil.copy(plain, tmp_path / name)
    return rec, tmp_path / name


def _strings(obj, name, values):
    obj.attrs.create(name, values, dtype=h5py.string_dtype("utf-8"))


@pytest.mark.parametrize("raw", [False, True], ids=["values", "codes"])
def test_later_additions_to_the_hdf5_file_still_load(sim, tmp_path, raw):
    rec, later = recorded_copy(sim, tmp_path, "later.h5", *(["--raw"] if raw else []))
    with h5py.File(later, "r+") as f:
        _rewrite_strings_as_variable_length(f)
        for name in ("slot0", "slot2"):
            _rewrite_strings_as_variable_length(f[name])
        # Units per channel (none in slots 1 and 2); a file of codes says "code" there and keeps
        # the values' units in range_units.
        for name in ("slot0", "slot1", "slot2", "slot3"):
            for key in ("units", "range_units"):
                if key in f[name].attrs:
                    del f[name].attrs[key]
        if raw:
            _strings(f["slot0"], "units", ["code"] * 16)
            _strings(f["slot0"], "range_units", ["uV-test"] * 16)
            _strings(f["slot2"], "units", ["code"] * 16)
        else:
            _strings(f["slot0"], "units", ["uV-test"] * 16)
    loaded = kvda.load(later)
    assert loaded.attributes["identification"] == "RT_RACK_v3. kvda-racksim"
    assert type(loaded.attributes["identification"]) is str
    assert loaded.slots[0].serial == "SIM10A-00001" and type(loaded.slots[0].serial) is str
    assert loaded.units(0) == ["uV-test"] * 16
    # Without units of their values in the file: from the module and its range.
    assert loaded.units(1) == ["V"] * 16 and loaded.units(2) == ["mV/V"] * 16
    assert same_rows(loaded.slot(1), rec.slot(1))


def test_an_unfinished_part_file_loads_as_incomplete(sim, tmp_path):
    rec, part = recorded_copy(sim, tmp_path, "cut.h5.part")
    with h5py.File(part, "r+") as f:
        for key in ("frames", "duration_s", "end_reason"):
            del f.attrs[key]
        f.attrs["end"] = "recording"
        f.attrs["complete"] = 0
    for path in (part, tmp_path / "cut.h5"):  # the finished name finds the .part file
        loaded = kvda.load(path)
        assert not loaded.complete and loaded.attributes["end"] == "recording"
        assert loaded.frames == FRAMES
        assert same_rows(loaded.slot(3), rec.slot(3))
    os.remove(part)
    with pytest.raises(FileNotFoundError):
        kvda.load(tmp_path / "cut.h5")


def _add_unknown_gap(path, frame):
    """Adds a gap of unknown length at `frame` to a recorded file, as a version-2 rack that lost
    more frames than its frame counter tells would have it."""
    if str(path).endswith(".h5"):
        with h5py.File(path, "r+") as f:
            ds = f["markers"]
            kinds = {(k.decode() if isinstance(k, bytes) else k): v
                     for k, v in h5py.check_enum_dtype(ds.dtype["kind"]).items()}
            row = np.zeros((), dtype=ds.dtype)
            row["frame"], row["kind"], row["frames"] = frame, kinds["lost_unknown"], 0
            ds.resize((ds.shape[0] + 1,))
            ds[ds.shape[0] - 1] = row
        return
    markers = str(path)[:-4] + "-markers.csv"
    with open(markers, encoding="utf-8") as f:
        lines = f.read().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("# statistics"))
    lines.insert(at, "%d,0.1,lost_unknown,0" % frame)
    with open(markers, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


@pytest.mark.parametrize("name", ["unknown.h5", "unknown.csv"])
def test_a_gap_of_unknown_length_loads_as_lost_data_and_is_drawn(sim, tmp_path, name):
    path = tmp_path / name
    rec = record(sim, path)
    assert not rec.data_lost
    _add_unknown_gap(path, FRAMES // 2)
    loaded = kvda.load(path)
    unknown = [m for m in loaded.markers if m.kind == "lost_unknown"]
    assert [(m.frame, m.frames) for m in unknown] == [(FRAMES // 2, 0)]
    assert unknown[0].is_gap and "lost_unknown" in kvda.GAP_KINDS
    assert loaded.gaps.lost_unknown == 1 and loaded.gaps.total == 0
    assert loaded.data_lost
    fig = kvda.plot(loaded, tmp_path / "unknown.png", width=6)
    for ax in fig.axes:
        lines = [c for c in ax.collections if c.get_gid() == "gap-lost_unknown"]
        assert len(lines) == 1
        assert [s[0, 0] for s in lines[0].get_segments()] == [unknown[0].time]
