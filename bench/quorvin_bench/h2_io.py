"""The driver's own HTTP/2 client over a TLS socket, for the HTTP/2 part: ALPN, the connection
preface and the SETTINGS exchange, which is all an idle connection does. No request is made here
(curl and h2load make those), so no HPACK is needed."""

import functools
import socket
import ssl
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
ACK = 0x1
# The parameters a SETTINGS frame may carry, by identifier, as the report names them.
SETTING_NAMES = {1: "header table", 2: "push", 3: "max streams", 4: "initial window",
                 5: "max frame", 6: "max header list"}


def frame(kind, flags=0, stream=0, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        "!I", stream & 0x7FFFFFFF) + payload


def parse_frame(buf):
    """The first frame in `buf`: (type, flags, stream, payload, bytes used), or None while it is
    not whole."""
    if len(buf) < 9:
        return None
    n = int.from_bytes(buf[:3], "big")
    if len(buf) < 9 + n:
        return None
    stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
    return buf[3], buf[4], stream, bytes(buf[9:9 + n]), 9 + n


def parse_settings(payload):
    """A SETTINGS frame's parameters: {identifier: value}, in the order sent (a later value of
    one identifier replaces an earlier one)."""
    return {ident: value for ident, value in
            (struct.unpack("!HI", payload[i:i + 6]) for i in range(0, len(payload) - 5, 6))}


def settings_text(settings):
    """The parameters as the report shows them: "max streams 128, initial window 65536"; those a
    server leaves at their defaults are not sent and not shown."""
    return ", ".join(f"{SETTING_NAMES.get(k, f'0x{k:x}')} {v}" for k, v in settings.items()) \
        or "none (all defaults)"


@functools.lru_cache(maxsize=None)
def tls_context(cert):
    """The driver's TLS client for a run's certificate: it verifies, and offers h2 alone."""
    ctx = ssl.create_default_context(cafile=cert)
    ctx.set_alpn_protocols(["h2"])
    return ctx


class Exchange:
    """What a SETTINGS exchange showed: the server's first SETTINGS, whether it acknowledged the
    client's, and anything that ended it early (a GOAWAY, a close)."""

    def __init__(self):
        self.settings, self.acked, self.goaway, self.closed = None, False, None, False

    @property
    def done(self):
        return self.settings is not None and self.acked

    def take(self, kind, flags, payload):
        """One frame from the server. A server's first frame must be its SETTINGS; WINDOW_UPDATE
        and PING may come beside them."""
        if kind == SETTINGS and flags & ACK:
            self.acked = True
        elif kind == SETTINGS and self.settings is None:
            self.settings = parse_settings(payload)
        elif kind == GOAWAY:
            error = struct.unpack("!I", payload[4:8])[0] if len(payload) >= 8 else None
            self.goaway = error


def connect(port, cert, timeout=10.0):
    """A TLS connection to 127.0.0.1:port offering h2 alone; returns it once its handshake is
    done, with the protocol the server chose (None when it chose none)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s = tls_context(cert).wrap_socket(s, server_hostname="127.0.0.1")
    except BaseException:
        s.close()
        raise
    return s, s.selected_alpn_protocol()


def settings_exchange(s, timeout=10.0):
    """Sends the client's preface and an empty SETTINGS frame on `s`, reads until the server has
    sent its SETTINGS and acknowledged the client's, and acknowledges the server's. Returns the
    Exchange; what the server sent beyond it (a ticket, a WINDOW_UPDATE) is taken in."""
    s.sendall(PREFACE + frame(SETTINGS))
    ex, buf = Exchange(), b""
    deadline = time.monotonic() + timeout
    while not ex.done and ex.goaway is None:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = s.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            data = None
        if not data:
            ex.closed = data == b""
            break
        buf += data
        while (f := parse_frame(buf)) is not None:
            kind, flags, _, payload, used = f
            buf = buf[used:]
            if kind == SETTINGS and not flags & ACK and ex.settings is None:
                s.sendall(frame(SETTINGS, ACK))
            ex.take(kind, flags, payload)
    s.settimeout(timeout)
    return ex


def heard(s):
    """What the server sent on an idle connection meanwhile, without waiting: "goaway",
    "closed", "frames" (anything else) or None for nothing. Session tickets are taken in by the
    TLS socket and count as nothing."""
    s.setblocking(False)
    try:
        data = s.recv(65536)
    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
        return None
    except OSError:
        return "closed"
    finally:
        s.setblocking(True)
    if not data:
        return "closed"
    while (f := parse_frame(data)) is not None:
        if f[0] == GOAWAY:
            return "goaway"
        data = data[f[4]:]
    return "frames"
