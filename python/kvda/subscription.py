"""Blocks from ``kvda serve`` data sockets: the same Blocks as ``Rack.stream`` yields, each
stream (rack) followed by its id run by run. Blocks the server dropped for this subscriber
come out as NaN rows behind "lost" gap markers, so that nothing goes missing silently.
"""

import collections
import time

import numpy as np

from . import wire
from .data import MISSING_CODE, Block
from .errors import Error
from .keys import curve_client, require_zmq, zmq

#: Seconds without a message after which a server counts as gone (it sends a description at
#: least once a second); the bound that ``kvda record --from`` and ``kvda monitor`` keep.
DEFAULT_TIMEOUT = 3.0
#: Blocks this subscriber queues before the server drops blocks for it.
DEFAULT_HWM = 1000
# The largest block a server sends (65536 rows of 32 channels and room); bigger is refused.
_MAX_MESSAGE = 64 << 20
_POLL_MS = 100
_MESSAGES_PER_TURN = 512
# One server has one stream (a restarted one has a new id): far more from one endpoint is no
# server of ours.
_MAX_STREAMS = 16


class _Follower:
    """One stream of one endpoint: its description, the run followed and the block numbers
    expected next."""

    def __init__(self, endpoint, stream_id):
        self.endpoint = endpoint
        self.stream_id = stream_id
        self.description = None
        self.following = False
        self.run = 0
        self.next_sequence = 0
        self.next_frame = 0
        self.next_rows = []
        self.stats = {}
        self.backlog = (0, 0.0)
        self.end = None  # the End, once the stream is over for this subscriber

    def check_layout(self, h):
        d = self.description
        if h.slot_count != len(d.slots) or any(
                e.slot != s.number or e.channels != s.channels for e, s in zip(h.slots, d.slots)):
            raise wire._bad("a block whose slots differ from the stream's description")
        if h.codes != d.codes:
            raise wire._bad("a block whose sample type differs from the stream's description")

    def check_order(self, h):
        """Every block of a run but its last spans the stream's block length, and the blocks
        missed before this one do too: their frames and rows follow from the numbers."""
        block_frames = self.description.block_frames
        rows_follow = all(e.first_row >= n and (h.sequence > self.next_sequence or
                                                e.first_row == n)
                          for e, n in zip(h.slots, self.next_rows))
        if h.sequence < self.next_sequence or h.first_frame < self.next_frame or not rows_follow \
                or (h.sequence == self.next_sequence and h.first_frame != self.next_frame):
            raise wire._bad("a block out of order")
        if h.frames > block_frames or (not h.last and h.frames != block_frames):
            raise wire._bad("a block of another length than the stream's blocks")
        blocks = h.sequence - self.next_sequence
        if blocks > 1 << 32 or h.first_frame - self.next_frame != blocks * block_frames:
            raise wire._bad("a block whose frames do not follow from its sequence number")
        for e, n, s in zip(h.slots, self.next_rows, self.description.slots):
            if (e.first_row - n) * s.frames_per_row != blocks * block_frames:
                raise wire._bad("a block whose rows do not follow from its sequence number")
        return blocks

    def start(self, h):
        self.following = True
        self.run = h.run
        self.next_sequence = h.sequence
        self.next_frame = h.first_frame
        self.next_rows = [e.first_row for e in h.slots]

    def advance(self, h):
        self.next_sequence = h.sequence + 1
        self.next_frame = h.first_frame + h.frames
        self.next_rows = [e.first_row + e.rows for e in h.slots]
        self.stats = h.stats
        self.backlog = h.backlog


