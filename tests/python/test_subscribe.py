"""kvda.subscribe and kvda.Remote against `kvda serve` and kvda-racksim on loopback: the served
samples are the simulator's (compared with a twin simulator read directly, in a thread while
the server runs), missed blocks are NaN behind lost gap markers, racks stay apart, a stream's
end ends the iteration and says why, and the control requests work or fail clearly."""

import json
import os
import re
import signal
import struct
import subprocess
import threading
import time

import numpy as np
import pytest
import zmq

import kvda
from conftest import TOOL, default_signal, fit_sine, same_rows

PACKET = 64  # frames per version-3 packet


class Serve:
    """`kvda serve RACK` on ports of the system's choosing, read back from what it prints."""

    def __init__(self, rack, *args):
        self.process = subprocess.Popen(
            [TOOL, "serve", rack, "--publish", "tcp://127.0.0.1:*", "--control",
             "tcp://127.0.0.1:*", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 20
        while not any("control: " in line for line in self.lines):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("kvda serve did not start: %s" % self.text)
            time.sleep(0.01)
        self.publish = self._after("data:    ")
        self.control = self._after("control: ")
        self.stream_id = int(self._after(", stream "), 16)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def _after(self, label):
        line = next(line for line in self.lines if label in line)
        return line.split(label, 1)[1].split()[0]

    @property
    def text(self):
        return "\n".join(self.lines)

    def stop(self):
        """SIGTERM; its exit status."""
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(20)
        self._reader.join(5)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(5)
        self._reader.join(5)


@pytest.fixture
def serve():
    """serve(rack, *args): a started `kvda serve`, ended after the test."""
    started = []

    def start(rack, *args):
        s = Serve(rack, *args)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


class Twin:
    """What a simulator of the same options sends from its stream's start: a direct read in a
    thread of its own, started beside the server so that both take the same time."""

    def __init__(self, sim, divisor, frames):
        self.recording = None
        self.error = None

        def read():
            try:
                with kvda.Rack(sim.address) as rack:
                    rack.divisor = divisor
                    self.recording = rack.read(frames=frames)
            except Exception as e:  # reported by result()
                self.error = e

        self._thread = threading.Thread(target=read)
        self._thread.start()

    def result(self):
        self._thread.join(60)
        assert self.error is None and self.recording is not None and self.recording.complete
        return self.recording


def collect(subscription, until_frame, seconds=20, after=None):
    """Blocks of the subscription that end at `until_frame` or before (at least one), within
    `seconds`; the first block past them goes into `after`."""
    blocks = []
    deadline = time.monotonic() + seconds
    for block in subscription:
        end = block.first_frame + block.frames
        if end > until_frame and blocks:
            if after is not None:
                after.append(block)
            break
        blocks.append(block)
        if end >= until_frame or time.monotonic() > deadline:
            break
    return blocks


def rows_of(blocks, n):
    return np.concatenate([b.slot(n) for b in blocks])


def expect_contiguous(blocks):
    for a, b in zip(blocks, blocks[1:]):
        assert b.sequence == a.sequence + 1
        assert b.first_frame == a.first_frame + a.frames
        for s in a.slots:
            assert b.first_row(s.number) == a.first_row(s.number) + len(a.slot(s.number))


def expect_sent(blocks, reference, gap_rows=None):
    """The blocks' rows are the reference's rows of the same frames, exactly; NaN where
    gap_rows(slot) says."""
    for s in blocks[0].slots:
        first = blocks[0].first_row(s.number)
        values = rows_of(blocks, s.number)
        sent = reference.slot(s.number)[first:first + len(values)]
        assert len(sent) == len(values), "the reference is too short"
        gap = np.zeros(len(values), dtype=bool) if gap_rows is None else gap_rows(s, first,
                                                                                 len(values))
        assert np.isnan(values[gap]).all()
        assert same_rows(values[~gap], sent[~gap]), "slot %d" % s.number


def run_tool(*args):
    return subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def test_record_monitor_and_python_at_once_hold_the_simulators_samples(racksim, serve, tmp_path):
    divisor, limit = 480, 250000  # 100000 frames/s; 2.5 s of the run
    sim, twin = racksim(), racksim()
    reference = Twin(twin, divisor, limit)
    server = serve(sim.address, "--divisor", str(divisor))
    path = str(tmp_path / "served.h5")
    recorder = run_tool("record", "--from", server.publish, "-o", path, "--seconds", "1")
    monitor = run_tool("monitor", server.publish, "--once", "--json", "--seconds", "1")
    rest = []
    with kvda.subscribe(server.publish) as sub:
        blocks = collect(sub, limit, after=rest)
        out, err = recorder.communicate(timeout=60)
        assert recorder.returncode == 0, out + err
        shown, err = monitor.communicate(timeout=60)
        assert monitor.returncode == 0, shown + err
        assert server.stop() == 0
        started = time.monotonic()
        rest += list(sub)
        assert time.monotonic() - started < 5
        ends = dict(sub.ends)

    # The Python subscriber's blocks: one stream, every block in order, nothing missing.
    assert {(b.endpoint, b.stream_id) for b in blocks} == {(server.publish, server.stream_id)}
    expect_contiguous(blocks + rest)
    assert not any(b.missed or b.markers or b.data_lost for b in blocks)
    assert all(b.complete and b.slot(0).dtype == np.float32 for b in blocks)
    with pytest.raises(ValueError):
        blocks[0].codes(0)  # the server sends values, not codes
    # The server's end ends the iteration and says why.
    assert rest[-1].end is not None and rest[-1].end.reason == "shutdown"
    assert ends == {(server.publish, server.stream_id): rest[-1].end}

    # kvda record --from recorded the same frames of the same run, sample for sample.
    span = re.search(r"stream ([0-9a-f]{16}) run (\d+), frames (\d+) to (\d+) of the run", out)
    assert span, out
    assert int(span.group(1), 16) == server.stream_id and int(span.group(2)) == blocks[0].run
    first, end = int(span.group(3)), int(span.group(4))
    assert end - first == 100032  # a second in whole packets
    rec = kvda.load(path)
    assert rec.complete and not rec.data_lost and rec.frames == end - first
    ours = blocks[0].first_frame
    both = (max(first, ours), min(end, blocks[-1].first_frame + blocks[-1].frames))
    assert both[1] - both[0] >= 50000, (first, end, ours)
    for s in rec.slots:
        per_row = s.frames_per_row
        a = rec.slot(s.number)[(both[0] - first) // per_row:(both[1] - first) // per_row]
        ours_rows = rows_of(blocks, s.number)
        b = ours_rows[(both[0] - ours) // per_row:(both[1] - ours) // per_row]
        assert len(a) == (both[1] - both[0]) // per_row and same_rows(a, b)

    # Both are what the simulator sends, exactly, and its signals.
    expect_sent(blocks, reference.result())
    frequency = default_signal(1, 15)[1]
    f, amplitude, mean = fit_sine(rows_of(blocks, 1)[:, 15], blocks[0].rate(1))
    assert f == pytest.approx(frequency, rel=0.005)
    assert amplitude == pytest.approx(default_signal(1, 15)[0], rel=0.01)
    assert mean == pytest.approx(default_signal(1, 15)[2], abs=0.01)

    # The monitor saw the same stream, and no block of it went missing there.
    streams = json.loads(shown)["streams"]
    assert len(streams) == 1 and int(streams[0]["stream_id"], 16) == server.stream_id
    assert streams[0]["dropped_blocks"] == 0


def test_a_subscriber_that_stops_reading_gets_gaps_for_exactly_the_blocks_it_missed(
        racksim, serve):
    divisor, limit = 240, 800000  # 200000 frames/s; 4 s of the run
    sim, twin = racksim(), racksim()
    reference = Twin(twin, divisor, limit)
    server = serve(sim.address, "--divisor", str(divisor), "--hwm", "20")
    with kvda.subscribe(server.publish, hwm=20) as sub:
        blocks = collect(sub, 0)
        while blocks[-1].first_frame < blocks[0].first_frame + 100000:
            blocks.append(next(sub))
        time.sleep(2)
        blocks += collect(sub, limit)
    with kvda.Remote(server.control) as remote:
        status = remote.status()
    assert server.stop() == 0

    block_frames = blocks[0].frames
    expect_contiguous(blocks)
    missed = [b for b in blocks if b.missed]
    assert len(missed) > 50
    for b in blocks:
        if b.missed:
            assert [(m.frame, m.kind, m.frames) for m in b.markers] == [
                (b.first_frame, "lost", block_frames)]
            assert b.gaps == kvda.Gaps(block_frames, 0, 0) and b.data_lost
            assert b.host_time_ns is None
            assert all(np.isnan(b.slot(s.number)).all() for s in b.slots)
        else:
            assert not b.markers and not b.data_lost and b.host_time_ns > 0
    missing = {b.sequence for b in missed}

    def gap_rows(s, first, rows):
        gap = np.zeros(rows, dtype=bool)
        for b in blocks:
            if b.sequence in missing:
                r = b.first_row(s.number) - first
                gap[r:r + len(b.slot(s.number))] = True
        return gap

    expect_sent(blocks, reference.result(), gap_rows)
    # The server lost nothing: only this subscriber missed blocks.
    assert status["gaps"] == {"lost_frames": 0, "overrun_frames": 0, "invalid_frames": 0}
    assert status["statistics"]["lost_packets"] == 0


def test_two_racks_through_one_subscription_stay_apart(racksim, serve):
    first = serve(racksim().address, "--divisor", "480")
    second = serve(racksim().address, "--divisor", "960", "--channels", "1=4")
    assert first.stream_id != second.stream_id
    per_stream = {first.stream_id: [], second.stream_id: []}
    with kvda.subscribe(first.publish, second.publish) as sub:
        deadline = time.monotonic() + 20
        for block in sub:
            per_stream[block.stream_id].append(block)
            if min(sum(b.frames for b in v) for v in per_stream.values()) >= 50000 or \
                    time.monotonic() > deadline:
                break
        assert first.stop() == 0 and second.stop() == 0
        for block in sub:
            per_stream[block.stream_id].append(block)
        ends = sub.ends
    for server, rate, channels in ((first, 100000, 16), (second, 50000, 4)):
        blocks = per_stream[server.stream_id]
        assert {b.endpoint for b in blocks} == {server.publish}
        expect_contiguous(blocks)
        assert not any(b.missed or b.markers for b in blocks[:-1])
        assert all(b.frame_rate == rate and b.slot(1).shape[1] == channels for b in blocks)
        assert ends[(server.publish, server.stream_id)].reason == "shutdown"
        assert blocks[-1].end.reason == "shutdown"
        values = rows_of(blocks, 1)[:, channels - 1]
        frequency = default_signal(1, channels - 1)[1]
        assert fit_sine(values, blocks[0].rate(1))[0] == pytest.approx(frequency, rel=0.01)


def test_a_killed_server_ends_its_stream_within_the_time_out(sim, serve):
    server = serve(sim.address, "--divisor", "480")
    with kvda.subscribe(server.publish, timeout=1.0) as sub:
        assert next(sub).stream_id == server.stream_id
        server.kill()
        killed = time.monotonic()
        rest = list(sub)
        after = time.monotonic() - killed
        ends = sub.ends
    assert 0.5 <= after < 2.0
    assert all(b.end is None for b in rest)
    (end,) = ends.values()
    assert end.reason == "silent" and "the server is gone" in end.message


def test_an_endpoint_where_nobody_serves_raises_within_the_time_out():
    with zmq.Context() as context, context.socket(zmq.PUB) as quiet:
        port = quiet.bind_to_random_port("tcp://127.0.0.1")
        started = time.monotonic()
        with pytest.raises(kvda.Error, match="is kvda serve running there"):
            next(kvda.subscribe("tcp://127.0.0.1:%d" % port, timeout=0.5))
        assert time.monotonic() - started < 1.5


def test_the_control_requests(sim, serve):
    server = serve(sim.address, "--divisor", "480")
    with kvda.Remote(server.control, timeout=5) as remote:
        described = remote.describe()
        assert int(described["stream_id"], 16) == server.stream_id
        assert described["rack"]["address"] == sim.address
        assert described["stream"]["divisor"] == 480
        status = remote.status()
        assert status["state"] == "running" and status["run"] == 1
        with pytest.raises(kvda.Error) as refused:
            remote.configure(divisor=960)
        assert refused.value.message and refused.value.message in str(refused.value)
        assert "running" in refused.value.message
        with kvda.subscribe(server.publish) as sub:
            next(sub)
            assert remote.stop()["run"] == 1
            rest = list(sub)
        assert rest[-1].end.reason == "stopped"
        with pytest.raises(kvda.Error, match="refused 'stop'"):
            remote.stop()
        configured = remote.configure(divisor=960, channels={0: 4}, ranges={(1, 5): 0})
        slots = configured["stream"]["slots"]
        assert configured["stream"]["divisor"] == 960 and slots[0]["channels"] == 4
        assert slots[1]["channel"][5]["range"] == 0
        assert remote.start()["run"] == 2
        with kvda.subscribe(server.publish) as sub:
            block = next(sub)
        assert block.run == 2 and block.frame_rate == 50000 and block.slot(0).shape[1] == 4
        assert remote.status()["state"] == "running"
    assert server.stop() == 0


def test_a_request_that_nobody_answers_times_out_and_the_next_one_too():
    with zmq.Context() as context, context.socket(zmq.ROUTER) as mute:
        mute.setsockopt(zmq.LINGER, 0)
        port = mute.bind_to_random_port("tcp://127.0.0.1")
        with kvda.Remote("tcp://127.0.0.1:%d" % port, timeout=0.3) as remote:
            for name in ("status", "describe"):
                started = time.monotonic()
                with pytest.raises(kvda.Error, match="no reply .* within 0.3 s"):
                    remote.request(name)
                assert 0.25 <= time.monotonic() - started < 1.5


def test_dropped_packets_reach_python_as_gaps_with_the_rest_exact(racksim, serve):
    every, divisor, limit = 50, 480, 200000
    lossy, clean = racksim("--fault", "drop-every=%d" % every), racksim()
    reference = Twin(clean, divisor, limit)
    server = serve(lossy.address, "--divisor", str(divisor))
    with kvda.subscribe(server.publish) as sub:
        blocks = collect(sub, limit)
    first, end = blocks[0].first_frame, blocks[-1].first_frame + blocks[-1].frames
    # The simulator drops its data packets number every-1, 2*every-1, ... of its stream.
    dropped = [(p * PACKET, PACKET) for p in range(every - 1, end // PACKET, every)
               if p * PACKET >= first]
    markers = [m for b in blocks for m in b.markers]
    assert [(m.frame, m.kind, m.frames) for m in markers] == [(f, "lost", n) for f, n in dropped]
    assert sum(b.gaps.lost for b in blocks) == PACKET * len(dropped)
    assert not any(b.missed for b in blocks)
    expect_contiguous(blocks)

    def gap_rows(s, first_row, rows):
        hit = np.zeros(rows, dtype=bool)
        for f, n in dropped:
            hit[-(-f // s.frames_per_row) - first_row:-(-(f + n) // s.frames_per_row) -
                first_row] = True
        return hit

    expect_sent(blocks, reference.result(), gap_rows)
