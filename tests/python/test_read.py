"""rack.read against the default simulated rack: the samples are the simulator's signals in
every slot and channel, at the fastest clock and a slower one, with the right time base."""

import threading
import time

import numpy as np
import pytest

import kvda
from conftest import SANITIZED, expect_default_signals, missing_outside_markers

# Each slot's frames per row at the two clocks: decimated slots take every second frame at
# divisor 48; at 480 no slot is decimated.
FRAMES_PER_ROW = {48: {0: 32, 1: 16, 2: 32, 3: 8}, 480: {0: 16, 1: 16, 2: 16, 3: 4}}


@pytest.mark.parametrize("divisor", [48, 480])
def test_samples_are_the_simulators_signals(sim, divisor):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = divisor
        rec = rack.read(seconds=1)
    frame_rate = 48e6 / divisor
    assert rec.complete
    assert rec.frames == frame_rate
    # An instrumented build may lose packets at the fastest clock; they are then marked, and
    # every sample that is there is still the simulator's.
    lossy = SANITIZED and divisor == 48 and rec.data_lost
    if not lossy:
        assert not rec.data_lost
        assert rec.gaps == kvda.Gaps(0, 0, 0) and rec.markers == []
        assert rec.stats["lost_packets"] == 0 and rec.stats["packets"] >= rec.frames // 64
    assert [s.number for s in rec.slots] == [0, 1, 2, 3]
    for slot in range(4):
        per_row = FRAMES_PER_ROW[divisor][slot]
        values, codes = rec.slot(slot), rec.codes(slot)
        assert values.dtype == np.float32 and codes.dtype == np.uint32
        assert values.shape == codes.shape == (rec.frames // per_row, 16 if slot < 3 else 4)
        assert rec.rate(slot) == frame_rate / per_row
        time_base = rec.time(slot)
        assert time_base[0] == 0 and time_base[-1] == pytest.approx((len(values) - 1) / rec.rate(slot))
        assert missing_outside_markers(rec, slot) == []
        assert lossy or not np.isnan(values).any()
        expect_default_signals(rec, slot)


def test_reads_and_blocks_tell_the_host_time_of_their_rows(sim):
    before = time.time()
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        rec = rack.read(seconds=0.5)
        with rack.stream(block_frames=8192, frames=64 * 1024) as stream:
            blocks = list(stream)
    after = time.time()
    t = rec.time_base
    assert t.valid and t.nominal_rate_hz == 100000 and abs(t.rate_ppm) < 5000
    assert before < rec.frame_time(0) < rec.frame_time(rec.frames) < after
    assert len(rec.times(3)) == len(rec.slot(3))
    assert rec.attributes["start_time_utc"] == kvda.rack._utc_text(rec.frame_time(0))
    # A block carries the running fit as it was cut: valid once the stream has run a while.
    late = [b for b in blocks if b.time_base.valid]
    assert late and late[-1] is blocks[-1]
    b = blocks[-1]
    times = b.times(1)
    assert len(times) == len(b.slot(1))
    assert times[0] == pytest.approx(b.frame_time(b.first_frame), abs=1e-6)
    assert rec.frame_time(rec.frames) < times[0] < after


def test_values_are_the_codes_calibrated(sim):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 960
        rec = rack.read(frames=20000)
    for s in rec.slots:
        scale = np.array([c.scale for c in s.channel], dtype=np.float32)
        offset = np.array([c.offset for c in s.channel], dtype=np.float32)
        expected = rec.codes(s.number).astype(np.float32) * scale + offset
        assert np.array_equal(rec.slot(s.number), expected)
        assert s.units == (["mV/V"] * 16 if s.number == 2 else ["V"] * s.channels)


def test_other_threads_run_while_a_read_waits(sim):
    counted = []
    done = threading.Event()

    def count():
        n = 0
        while not done.is_set():
            n += 1
            time.sleep(0.001)
        counted.append(n)

    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        counter = threading.Thread(target=count)
        counter.start()
        try:
            rack.read(seconds=1)
        finally:
            done.set()
            counter.join(5)
    assert counted and counted[0] > 200  # a thread starved by the GIL would count a handful


def test_reads_follow_one_another(sim):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        first = rack.read(frames=6400)
        second = rack.read(frames=6400)
    # Every stream starts at the simulator's frame 0, so two reads hold the same samples.
    for s in first.slots:
        assert np.array_equal(first.codes(s.number), second.codes(s.number))


def test_bad_arguments_are_refused_before_the_rack(sim):
    with kvda.Rack(sim.address) as rack:
        with pytest.raises(ValueError):
            rack.read()
        with pytest.raises(ValueError):
            rack.read(seconds=1, frames=10)
        with pytest.raises(ValueError):
            rack.read(frames=100, block_frames=100)
        with pytest.raises(ValueError):
            rack.stream(block_frames=0)
