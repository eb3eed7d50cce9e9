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
# A control request's bound where the test is not about the time-out: a server that pushes
# blocks under a sanitizer on a loaded machine may take seconds to answer.
ANSWER = 30.0


class Serve:
    """`kvda serve RACK` on ports of the system's choosing, read back from what it prints."""

    def __init__(self, rack, *args, host="127.0.0.1"):
        self.process = subprocess.Popen(
            [TOOL, "serve", rack, "--publish", "tcp://%s:*" % host, "--control",
             "tcp://%s:*" % host, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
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

    def start(rack, *args, **options):
        s = Serve(rack, *args, **options)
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
        # Reading goes on while the tools finish, as a live consumer's would: one that stops
        # reading for seconds misses blocks at the high-water mark, the run's last among them.
        drain = threading.Thread(target=lambda: rest.extend(sub))
        drain.start()
        try:
            out, err = recorder.communicate(timeout=60)
            shown, err_monitor = monitor.communicate(timeout=60)
        finally:
            code = server.stop()
            stopped = time.monotonic()
            drain.join(30)
        assert not drain.is_alive() and time.monotonic() - stopped < 5
        assert recorder.returncode == 0, out + err
        assert monitor.returncode == 0, shown + err_monitor
        assert code == 0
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
    assert server.stop() == 0, server.text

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
    # The server lost nothing (its blocks say what it lost, and their statistics count the
    # packets lost on the way from the rack): only this subscriber missed blocks.
    received = [b for b in blocks if not b.missed]
    assert received[-1].stats["lost_packets"] == 0
    assert all(b.gaps.total == 0 for b in received)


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
    with kvda.Remote(server.control, timeout=ANSWER) as remote:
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
        with kvda.subscribe(server.publish, timeout=1.0) as sub:
            with pytest.raises(kvda.Error, match="is stopped .*a start request on its control"):
                next(sub)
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


def test_curve_lets_in_only_the_listed_client(sim, serve, tmp_path):
    keys, other = str(tmp_path / "keys"), str(tmp_path / "other")
    for d in (keys, other):
        made = subprocess.run([TOOL, "serve", "--make-keys", d], capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
    # 127.0.0.2 stands for an interface other than loopback, where CURVE is a must.
    server = serve(sim.address, "--divisor", "960", "--curve-key", keys + "/server.key",
                   "--curve-clients", keys + "/client.pub", "--curve-data", host="127.0.0.2")
    listed = {"server_key": keys + "/server.pub", "client_key": keys + "/client.key"}
    with kvda.Remote(server.control, timeout=ANSWER, **listed) as remote:
        assert remote.status()["state"] == "running"
    with kvda.subscribe(server.publish, **listed) as sub:
        assert next(sub).stream_id == server.stream_id
    for keys_given in ({}, {"server_key": keys + "/server.pub",
                            "client_key": other + "/client.key"}):
        with kvda.Remote(server.control, timeout=0.5, **keys_given) as remote:
            with pytest.raises(kvda.Error, match="no reply"):
                remote.status()
        with kvda.subscribe(server.publish, timeout=0.5, **keys_given) as sub:
            with pytest.raises(kvda.Error, match="no message"):
                next(sub)
    os.chmod(keys + "/client.key", 0o644)
    with pytest.raises(kvda.Error, match="may be read by others than its owner"):
        kvda.Remote(server.control, **listed)
    with pytest.raises(ValueError, match="go together"):
        kvda.subscribe(server.publish, server_key=keys + "/server.pub")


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


# A server of the test's own on the data socket's format, for messages kvda serve never sends.
HEADER = struct.Struct("<4sHHBBBBIQQQQqQQQI4xqII4IQd")
STREAM = 0x0123456789ABCDEF
SCALE, OFFSET = 0.5, -1.0


def header(kind=1, seq=0, frames=64, rows=32, channels=2, markers=0, lost=0, flags=0, end=0,
           magic=b"KVDS", version=1, size=264, slot_count=1):
    h = bytearray(HEADER.pack(magic, version, size, kind, flags, end, slot_count, 1, STREAM,
                              seq, 64 * seq, frames, 1, lost, 0, 0, markers, 0, 0, 0, 0, 0, 0, 0,
                              0, 0.0))
    h += bytes(size - len(h))
    if slot_count:
        struct.pack_into("<BBxxIQ", h, 136, 0, channels, rows, 32 * seq)
    return bytes(h)


def description(channels=2):
    slot = {"slot": 0, "type": 10, "variant": 1, "model": "kvda10a", "serial": "T1",
            "adc_bits": 16, "channels": channels, "max_channels": 32, "min_divisor": 96,
            "decimated": False, "frames_per_row": channels, "sample_rate_hz": 1e5 / channels,
            "library_sample_rate_hz": 1e5 / channels,
            "channel": [{"range": 0, "lo": -10.24, "hi": 10.24, "exponent": 0, "unit": "V",
                         "scale": SCALE, "offset": OFFSET}] * channels}
    stream = {"run": 1, "state": "running", "values": "float32", "block_frames": 64,
              "kind": "packets", "rack_version": 3, "divisor": 480, "frame_rate_hz": 1e5,
              "ring_samples": 1 << 20, "frames": 0, "blocks": 0, "end": None, "slots": [slot]}
    text = json.dumps({"format": "kvda-serve", "version": 1, "stream_id": "%016x" % STREAM,
                       "server": {"publish": ""}, "rack": {}, "stream": stream})
    return [header(kind=2, frames=0, slot_count=0), text.encode()]


def marker(frame, frames, kind):
    return struct.pack("<QQB7x", frame, frames, kind)


def block(seq, markers=b"", rows=32, **options):
    values = (np.arange(rows * options.get("channels", 2), dtype="<f4") + 64 * seq).tobytes()
    return [header(seq=seq, rows=rows, markers=len(markers) // 24, **options), markers, values]


def served(messages, timeout=2.0):
    """What kvda.subscribe makes of the messages after a description and block 0: the blocks
    it gave and the kvda.Error it raised (or None)."""
    with zmq.Context() as context, context.socket(zmq.XPUB) as server:
        server.setsockopt(zmq.LINGER, 0)
        port = server.bind_to_random_port("tcp://127.0.0.1")
        blocks = []
        with kvda.subscribe("tcp://127.0.0.1:%d" % port, timeout=timeout) as sub:
            assert server.poll(5000) and server.recv() == b"\x01"  # subscribed to everything
            for m in [description(), block(0)] + messages:
                server.send_multipart(m)
            try:
                for b in sub:
                    blocks.append(b)
            except kvda.Error as e:
                return blocks, e
    return blocks, None


@pytest.mark.parametrize("messages, why", [
    ([[b"KVD"]], "a header part of 3 bytes"),
    ([[b"KVDX" + header()[4:], b"", b""]], "not a kvda serve message"),
    ([block(1, version=2)], "format version 2; this package reads version 1"),
    ([block(1, size=200)], "a header of 200 bytes"),
    ([block(1, kind=9)], "unknown message kind 9"),
    ([block(1, end=9)], "unknown end reason 9"),
    ([block(1, slot_count=9)], "9 slots"),
    ([block(1)[:2]], "2 parts for 1 slots"),
    ([block(1) + [b""]], "4 parts for 1 slots"),
    ([block(1, flags=1)], "3 parts for 1 slots and the end"),
    ([block(1)[:2] + [bytes(12)]], "slot 0: a part of 12 bytes for 32 rows"),
    ([block(1, rows=66)], "more rows than frames"),
    ([block(1, channels=0)], "0 channels in slot 0"),
    ([block(1, channels=4, rows=16)], "slots differ from the stream's description"),
    ([block(1, flags=2)], "sample type differs"),
    ([block(1, frames=128, rows=64)], "another length than the stream's blocks"),
    ([block(0)], "a block out of order"),
    ([block(1)[:1] + [bytes(23)] + block(1)[2:]], "a marker part of 23 bytes for 0 markers"),
    ([block(1, markers=marker(0, 0, 0))], "a marker outside its block"),
    ([block(1, markers=marker(64, 8, 3))], "gap counts that differ"),
    ([block(1, markers=marker(64, 8, 3), lost=4)], "gap counts that differ"),
    ([block(1, markers=marker(120, 9, 3), lost=9)], "a marker that does not fit its block"),
    ([block(1, markers=marker(64, 0, 4))], "a gap of no length"),
    ([block(1, markers=marker(64, 2, 1))], "a point marker with a length"),
    ([block(1, markers=marker(64, 2, 6), lost=2)], "a gap of unknown length with a length"),
    ([[header(kind=2, frames=0, slot_count=0), b"{not json"]], "a description that is not JSON"),
    ([[header(kind=2, frames=0, slot_count=0), b"{}"]], "the description has no format"),
    ([description() + [b""]], "a description of 3 parts"),
    ([[header(kind=2, frames=0, slot_count=0), description()[1].replace(b'"V"', b'3')]],
     "unit is of the wrong type"),
    ([[b"KVDS"] * 20], "a message of 20 parts"),
])
def test_a_malformed_message_raises_a_clear_error(messages, why):
    blocks, error = served(messages)
    assert [b.sequence for b in blocks] == [0]
    assert error is not None and why in str(error), str(error)
    assert str(error).startswith(("a malformed message from kvda serve: ",
                                  "a kvda serve message of format version"))


def test_a_sequence_hole_and_a_marker_kind_of_a_newer_server():
    last = block(4, markers=marker(256, 0, 9) + marker(260, 0, 6) + marker(300, 4, 8), lost=4,
                 flags=1, end=1)
    blocks, error = served([block(1), block(3), last + [b"stopped by request"]])
    assert error is None
    assert [b.sequence for b in blocks] == [0, 1, 2, 3, 4]
    assert [b.missed for b in blocks] == [False, False, True, False, False]
    hole = blocks[2]
    assert hole.first_frame == 128 and hole.first_row(0) == 64 and hole.frames == 64
    assert [(m.frame, m.kind, m.frames) for m in hole.markers] == [(128, "lost", 64)]
    assert hole.gaps == kvda.Gaps(64, 0, 0) and np.isnan(hole.slot(0)).all()
    assert hole.slot(0).shape == (32, 2) and hole.time(0)[0] == 64 / 50000
    for b in blocks[:2] + blocks[3:]:
        expected = (np.arange(64, dtype=np.float32) + 64 * b.sequence).reshape(32, 2)
        assert same_rows(b.slot(0), expected)
    # Kinds this package does not know keep their number in their name, and their length.
    assert [(m.kind, m.frames) for m in blocks[4].markers] == [
        ("kind9", 0), ("lost_unknown", 0), ("kind8", 4)]
    assert blocks[4].gaps == kvda.Gaps(4, 0, 0, 1) and blocks[4].data_lost
    assert blocks[4].end == kvda.End("stopped", "stopped by request")
