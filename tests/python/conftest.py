"""Shared pieces of the kvda package's tests: kvda-racksim processes on loopback addresses of
their own, the kvda tool, the default rack's signals and a sine fit."""

import os
import random
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pytest

RACKSIM = os.environ["KVDA_RACKSIM"]
TOOL = os.environ["KVDA_TOOL"]


def _free_loopback():
    for _ in range(50):
        address = "127.%d.%d.%d" % (random.randint(100, 199), random.randint(1, 254),
                                    random.randint(1, 254))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((address, 3666))
                return address
            except OSError:
                continue
    raise RuntimeError("no free loopback address")


class RackSim:
    """kvda-racksim on an address of its own, started with its command-line options."""

    def __init__(self, *options):
        for _ in range(20):
            self.address = _free_loopback()
            self.process = subprocess.Popen([RACKSIM, "--address", self.address, *options],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True)
            self._lines = []
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            if self.wait_for("listening", 5) and self.process.poll() is None:
                return
            self.stop()
            if self.process.returncode == 2:
                raise RuntimeError("kvda-racksim refused its options: %s" % self.log)
        raise RuntimeError("kvda-racksim did not start")

    def _read(self):
        for line in self.process.stdout:
            self._lines.append(line.rstrip("\n"))

    @property
    def log(self):
        return "\n".join(self._lines)

    def lines(self):
        return list(self._lines)

    def wait_for(self, text, seconds, after=0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(text in line for line in self._lines[after:]):
                return True
            if self.process.poll() is not None and not self._reader.is_alive():
                return False
            time.sleep(0.01)
        return False

    def kill(self):
        """Ends it at once, as a rack that loses power."""
        self.process.kill()
        self.process.wait(5)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self._reader.join(5)


@pytest.fixture
def racksim():
    """racksim(*options): a started simulator, stopped after the test."""
    started = []

    def start(*options):
        sim = RackSim(*options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(racksim):
    """The default rack."""
    return racksim()


def run_tool(*args, timeout=60):
    """Runs `kvda ARGS...` to its end; returns the CompletedProcess."""
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout)


def default_signal(slot, channel):
    """(amplitude, frequency, mean or None) of the default rack's channel, in its range's units
    (kvda-racksim's documented default rack)."""
    f = 5.0 + 2.5 * channel
    if slot == 0:
        return 5.0, f, 0.25 * (channel % 4)
    if slot == 1:
        return 4.0, f, -0.5
    if slot == 2:
        return 0.05, 50.0, None  # the bridge's mean is its potentiometer's offset
    return 1.0, f, 0.8


def fit_sine(x, rate):
    """(frequency, amplitude, mean) of a sampled sine: the frequency from the upward zero
    crossings (with hysteresis, so that quantisation near zero does not count twice), amplitude
    and mean from a least-squares fit at that frequency. NaN samples are skipped."""
    x = np.asarray(x, dtype=np.float64)
    i = np.flatnonzero(~np.isnan(x))
    y = x[i] - np.mean(x[i])
    h = 0.3 * np.std(y)
    side = np.where(y < -h, -1, np.where(y >= 0, 1, 0))
    events = np.flatnonzero(side)
    rising = events[1:][(side[events[1:]] == 1) & (side[events[:-1]] == -1)]
    rising = rising[rising > 0]
    before = rising - 1
    t = (i[before] + (-y[before]) / (y[rising] - y[before]) * (i[rising] - i[before])) / rate
    frequency = (len(t) - 1) / (t[-1] - t[0])
    phase = 2 * np.pi * frequency * i / rate
    basis = np.column_stack((np.sin(phase), np.cos(phase), np.ones(len(i))))
    (s, c, mean), *_ = np.linalg.lstsq(basis, x[i], rcond=None)
    return frequency, float(np.hypot(s, c)), float(mean)


def expect_default_signals(recording, slot):
    """Every channel of the slot carries the default rack's sine: frequency (0.5 %), amplitude
    (1 %, the bridge's few dozen codes 3 %) and mean (0.01 in the range's units)."""
    values = recording.slot(slot)
    for c in range(values.shape[1]):
        amplitude, frequency, mean = default_signal(slot, c)
        f, a, m = fit_sine(values[:, c], recording.rate(slot))
        where = "slot %d channel %d" % (slot, c)
        assert f == pytest.approx(frequency, rel=0.005), where
        assert a == pytest.approx(amplitude, rel=0.03 if slot == 2 else 0.01), where
        if mean is not None:
            assert m == pytest.approx(mean, abs=0.01), where


#: Sanitizer builds: the instrumented interpreter, receiver and simulator may not keep up with
#: the rack's fastest clock on a small machine; what they lose must then be marked.
SANITIZED = os.environ.get("KVDA_TESTS_SANITIZED") == "1"


def missing_outside_markers(recording, slot):
    """Rows of the slot with a missing sample whose frames no gap marker covers."""
    per_row = recording.slots[[s.number for s in recording.slots].index(slot)].frames_per_row
    gaps = [(m.frame, m.frame + m.frames) for m in recording.markers if m.is_gap and m.frames]
    rows = np.flatnonzero(np.isnan(recording.slot(slot)).any(axis=1))
    return [int(r) for r in rows
            if not any(a < (r + 1) * per_row and r * per_row < b for a, b in gaps)]


def same_rows(a, b):
    """Equal arrays, NaN equal to NaN."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
