"""CURVE key files as ``kvda serve --make-keys`` writes them: ``public-key = "..."`` and, for a
pair, ``secret-key = "..."`` lines of Z85 text; '#' starts a comment, and a bare key on a line
of its own is a public key. The sockets of a subscriber or control client set from them."""

import os
import stat

from .errors import Error

try:
    import zmq
    from zmq.utils import z85
except ImportError:  # the rest of the package works without pyzmq
    zmq = z85 = None

_MAX_KEY_FILE = 1 << 20


def require_zmq():
    """kvda.Error when pyzmq, which talks to kvda serve, is not installed."""
    if zmq is None:
        raise Error("talking to kvda serve needs pyzmq (Debian: apt-get install python3-zmq)")


def _key_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read(_MAX_KEY_FILE + 1)
    except OSError as e:
        raise Error("cannot read the key file %s: %s" % (path, e.strerror)) from None
    if len(data) > _MAX_KEY_FILE:
        raise Error("the key file %s is too long" % path)
    lines = []
    for number, raw in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        text = raw.strip(" \t\r")
        if not text or text.startswith("#"):
            continue
        name, value = "", text
        if "=" in text:
            name, value = (t.strip(" \t\r") for t in text.split("=", 1))
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
        if name not in ("", "public-key", "secret-key") or not _is_key(value):
            raise Error("the key file %s, line %d: not a CURVE key" % (path, number))
        lines.append((name, value))
    return lines


def _is_key(value):
    if len(value) != 40:
        return False
    try:
        return len(z85.decode(value.encode("ascii"))) == 32
    except (ValueError, KeyError, UnicodeEncodeError, IndexError):
        return False


def read_public_key(path):
    """The first public key of a public key file (server.pub)."""
    keys = []
    for name, value in _key_lines(path):
        if name == "secret-key":
            raise Error("the public key file %s holds a secret key" % path)
        keys.append(value)
    if not keys:
        raise Error("the key file %s holds no public key" % path)
    return keys[0]


def read_key_pair(path):
    """(public, secret) of a key pair file (client.key), which only its owner may read."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = 0
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise Error("the key file %s may be read by others than its owner; its secret key is "
                    "not secret (chmod 600 %s)" % (path, path))
    pair = dict(_key_lines(path))
    if not pair.get("public-key") or not pair.get("secret-key"):
        raise Error("the key file %s needs a public-key and a secret-key line" % path)
    return pair["public-key"], pair["secret-key"]


def curve_client(socket, server_key, client_key):
    """Makes ``socket`` a CURVE client of the server whose public key file is ``server_key``,
    with the key pair file ``client_key``; both or neither."""
    if (server_key is None) != (client_key is None):
        raise ValueError("server_key and client_key go together")
    if server_key is None:
        return
    server = read_public_key(server_key)
    public, secret = read_key_pair(client_key)
    socket.setsockopt(zmq.CURVE_SERVERKEY, server.encode("ascii"))
    socket.setsockopt(zmq.CURVE_PUBLICKEY, public.encode("ascii"))
    socket.setsockopt(zmq.CURVE_SECRETKEY, secret.encode("ascii"))
