"""kvda.Rack: opening and its failures, the rack's description (the same as `kvda info
--json`), slot settings and the clock divisor reaching the rack, and the documentation."""

import ctypes
import inspect
import json

import numpy as np
import pytest

import kvda
from conftest import fit_sine, run_tool


@pytest.mark.parametrize("options", [
    (),
    ("--rack-version", "2", "--slot", "4=10:ABC-7", "--slot", "5=99"),
    ("--fault", "image-fail=1", "--eeprom-pair", "3:2:0=nan:0"),
], ids=["default", "version2-unknown-module", "unusable-calibration"])
def test_info_is_what_kvda_info_json_gives(racksim, options):
    sim = racksim(*options)
    tool = run_tool("info", sim.address, "--json")
    assert tool.returncode == 0, tool.stderr
    with kvda.Rack(sim.address) as rack:
        info = rack.info()
    assert info == json.loads(tool.stdout)
    assert info["identification"].startswith("RT_RACK_v")


def test_slots_describe_the_modules(sim):
    with kvda.Rack(sim.address) as rack:
        slots = rack.slots
        assert [s.number for s in slots] == [0, 1, 2, 3]
        assert [s.model for s in slots] == ["kvda10a", "kvda17", "kvda85a", "kvda34"]
        s0, s1, s2 = slots[:3]
        assert s0.serial == "SIM10A-00001" and s0.adc_bits == 16 and s1.adc_bits == 18
        assert (s0.channels, s0.max_channels, s0.decimated) == (16, 32, True)
        assert s0.rate == 31250 and s1.rate == 62500
        assert s0.ranges[1] == kvda.Range(1, -2.56, 2.56, 0, "V")
        assert s2.ranges[0].unit == "mV/V" and s2.ranges[4].hi == 2.5
        assert s0.channel_ranges == [0] * 16


def test_a_slot_without_usable_calibration_gives_codes_but_no_values(racksim):
    sim = racksim("--fault", "image-fail=1")  # slot 1's pairs stay 0
    with kvda.Rack(sim.address) as rack:
        assert [s.calibration_usable for s in rack.slots] == [True, False, True, True]
        rack.divisor = 480
        rec = rack.read(frames=6400)
    assert not rec.slots[1].calibration_usable
    with pytest.raises(kvda.Error, match="slot 1 has no usable calibration"):
        rec.slot(1)
    assert rec.codes(1).shape == (400, 16) and (rec.codes(1) != kvda.MISSING_CODE).all()
    assert rec.slot(0).shape == (400, 16)


def test_a_second_rack_in_the_process_is_refused(sim):
    with kvda.Rack(sim.address) as rack:
        with pytest.raises(kvda.Error, match="already open in this process"):
            kvda.Rack(sim.address)
        assert rack.is_open and rack.divisor == 48
    assert not rack.is_open
    with kvda.Rack(sim.address) as again:  # closing makes room for the next one
        assert again.is_open


def test_opening_failures_carry_the_librarys_message(racksim):
    with pytest.raises(kvda.Error) as raised:
        kvda.Rack("127.254.254.254")  # nothing listens there
    assert raised.value.message.startswith("Connect to server: ")
    assert str(raised.value) == "cannot open the rack at 127.254.254.254: " + raised.value.message
    assert raised.value.code is None
    with pytest.raises(kvda.Error, match="Cannot connect to server"):
        kvda.Rack("not-an-address")
    sim = racksim()
    with pytest.raises(kvda.Error, match="Number of samples is not power of 2") as raised:
        kvda.Rack(sim.address, ring=(1 << 20) + 1)
    assert raised.value.message == "Number of samples is not power of 2"
    with pytest.raises(ValueError):
        kvda.Rack(sim.address, ring=1 << 31)


