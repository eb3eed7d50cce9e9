"""Faults on the way from the rack to Python: packets lost on the network, external sync, a
reader that falls a whole ring behind, and a rack that disappears. Each is seen in the samples,
the markers and the flags, never passed off as data."""

import threading
import time

import numpy as np
import pytest

import kvda
from conftest import same_rows

PACKET = 64  # frames per version-3 packet


def stream_all(rack, frames, block_frames=4096, **options):
    with rack.stream(block_frames=block_frames, frames=frames, **options) as stream:
        return list(stream)


def joined(blocks, n):
    return np.concatenate([b.slot(n) for b in blocks])


def rows_in(spans, frames_per_row, rows):
    """Rows of a slot that start inside the frame spans."""
    hit = np.zeros(rows, dtype=bool)
    for first, length in spans:
        hit[-(-first // frames_per_row):-(-(first + length) // frames_per_row)] = True
    return hit


def test_dropped_packets_are_gaps_exactly_where_they_were_dropped(racksim):
    every = 50
    lossy = racksim("--fault", "drop-every=%d" % every)
    clean = racksim()
    frames = 200 * PACKET * 10
    with kvda.Rack(lossy.address) as rack:
        rack.divisor = 480
        blocks = stream_all(rack, frames)
    with kvda.Rack(clean.address) as rack:
        rack.divisor = 480
        reference = rack.read(frames=frames)

    # The simulator drops its data packets number every-1, 2*every-1, ...
    dropped = [(p * PACKET, PACKET) for p in range(every - 1, frames // PACKET, every)]
    markers = [m for b in blocks for m in b.markers]
    assert [(m.frame, m.frames) for m in markers] == dropped
    assert {m.kind for m in markers} == {"lost"}
    assert sum(b.frames for b in blocks) == frames
    assert [b.first_frame for b in blocks] == list(range(0, frames, 4096))
    for b in blocks:
        in_block = [d for d in dropped if b.first_frame <= d[0] < b.first_frame + b.frames]
        assert b.data_lost == bool(in_block)
        assert b.gaps == kvda.Gaps(PACKET * len(in_block), 0, 0)
    assert blocks[-1].stats["lost_packets"] == len(dropped)
    for s in reference.slots:
        values = joined(blocks, s.number)
        assert values.shape == reference.slot(s.number).shape
        gap = rows_in(dropped, s.frames_per_row, len(values))
        assert np.isnan(values[gap]).all()
        # Everything else is exactly what the rack sent: the lossless stream's samples.
        assert same_rows(values[~gap], reference.slot(s.number)[~gap])
        codes = np.concatenate([b.codes(s.number) for b in blocks])
        assert (codes[gap] == kvda.MISSING_CODE).all()


def test_external_sync_markers_stand_at_their_frames(racksim):
    sim = racksim("--fault", "ext-sync-period=1000:250")
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        rec = rack.read(frames=100000)
    expected = sorted([(k * 1000, "ext_high") for k in range(1, 100)] +
                      [(k * 1000 + 250, "ext_low") for k in range(100)])
    assert [(m.frame, m.kind) for m in rec.markers] == expected
    assert all(m.frames == 0 and m.time == m.frame / 100000 for m in rec.markers)
    assert not rec.data_lost


def test_a_reader_a_whole_ring_behind_is_told(sim):
    # The smallest ring holds 0.4 s of the default rack at its fastest clock; the consumer
    # sleeps for longer than that after its first block.
    with kvda.Rack(sim.address, ring=1 << 20) as rack:
        with rack.stream(block_frames=65536) as stream:
            blocks = [next(stream)]
            time.sleep(1.5)
            for _, block in zip(range(40), stream):
                blocks.append(block)
                if block.gaps.overrun:
                    break
    behind = blocks[-1]
    assert behind.gaps.overrun > 0 and behind.data_lost
    assert behind.backlog.ring_share >= 1
    gaps = [m for m in behind.markers if m.kind == "overrun"]
    assert gaps and sum(m.frames for m in gaps) == behind.gaps.overrun
    assert [b.first_frame for b in blocks] == [65536 * i for i in range(len(blocks))]
    for s in stream.slots:
        values = behind.slot(s.number)
        spans = [(m.frame - behind.first_frame, m.frames) for m in gaps]
        gap = rows_in(spans, s.frames_per_row, len(values))
        assert gap.any() and np.isnan(values[gap]).all()


def test_a_stream_can_raise_when_the_reader_falls_a_ring_behind(sim):
    with kvda.Rack(sim.address, ring=1 << 20) as rack:
        with rack.stream(block_frames=65536, raise_on_overrun=True) as stream:
            next(stream)
            time.sleep(1.5)
            with pytest.raises(kvda.OverrunError) as raised:
                for _ in range(40):
                    next(stream)
    assert raised.value.block.gaps.overrun > 0
    assert "a whole ring behind" in str(raised.value)
    assert isinstance(raised.value, kvda.Error)


def test_a_rack_that_disappears_mid_read_raises_within_bounds(sim):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        killed = []
        timer = threading.Timer(1.0, lambda: (killed.append(time.monotonic()), sim.kill()))
        timer.start()
        try:
            with pytest.raises(kvda.Error) as raised:
                rack.read(seconds=60)
        finally:
            timer.join()
        after = time.monotonic() - killed[0]
    # Two seconds without frames (from the last one, a poll or so before the kill), then a stop
    # that the dead connection refuses at once (the library's request time-out bounds it at 5 s).
    assert 1.9 <= after < 2.0 + 5.0 + 1.0
    assert str(raised.value).startswith("no data from the rack for 2.")
    assert "cannot stop acquisition" in str(raised.value)
    assert raised.value.code is not None and raised.value.code < 0