class _Hole:
    """Blocks the server dropped for this subscriber, made one at a time as they are asked for:
    whole blocks of the stream, their rows missing behind a "lost" gap marker, with the
    statistics and backlog of the block before them (the last known)."""

    def __init__(self, follower, blocks):
        self.follower = follower
        self.description = follower.description
        self.sequence = follower.next_sequence
        self.first_frame = follower.next_frame
        self.first_rows = list(follower.next_rows)
        self.left = blocks
        self.stats = dict(follower.stats)
        self.backlog = follower.backlog

    def next_block(self):
        d = self.description
        n = d.block_frames
        rows = [n // s.frames_per_row for s in d.slots]
        if d.codes:
            data = [np.full((r, s.channels), MISSING_CODE, dtype=np.uint32)
                    for r, s in zip(rows, d.slots)]
        else:
            data = [np.full((r, s.channels), np.nan, dtype=np.float32)
                    for r, s in zip(rows, d.slots)]
        block = _make_block(self.follower, d, {
            "sequence": self.sequence, "first_frame": self.first_frame, "frames": n,
            "first_rows": list(self.first_rows), "markers": [(self.first_frame, "lost", n)],
            "gaps": (n, 0, 0), "stats": dict(self.stats), "backlog": self.backlog,
        }, data, run=self.follower.run, host_time_ns=None, end=None)
        block.missed = True
        self.sequence += 1
        self.first_frame += n
        self.first_rows = [f + r for f, r in zip(self.first_rows, rows)]
        self.left -= 1
        return block


def _make_block(follower, d, fields, data, run, host_time_ns, end):
    fields["codes"] = data if d.codes else None
    block = Block(d.slots, d.frame_rate, fields, d.block_frames)
    if not d.codes:
        block._values = list(data)
    block.endpoint = follower.endpoint  #: the data socket it came from
    block.stream_id = follower.stream_id  #: the serving stream's id (tells racks apart)
    block.run = run  #: the server's acquisition run
    block.host_time_ns = host_time_ns  #: the server's clock when it read the block; None if missed
    block.end = end  #: an End on a run's last block, else None
    block.missed = False  #: True for a block the server dropped for this subscriber
    return block


class _Endpoint:
    def __init__(self, context, endpoint, hwm, server_key, client_key):
        self.endpoint = endpoint
        self.socket = context.socket(zmq.SUB)
        try:
            self.socket.setsockopt(zmq.LINGER, 0)
            self.socket.setsockopt(zmq.RCVHWM, int(hwm))
            self.socket.setsockopt(zmq.MAXMSGSIZE, _MAX_MESSAGE)
            curve_client(self.socket, server_key, client_key)
            self.socket.setsockopt(zmq.SUBSCRIBE, b"")
            self.socket.connect(endpoint)
        except zmq.ZMQError as e:
            self.socket.close(0)
            raise Error("cannot subscribe to %r: %s" % (endpoint, e)) from None
        except BaseException:
            # An open socket would keep the context from ending.
            self.socket.close(0)
            raise
        self.started = self.last_message = time.monotonic()
        self.streams = {}  # stream id -> _Follower
        self.followed = None  # the _Follower whose blocks this endpoint gives
        self.waiting_for = ""

    @property
    def done(self):
        return self.followed is not None and self.followed.end is not None


class Subscription:
    """Blocks from one or more ``kvda serve`` data sockets; made by ``kvda.subscribe``.

    Iterate over it for ``Block``s (or use it as a context manager that
    closes the sockets). Each block has, besides a Block's fields,
    ``endpoint``, ``stream_id`` (which rack it came from), ``run``,
    ``host_time_ns``, ``missed`` (a block the server dropped for this
    subscriber: NaN rows, or MISSING_CODE codes, behind one "lost" gap
    marker over the whole block) and ``end`` (an End on a run's last block).
    Each endpoint's stream is followed from the first block that arrives
    until its run ends; when every stream has ended, iteration ends, and
    ``ends`` says how each one did. A server that sends nothing for
    ``timeout`` seconds ends its stream with the reason "silent".

    A malformed message raises kvda.Error once the blocks that came before
    it are out (the message is skipped: iteration may go on); so does an
    endpoint that shows no running stream within ``timeout``.
    """

    def __init__(self, endpoints, timeout=DEFAULT_TIMEOUT, hwm=DEFAULT_HWM, server_key=None,
                 client_key=None):
        require_zmq()
        if not endpoints:
            raise ValueError("give at least one endpoint")
        if not timeout > 0:
            raise ValueError("timeout must be positive")
        self.timeout = float(timeout)  #: seconds of silence after which a server counts as gone
        #: End of each stream that ended, by (endpoint, stream_id), in the order they ended
        self.ends = {}
        self._context = zmq.Context()
        self._endpoints = []
        self._pending = collections.deque()
        self._failure = None
        self._closed = False
        try:
            for e in endpoints:
                self._endpoints.append(_Endpoint(self._context, str(e), hwm, server_key,
                                                 client_key))
        except BaseException:
            self.close()
            raise
        self._poller = zmq.Poller()
        for e in self._endpoints:
            self._poller.register(e.socket, zmq.POLLIN)

    @property
    def endpoints(self):
        """The data sockets subscribed to."""
        return [e.endpoint for e in self._endpoints]

    def close(self):
        """Closes the sockets; iteration ends."""
        if self._closed:
            return
        self._closed = True
        for e in self._endpoints:
            e.socket.close(0)
        self._context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # the interpreter may be shutting down
            pass

    def __iter__(self):
        return self

    def __next__(self):
        """The next Block of any stream, waiting for it."""
        while True:
            if self._closed:
                raise StopIteration
            if self._pending:
                item = self._pending[0]
                if isinstance(item, _Hole):
                    block = item.next_block()
                    if item.left == 0:
                        self._pending.popleft()
                    return block
                return self._pending.popleft()
            if self._failure is not None:
                failure, self._failure = self._failure, None
                raise failure
            if all(e.done for e in self._endpoints):
                raise StopIteration
            self._turn()

    def _turn(self):
        ready = dict(self._poller.poll(_POLL_MS))
        for e in self._endpoints:
            if e.done:
                continue
            if ready.get(e.socket):
                self._receive(e)
            self._check_time(e)
            if e.done:
                # What comes after its end is not read: a readable socket would wake every poll.
                self._poller.unregister(e.socket)

    def _receive(self, e):
        for _ in range(_MESSAGES_PER_TURN):
            try:
                parts = e.socket.recv_multipart(zmq.NOBLOCK, copy=False)
            except zmq.Again:
                return
            e.last_message = time.monotonic()
            try:
                if len(parts) > wire.MAX_PARTS:
                    raise wire._bad("a message of %d parts" % len(parts))
                self._handle(e, [memoryview(p) for p in parts])
            except Error as failure:
                # Raised once the blocks before it are out; the message itself is skipped.
                self._failure = failure
                return
            if e.done:
                return

    def _handle(self, e, parts):
        h = wire.decode_header(parts[0])
        if h.kind == wire.DESCRIPTION:
            if len(parts) != 2:
                raise wire._bad("a description of %d parts" % len(parts))
            d = wire.parse_description(parts[1])
            if d.stream_id != h.stream_id:
                raise wire._bad("a description of another stream")
            self._described(e, d)
            return
        self._block(e, wire.decode_block(parts))

    def _follower(self, e, stream_id):
        f = e.streams.get(stream_id)
        if f is None:
            if len(e.streams) >= _MAX_STREAMS:
                raise wire._bad("descriptions of more than %d streams" % _MAX_STREAMS)
            f = e.streams[stream_id] = _Follower(e.endpoint, stream_id)
        return f

    def _described(self, e, d):
        f = self._follower(e, d.stream_id)
        f.description = d
        if f.end is not None:
            return
        if f.following and (d.run != f.run or not d.running):
            # The run followed is over although its last block never came: the server dropped
            # it for this subscriber, or the stream went on to another run.
            if d.run == f.run and d.end is not None:
                self._end(f, d.end.reason, d.end.message + " (its last block did not arrive)")
            else:
                self._end(f, "new_run", "a new run began before the last block of run %d "
                          "arrived" % f.run)
        elif e.followed is None:
            e.waiting_for = "" if d.running else (
                "is stopped%s; a start request on its control socket starts it" %
                (" (run %d: %s)" % (d.run, d.end.message) if d.end else ""))

    def _block(self, e, b):
        h = b.header
        f = e.streams.get(h.stream_id)
        if f is None or f.description is None:
            return  # blocks count once their stream has described itself
        if f.end is not None or (e.followed is not None and e.followed is not f):
            return  # a stream over, or another stream at the same endpoint
        f.check_layout(h)
        if not f.following:
            e.followed = f
            f.start(h)
        elif h.run != f.run:
            self._end(f, "new_run", "a new run began before the last block of run %d "
                      "arrived" % f.run)
            return
        missed = f.check_order(h)
        if missed:
            self._pending.append(_Hole(f, missed))
        f.advance(h)
        end = None
        if h.last:
            end = wire.End(wire.END_REASONS[h.end_reason], _printable(b.end_message))
        block = _make_block(f, f.description, {
            "sequence": h.sequence, "first_frame": h.first_frame, "frames": h.frames,
            "first_rows": [s.first_row for s in h.slots], "markers": b.markers,
            "gaps": h.gaps, "stats": dict(h.stats), "backlog": h.backlog,
        }, b.rows, run=h.run, host_time_ns=h.host_time_ns, end=end)
        self._pending.append(block)
        if end is not None:
            self._end(f, end.reason, end.message)

    def _end(self, f, reason, message):
        f.following = False
        f.end = wire.End(reason, message)
        self.ends[(f.endpoint, f.stream_id)] = f.end

    def _check_time(self, e):
        now = time.monotonic()
        quiet = now - e.last_message
        if e.done:
            return
        if e.followed is not None:
            if quiet >= self.timeout:
                self._end(e.followed, "silent", "no message from %s for %.1f s: the server is "
                          "gone" % (e.endpoint, quiet))
            return
        if now - e.started < self.timeout:
            return
        if e.last_message == e.started:
            self._failure = Error("no message from %s for %.1f s: is kvda serve running there?"
                                  % (e.endpoint, quiet))
        else:
            self._failure = Error("the stream at %s %s" % (e.endpoint, e.waiting_for)
                                  if e.waiting_for else "no block from %s within %.1f s" %
                                  (e.endpoint, self.timeout))


def _printable(text):
    return "".join(c if c.isprintable() else "?" for c in text)


def subscribe(endpoint, *more_endpoints, timeout=DEFAULT_TIMEOUT, hwm=DEFAULT_HWM,
              server_key=None, client_key=None):
    """Blocks from ``kvda serve`` data sockets, as ``Rack.stream`` gives them::

        for block in kvda.subscribe("tcp://127.0.0.1:5560"):
            process(block.slot(0))

    endpoint, more_endpoints: data sockets (``--publish`` of each server);
    blocks of several racks come mixed, each saying its ``stream_id`` and
    ``endpoint``. timeout: seconds without a message after which a server
    counts as gone (its stream ends, reason "silent"); an endpoint that
    shows no running stream within it raises kvda.Error. hwm: blocks queued
    here before the server drops blocks for this subscriber (they come out
    as missed blocks). server_key, client_key: the server's public key file
    and this client's key pair file, for a data socket under CURVE.
    A malformed message raises kvda.Error. Returns a Subscription.
    """
    return Subscription((endpoint,) + more_endpoints, timeout=timeout, hwm=hwm,
                        server_key=server_key, client_key=client_key)