def test_configure_reaches_the_rack(sim):
    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        slot0, slot1 = rack.slots[:2]
        slot0.configure(channels=4)
        slot1.configure(range=1)
        assert slot0.channels == 4 and slot0.rate == 100000 / 4
        assert slot1.channel_ranges == [1] * 16
        rec = rack.read(seconds=1)
        info = rack.info()
    assert info["slots"][0]["channels"] == 4 and info["slots"][1]["channel_ranges"] == [1] * 16
    # Four channels of slot 0 at four times the rate, in channel order.
    assert rec.slot(0).shape == (25000, 4) and rec.rate(0) == 25000
    for c in range(4):
        f, a, _ = fit_sine(rec.slot(0)[:, c], rec.rate(0))
        assert f == pytest.approx(5 + 2.5 * c, rel=0.005) and a == pytest.approx(5, rel=0.01)
    # Slot 1 in its +-5.12 V range: the rack converts with that range's pair and the values
    # come back with it, so the 4 V sine is still 4 V.
    ch = rec.slots[1].channel[0]
    assert (ch.range, ch.lo, ch.hi) == (1, np.float32(-5.12), np.float32(5.12))
    f, a, m = fit_sine(rec.slot(1)[:, 3], rec.rate(1))
    assert f == pytest.approx(12.5, rel=0.005) and a == pytest.approx(4, rel=0.01)
    assert m == pytest.approx(-0.5, abs=0.01)


def test_configure_refusals_leave_the_slot_as_it_was(sim):
    with kvda.Rack(sim.address) as rack:
        slot0 = rack.slots[0]
        with pytest.raises(kvda.Error) as raised:
            slot0.configure(channels=3)
        assert raised.value.message and raised.value.code < 0
        with pytest.raises(ValueError, match="invalid range 7"):
            slot0.configure(range=7)
        with pytest.raises(ValueError):
            slot0.configure(channels=300)
        with pytest.raises(ValueError, match="one range per active channel"):
            slot0.configure(range=[1, 2])
        assert slot0.channels == 16 and slot0.channel_ranges == [0] * 16
        slot0.configure(range=[1, 2] * 8)
        assert slot0.channel_ranges == [1, 2] * 8


def test_divisor_reaches_the_rack(sim):
    with kvda.Rack(sim.address) as rack:
        assert rack.divisor == 48 and rack.frame_rate == 1e6
        rack.divisor = 960
        assert rack.divisor == 960 and rack.info()["clock"]["divisor"] == 960
        rec = rack.read(frames=5000)
        for bad in (47, 20000, 0, 65536 + 960):
            with pytest.raises(ValueError, match="outside the rack's limits 48 to 16383"):
                rack.divisor = bad
        assert rack.divisor == 960
        with rack.stream() as stream:
            next(stream)
            with pytest.raises(kvda.Error, match="cannot change while acquisition runs"):
                rack.divisor = 480
    assert rec.frame_rate == 50000 and rec.attributes["clock_divisor"] == 960
    assert rec.slot(1).shape == (5000 // 16, 16)


def test_a_service_mode_left_by_a_raw_init_is_cleared(sim):
    # The library keeps kvda_service_mode set for the process after a "raw:" init; a Rack
    # clears it, or it would get the raw capture instead of the modules and the stream.
    libkvda = ctypes.CDLL("libkvda.so.3.3")  # the copy the package loaded: same soname
    ctypes.c_int.in_dll(libkvda, "kvda_service_mode").value = 1
    with kvda.Rack(sim.address) as rack:
        assert ctypes.c_int.in_dll(libkvda, "kvda_service_mode").value == 0
        rack.divisor = 480
        rec = rack.read(frames=6400)
    assert [s.number for s in rec.slots] == [0, 1, 2, 3] and not rec.data_lost


def test_every_public_name_is_documented():
    assert "read" in kvda.Rack.__doc__ and "stream" in kvda.Rack.__doc__
    for name in kvda.__all__:
        obj = getattr(kvda, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            assert inspect.getdoc(obj), name
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                    assert inspect.getdoc(value), "%s.%s" % (name, member)
