"""The control socket of ``kvda serve``: JSON requests (describe, status, start, stop,
configure), each answered within a time-out or given up, and a refusal raised with the
server's own words."""

import json

from .errors import Error
from .keys import curve_client, require_zmq, zmq

#: Seconds a request waits for its reply.
DEFAULT_TIMEOUT = 5.0
# A reply is a description at most: a few kilobytes; the server refuses more than 64 KiB of
# request, and a reply far larger than a description is not one.
_MAX_REPLY = 16 << 20


class Remote:
    """A control client of a ``kvda serve``:
    ``kvda.Remote("tcp://127.0.0.1:5561").status()``.

    Each request waits at most ``timeout`` seconds for its reply, else
    raises kvda.Error (and the socket is made anew, so that the next
    request is not stuck behind the unanswered one). A request the server
    refuses raises kvda.Error with the server's message (also in its
    ``message``). server_key, client_key: the server's public key file and
    this client's key pair file, for a control socket under CURVE (a
    client whose key the server does not list gets no reply at all).
    """

    def __init__(self, control_endpoint, timeout=DEFAULT_TIMEOUT, server_key=None,
                 client_key=None):
        require_zmq()
        if not timeout > 0:
            raise ValueError("timeout must be positive")
        self.endpoint = str(control_endpoint)  #: the server's control socket
        self.timeout = float(timeout)  #: seconds a request waits for its reply
        self._keys = (server_key, client_key)
        self._context = zmq.Context()
        self._socket = None
        try:
            self._socket = self._open()
        except BaseException:
            self._context.term()
            raise

    def _open(self):
        s = self._context.socket(zmq.REQ)
        try:
            s.setsockopt(zmq.LINGER, 0)
            s.setsockopt(zmq.MAXMSGSIZE, _MAX_REPLY)
            s.setsockopt(zmq.SNDTIMEO, int(self.timeout * 1000))
            curve_client(s, *self._keys)
            s.connect(self.endpoint)
        except zmq.ZMQError as e:
            s.close(0)
            raise Error("cannot connect to %r: %s" % (self.endpoint, e)) from None
        except BaseException:
            s.close(0)
            raise
        return s

    def _reset(self):
        # A REQ socket waits for the reply to its request before it sends another one: the one
        # left without a reply is replaced.
        self._socket.close(0)
        self._socket = self._open()

    def close(self):
        """Closes the socket; a second call does nothing."""
        if self._socket is not None:
            self._socket.close(0)
            self._socket = None
            self._context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def request(self, name, **fields):
        """Sends the request ``name`` with ``fields`` and returns the reply as a dict (its
        "ok" is true); kvda.Error for a refusal or no reply within the time-out."""
        if self._socket is None:
            raise Error("the control client is closed")
        text = json.dumps(dict(fields, request=name)).encode("utf-8")
        try:
            self._socket.send(text)
            got = self._socket.poll(int(self.timeout * 1000), zmq.POLLIN)
            reply = self._socket.recv() if got else None
        except zmq.ZMQError as e:
            self._reset()
            raise Error("the request %r to %s failed: %s" % (name, self.endpoint, e)) from None
        except BaseException:
            self._reset()
            raise
        if reply is None:
            self._reset()
            raise Error("no reply from %s to %r within %g s: is kvda serve running there?" %
                        (self.endpoint, name, self.timeout))
        try:
            d = json.loads(reply.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise Error("a reply from %s that is not JSON" % self.endpoint) from None
        if not isinstance(d, dict) or not isinstance(d.get("ok"), bool):
            raise Error("a reply from %s without \"ok\"" % self.endpoint)
        if not d["ok"]:
            text = str(d.get("error", "no reason given"))
            raise Error("kvda serve at %s refused %r: %s" % (self.endpoint, name, text), text)
        return d

    def describe(self):
        """The stream's description: the rack (as ``kvda info --json``), the stream's layout,
        rates, units and calibration, its run and state."""
        return self.request("describe")

    def status(self):
        """The server's state: run, rates, the library's statistics, gaps, backlog,
        subscribers, uptime ..."""
        return self.request("status")

    def start(self):
        """Starts a run (refused while running); returns the reply with its "run"."""
        return self.request("start")

    def stop(self):
        """Stops the run (refused while stopped); returns the reply with "run" and "frames"."""
        return self.request("stop")

    def configure(self, divisor=None, channels=None, ranges=None, raw=None):
        """Changes the settings between runs (refused while running, with the library's own
        words); returns the new description.

        divisor: the clock divisor; channels: active channels per slot,
        ``{slot: n}``; ranges: input ranges, ``{slot: r}`` for all channels
        of a slot or ``{(slot, channel): r}`` for one; raw: True to send
        converter codes, False for calibrated values. The lists of the wire
        format (``[{"slot": 0, "channels": 4}]``) are taken as they are.
        """
        fields = {}
        if divisor is not None:
            fields["divisor"] = int(divisor)
        if channels is not None:
            fields["channels"] = channels if isinstance(channels, list) else [
                {"slot": int(s), "channels": int(n)} for s, n in channels.items()]
        if ranges is not None:
            fields["ranges"] = ranges if isinstance(ranges, list) else [
                dict({"slot": int(k[0]), "channel": int(k[1])} if isinstance(k, tuple)
                     else {"slot": int(k)}, range=int(r)) for k, r in ranges.items()]
        if raw is not None:
            fields["raw"] = bool(raw)
        if not fields:
            raise ValueError("configure needs at least one setting")
        return self.request("configure", **fields)

    def __repr__(self):
        return "<Remote %s%s>" % (self.endpoint, "" if self._socket is not None else ", closed")
