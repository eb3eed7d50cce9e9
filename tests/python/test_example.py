"""examples/acquire.py runs against the simulated rack as its documentation says."""

import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.environ["KVDA_SOURCE_DIR"], "examples", "acquire.py")


def run(*args):
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True,
                          timeout=120)


def test_it_prints_the_inventory_and_the_input_values(sim, tmp_path):
    picture = tmp_path / "run.png"
    done = run(sim.address, "4", "0", "2", "480", "-o", str(picture))
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "Device: RT_RACK_v3. kvda-racksim" in out
    assert "clock: 48000000 Hz / 480 (divisors 48 to 16383)" in out
    assert "slot 3: kvda34, 4 channels at 25000.0 Hz, 50000 rows, means [V]:" in out
    # The default rack's slot 0 sines ride on 0, 0.25, 0.5, 0.75 V; over whole
    # periods (two seconds) the means are those offsets.
    line = next(l for l in out.splitlines() if l.startswith("slot 0:"))
    means = [float(m) for m in line.rsplit(":", 1)[1].split()]
    assert means == pytest.approx([0, 0.25, 0.5, 0.75], abs=0.01)
    assert picture.stat().st_size > 10000


def test_a_failed_connection_is_reported():
    done = run("127.254.254.253")
    assert done.returncode == 1
    assert "acquire: cannot open the rack at 127.254.254.253: Connect to server" in done.stderr
