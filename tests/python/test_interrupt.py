"""Ctrl-C (SIGINT) during a read or a stream: KeyboardInterrupt comes within the stop's time,
the rack is stopped before the program goes on, and the program closes cleanly. A signal
handler of the program's own runs while a read waits, may use the rack, and may end the read."""

import os
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import sys, time, kvda
rack = kvda.Rack(sys.argv[1])
rack.divisor = 480
print("reading", flush=True)
try:
    if sys.argv[2] == "read":
        rack.read(seconds=60)
    else:
        with rack.stream() as stream:
            for block in stream:
                pass
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
    time.sleep(0.5)  # the rack must be stopped already, before close
rack.close()
print("closed", flush=True)
"""


@pytest.mark.parametrize("how", ["read", "stream"])
def test_ctrl_c_stops_the_rack_and_closes_cleanly(sim, how):
    child = subprocess.Popen([sys.executable, "-c", CHILD, sim.address, how],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "reading"
        assert sim.wait_for("stream started", 10)
        time.sleep(0.5)
        before = len(sim.lines())
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:1] == ["interrupted"], child.stderr.read()
        # The library's stop waits for 100 ms of quiet; the interrupt is seen within 5 ms.
        assert float(words[1]) - sent < 1.0
        assert sim.wait_for("stream stopped", 0.3, after=before), sim.log
        out, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(5)
    assert out.strip() == "closed" and child.returncode == 0, err


class Raised(Exception):
    pass


def test_a_signal_handler_may_use_the_rack_while_a_read_waits(sim):
    import kvda
    seen = []

    def handler(signum, frame):
        seen.append(rack.info()["clock"]["divisor"])  # the library, from inside the read
        if len(seen) == 3:
            # No fourth alarm while the read stops the rack on its way out (slow in a
            # sanitizer build).
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Raised()

    with kvda.Rack(sim.address) as rack:
        rack.divisor = 480
        previous = signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
        try:
            with pytest.raises(Raised):
                rack.read(seconds=60)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert seen == [480, 480, 480]
        # The read stopped the rack on its way out: the next one starts afresh.
        assert rack.read(frames=6400).complete
