"""The driver's own WebSocket client over a raw socket, for the probe of the WebSocket part: the
opening handshake, frames both ways, an echo and the closing handshake."""

import base64
import hashlib
import os
import re
import socket

WS_PATH = "/ws/echo"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
NORMAL_CLOSURE = b"\x03\xe8"  # status 1000


def accept_key(key):
    """The Sec-WebSocket-Accept a server must answer to the Sec-WebSocket-Key `key`."""
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def client_frame(opcode, payload, mask):
    """One final frame from a client: masked with the 4 bytes `mask`."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def parse_frame(buf):
    """The first frame in `buf`: (fin, opcode, masked, payload, bytes used), or None while it is
    not whole. A masked frame's payload is returned unmasked."""
    if len(buf) < 2:
        return None
    fin, opcode, masked, n = buf[0] & 0x80 != 0, buf[0] & 0x0F, buf[1] & 0x80 != 0, buf[1] & 0x7F
    at = 2
    if n >= 126:
        width = 2 if n == 126 else 8
        if len(buf) < at + width:
            return None
        n, at = int.from_bytes(buf[at:at + width], "big"), at + width
    mask = b""
    if masked:
        if len(buf) < at + 4:
            return None
        mask, at = buf[at:at + 4], at + 4
    if len(buf) < at + n:
        return None
    payload = buf[at:at + n]
    if masked:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return fin, opcode, masked, payload, at + n


class Probe:
    """A WebSocket client on one socket, for the probe: the handshake, a message and its echo,
    the closing handshake."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def handshake(self, port):
        """Asks for the upgrade; returns (the status line, problems)."""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {WS_PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        if not status.startswith("HTTP/1.1 101"):
            return status, []
        found = re.search(rb"(?im)^sec-websocket-accept:[ \t]*(\S+)", head)
        got = found.group(1).decode(errors="replace") if found else None
        if got != accept_key(key):
            return status, [f"Sec-WebSocket-Accept {got!r}, want {accept_key(key)!r}"]
        return status, []

    def frame(self):
        while True:
            f = parse_frame(self.buf)
            if f is not None:
                self.buf = self.buf[f[4]:]
                return f
            self._more()

    def message(self):
        """The next message (its opcode and payload, fragments joined), answering pings; for a
        close frame, (OP_CLOSE, its payload)."""
        opcode, parts = None, []
        while True:
            fin, op, masked, payload, _ = self.frame()
            if masked:
                raise ValueError("masked frame from the server")
            if op == OP_PING:
                self.send(OP_PONG, payload)
                continue
            if op == OP_PONG:
                continue
            if op == OP_CLOSE:
                return op, payload
            if opcode is None:
                opcode = op
            parts.append(payload)
            if fin:
                return opcode, b"".join(parts)

    def send(self, opcode, payload):
        self.sock.sendall(client_frame(opcode, payload, os.urandom(4)))


# What the probe sends: text beyond ASCII and a binary message with every byte value, longer
# than 125 bytes so that its length takes the second form.
PROBE_MESSAGES = [(OP_TEXT, "echo, écho, エコー ✓".encode()),
                  (OP_BINARY, bytes(range(256)) * 2)]


def probe(port):
    """Asks the server on `port` for the upgrade at /ws/echo, sends it each probe message and
    checks the echo, then closes with 1000 and checks that the server answers the close.
    Returns (whether it upgraded, the status line, problems)."""
    try:
        p = Probe(port)
    except OSError as e:
        return False, "", [f"connect: {e}"]
    upgraded, status, problems = False, "", []
    try:
        status, problems = p.handshake(port)
        if not status.startswith("HTTP/1.1 101"):
            return False, status, []
        upgraded = True
        if problems:
            return True, status, problems
        for opcode, payload in PROBE_MESSAGES:
            p.send(opcode, payload)
            got_op, got = p.message()
            kind = "text" if opcode == OP_TEXT else "binary"
            if (got_op, got) != (opcode, payload):
                problems.append(f"{kind} echo differs: opcode {got_op}, {len(got)} bytes "
                                f"(sent {len(payload)})")
        p.send(OP_CLOSE, NORMAL_CLOSURE)
        got_op, got = p.message()
        if got_op != OP_CLOSE:
            problems.append(f"answered the close with opcode {got_op}")
        elif got[:2] != NORMAL_CLOSURE:
            problems.append(f"close answered with status {int.from_bytes(got[:2], 'big')}")
    except (OSError, ValueError) as e:
        problems.append(f"{type(e).__name__}: {e}")
    finally:
        p.close()
    return upgraded, status, problems
