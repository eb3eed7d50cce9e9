"""kvda.plot and `python3 -m kvda plot`: a PNG with one panel per slot, time in seconds, the
units, gaps shaded where the data is missing and markers drawn; long recordings as min/max per
pixel column."""

import subprocess
import sys

import numpy as np
import pytest
from matplotlib.image import imread

import kvda
from kvda.plot import GAP_ALPHA, GAP_COLOURS

# Thirty packets in a row dropped: 1920 frames, 19.2 ms at divisor 480, some 20 pixels.
GAP_PACKETS = range(400, 430)


@pytest.fixture
def lossy_recording(racksim):
    sim = racksim("--fault", "drop=" + ",".join(str(p) for p in GAP_PACKETS),
                  "--fault", "ext-sync-period=20000:10000")
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        return rack.read(seconds=1)


def gap_tint():
    colour = np.array([int(GAP_COLOURS["lost"][i:i + 2], 16) / 255 for i in (1, 3, 5)])
    return (1 - GAP_ALPHA) * 1.0 + GAP_ALPHA * colour


def test_plot_draws_every_slot_with_its_gap_and_markers(lossy_recording, tmp_path):
    rec = lossy_recording
    # The thirty lost packets, as one marker or as several that follow each other (a reader that
    # looked at the ring while the receiver was filling them in marks each part as it came).
    lost = [m for m in rec.markers if m.kind == "lost"]
    assert all(a.frame + a.frames == b.frame for a, b in zip(lost, lost[1:]))
    gap = lost[0]
    assert (gap.frame, sum(m.frames for m in lost)) == (400 * 64, 30 * 64)
    # The rack's external sync level is high across the gap: its markers are the simulator's,
    # however the reader's looks at the ring split the gap.
    ext = sorted([(k * 20000, "ext_high") for k in range(1, 5)] +
                 [(k * 20000 + 10000, "ext_low") for k in range(5)])
    assert [(m.frame, m.kind) for m in rec.markers if m.kind.startswith("ext")] == ext
    width = 30 * 64 / 100000
    path = tmp_path / "run.png"
    fig = kvda.plot(rec, path, width=10, dpi=100)
    image = imread(path)
    assert image.shape[:2] == (980, 1000)  # 9.8 by 10 inches at 100 dpi
    assert path.stat().st_size > 20000
    axes = fig.axes
    assert len(axes) == 4 and axes[-1].get_xlabel() == "time [s]"
    assert "[mV/V]" in axes[2].get_ylabel() and "[V]" in axes[0].get_ylabel()
    height = image.shape[0]
    for ax in axes:
        bars = [c for c in ax.collections if c.get_gid() == "gap-lost"]
        assert len(bars) == 1
        spans = [p.get_extents().bounds for p in bars[0].get_paths()]
        x0, w = min(b[0] for b in spans), max(b[0] + b[2] for b in spans) - min(b[0] for b in spans)
        assert x0 == pytest.approx(gap.time) and x0 + w == pytest.approx(gap.time + width)
        for kind in ("ext_high", "ext_low"):
            lines = [c for c in ax.collections if c.get_gid() == "marker-" + kind]
            assert len(lines) == 1
            assert [s[0, 0] for s in lines[0].get_segments()] == \
                   [m.time for m in rec.markers if m.kind == kind]
        # In the image, the middle of the gap is the gap's tint from the panel's bottom to top:
        # nothing else is drawn where every sample is missing.
        (px, top), = ax.transData.transform([(gap.time + width / 2, ax.get_ylim()[1])])
        (_, bottom), = ax.transData.transform([(0, ax.get_ylim()[0])])
        column = image[int(height - top) + 3:int(height - bottom) - 3, int(px), :3]
        seen = np.median(column, axis=0)
        assert np.abs(seen - gap_tint()).max() < 0.02, \
            (seen, px, [(m.kind, m.frame, m.frames) for m in rec.markers if m.kind != "ext_high"
                        and m.kind != "ext_low"])
        (before, _), = ax.transData.transform([(gap.time - 0.05, 0)])
        beside = image[int(height - top) + 3:int(height - bottom) - 3, int(before), :3]
        tinted = np.abs(beside - gap_tint()).max(axis=1) < 0.02
        assert tinted.mean() < 0.1  # beside the gap: background and traces, no shade


def test_a_long_recording_is_drawn_as_min_and_max_per_pixel_column(sim, tmp_path):
    with kvda.Rack(sim.address) as rack:
        rec = rack.read(seconds=2)  # slot 3: 250000 rows
    fig = kvda.plot(rec, tmp_path / "long.png", width=8, dpi=100)
    ax = fig.axes[3]
    envelopes = [c for c in ax.collections if c.get_gid() is None]
    assert len(envelopes) == 4  # one band per channel
    points = sum(len(p.vertices) for c in envelopes for p in c.get_paths())
    assert points < 4 * 4 * 800
    lo = min(p.vertices[:, 1].min() for p in envelopes[0].get_paths())
    hi = max(p.vertices[:, 1].max() for p in envelopes[0].get_paths())
    assert lo == pytest.approx(float(np.nanmin(rec.slot(3)[:, 0])))
    assert hi == pytest.approx(float(np.nanmax(rec.slot(3)[:, 0])))


def test_python_m_kvda_plot_draws_a_recorded_file(sim, tmp_path):
    from conftest import run_tool
    p = run_tool("record", sim.address, "-o", str(tmp_path / "r.h5"), "--seconds", "0.5",
                 "--divisor", "480", "--quiet")
    assert p.returncode == 0, p.stderr
    out = tmp_path / "r.png"
    done = subprocess.run([sys.executable, "-m", "kvda", "plot", str(tmp_path / "r.h5"), "-o",
                           str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert imread(out).shape[1] == 1200 and out.stat().st_size > 20000
    bad = subprocess.run([sys.executable, "-m", "kvda", "plot", str(tmp_path / "none.h5")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and "cannot read" in bad.stderr
