"""rack.balance: every bridge channel's potentiometer goes to the simulator's balance point and
its new offset brings the channel's mean to 0; failures carry the library's message."""

import numpy as np
import pytest

import kvda


def test_balance_finds_the_balance_points_and_zeroes_the_means(sim):
    with kvda.Rack(sim.address) as rack:
        # A clock that a sanitizer build's receiver keeps up with on a crowded machine: the
        # balance takes only the words that reach the ring within its wait bound.
        rack.divisor = 192
        results = rack.balance()
        rack.divisor = 480
        rec = rack.read(seconds=1)
    assert [(r.slot, r.channel) for r in results] == [(2, c) for c in range(16)]
    for r in results:
        # The default rack's bridge channel c reads mid-scale at potentiometer 96 + 5c.
        assert abs(r.potentiometer - (96 + 5 * r.channel)) <= 1, r
        assert r.range == 0 and isinstance(r.offset, float)
    values = rec.slot(2)
    scale = np.array([c.scale for c in rec.slots[2].channel])
    offset = np.array([c.offset for c in rec.slots[2].channel], dtype=np.float32)
    assert np.array_equal(offset, np.array([r.offset for r in results], dtype=np.float32))
    # The new offsets map each channel's mean reading to 0 (the 50 Hz sine averages out).
    assert (np.abs(values.mean(axis=0)) < 2 * np.abs(scale)).all()


def test_balance_without_a_bridge_module_is_refused(racksim):
    sim = racksim("--empty", "--slot", "0=10a")
    with kvda.Rack(sim.address) as rack:
        with pytest.raises(kvda.Error) as raised:
            rack.balance()
    assert raised.value.message == "No kvda85 modules" and raised.value.code == -2
