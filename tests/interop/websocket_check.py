"""Real WebSocket clients against quorvin-serve's /ws/echo and /ws/chat: python3-websockets for
whole messages, deflate offers, the message limit, pings and closes, and wsproto (or frames made
here) on a raw socket for what a high-level client will not send: fragments with a ping between
them, a character split across fragments, close codes of every kind and frames the server must
refuse. Last, upgrade requests that are refused with their status.
Environment: QUORVIN_WS (ws://127.0.0.1:PORT or wss://...), QUORVIN_DEFLATE (1 when the server
runs with --websocket-deflate), QUORVIN_CA (the CA that signed the server's certificate, for wss).
Prints 'N passed, 0 failed' or raises."""
import asyncio
import http.client
import os
import random
import socket
import ssl
import struct
from urllib.parse import urlsplit

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
import wsproto
import wsproto.events as ev
from wsproto.extensions import PerMessageDeflate
from wsproto.frame_protocol import CloseReason

BASE = os.environ["QUORVIN_WS"]
SERVER_DEFLATE = os.environ.get("QUORVIN_DEFLATE") == "1"
TLS = BASE.startswith("wss:")
BOUND = 30  # seconds any one exchange may take before the run gives up (a hang, not a measure)

passed = 0


def check(what, want, got):
    global passed
    if want != got:
        shown = lambda v: repr(v) if len(repr(v)) < 300 else f"{type(v).__name__} of {len(v)}"
        raise AssertionError(f"{what}: expected {shown(want)}, got {shown(got)}")
    passed += 1


def tls_context():
    if not TLS:
        return None
    context = ssl.create_default_context(cafile=os.environ["QUORVIN_CA"])
    return context


def text_of(size):
    """Exactly `size` bytes of UTF-8 with characters of one to four bytes."""
    unit = "aé€😀"  # 1 + 2 + 3 + 4 bytes
    out = unit * (size // 10)
    return out + "x" * (size - len(out.encode()))


def binary_of(size):
    return random.Random(size).randbytes(size)


SIZES = [0, 125, 126, 64 * 1024, 1024 * 1024]


async def connect(path, offer_deflate):
    return await websockets.connect(
        BASE + path, ssl=tls_context(), compression="deflate" if offer_deflate else None,
        max_size=None, ping_interval=None, close_timeout=BOUND, open_timeout=BOUND)


async def echo_table(offer_deflate):
    """Every size, text and binary, on one connection (so compressed messages share a context)."""
    label = f"{'offering' if offer_deflate else 'without'} deflate"
    ws = await connect("/ws/echo", offer_deflate)
    extension = ws.response_headers.get("Sec-WebSocket-Extensions")
    if offer_deflate and SERVER_DEFLATE:
        check(f"{label}: extension agreed", True, (extension or "").startswith("permessage-deflate"))
    else:
        check(f"{label}: no extension", None, extension)
    for size in SIZES:
        for message in (text_of(size), binary_of(size)):
            await ws.send(message)
            got = await asyncio.wait_for(ws.recv(), BOUND)
            check(f"{label}: {type(message).__name__} of {size} bytes echoed", message, got)
    # A message whose characters straddle every split websockets makes of it into fragments.
    await ws.send(["grü", "ße ", "世界 ", "😀"])
    check(f"{label}: fragmented text", "grüße 世界 😀", await asyncio.wait_for(ws.recv(), BOUND))
    pong = await ws.ping(b"are you there")
    await asyncio.wait_for(pong, BOUND)
    check(f"{label}: ping answered", True, pong.done())
    await ws.close(1000, "done")
    check(f"{label}: close code echoed", 1000, ws.close_code)


# permessage-deflate offers with parameters: the server must compress within the window and the
# context rules it agreed to, or websockets fails to inflate what it sends (1007). zlib cannot
# compress within a window of 8 bits, so that offer is declined. (offer, agreed)
DEFLATE_OFFERS = [
    (dict(server_no_context_takeover=True), True),
    (dict(client_no_context_takeover=True), True),
    (dict(server_max_window_bits=10), True),
    (dict(server_max_window_bits=8), False),
    (dict(client_max_window_bits=9), True),
    (dict(client_max_window_bits=None), True),  # no client_max_window_bits in the offer at all
    (dict(server_no_context_takeover=True, server_max_window_bits=9, client_no_context_takeover=True,
          client_max_window_bits=9), True),
]


async def deflate_offers():
    # Repeats 4000 bytes apart: further than the smaller windows reach.
    block = binary_of(4000)
    for offer, agreed in DEFLATE_OFFERS:
        ws = await websockets.connect(
            BASE + "/ws/echo", ssl=tls_context(), compression=None, max_size=None, ping_interval=None,
            extensions=[ClientPerMessageDeflateFactory(**offer)], close_timeout=BOUND, open_timeout=BOUND)
        extension = ws.response_headers.get("Sec-WebSocket-Extensions") or ""
        check(f"{offer}: agreed", agreed, extension.startswith("permessage-deflate"))
        # The same messages twice: the second would lean on the first where context is kept.
        for message in [block * 8, block.hex() * 4] * 2:
            await ws.send(message)
            check(f"{offer}: {type(message).__name__} echoed", message, await asyncio.wait_for(ws.recv(), BOUND))
        await ws.close()


async def flow():
    """Messages larger than the server's high-water mark sent on while their echoes are read: the
    server stops reading whenever its answers wait, and must start again once they have gone."""
    ws = await connect("/ws/echo", True)
    messages = [binary_of(300 * 1024 + i) for i in range(40)]

    async def send_all():
        for m in messages:
            await ws.send(m)

    sender = asyncio.create_task(send_all())
    got = [await asyncio.wait_for(ws.recv(), BOUND) for _ in messages]
    await sender
    check("flow: every echo whole and in order", [len(m) for m in messages], [len(g) for g in got])
    check("flow: echoes byte-exact", True, got == messages)
    await ws.close()


async def message_limit():
    """The server takes a message of exactly its limit (16 MiB) and closes with 1009 on a byte
    more; with deflate agreed the zeros cross the wire small, and it is the inflated size that
    counts."""
    limit = 16 * 1024 * 1024
    ws = await connect("/ws/echo", True)
    await ws.send(bytes(limit))
    check("a message of the limit echoed", limit, len(await asyncio.wait_for(ws.recv(), BOUND)))
    try:
        # The server may close before the last of it has gone.
        await ws.send(bytes(limit + 1))
        await asyncio.wait_for(ws.recv(), BOUND)
    except websockets.ConnectionClosed:
        pass
    check("a message over the limit: close code", 1009, ws.close_code)


async def client_closes():
    """The closing handshake started by the client: the server answers with the same code."""
    for code, reason in [(1000, "bye"), (1001, "leaving"), (4001, "the program's own")]:
        ws = await connect("/ws/echo", True)
        await ws.send("last words")
        check(f"echo before close {code}", "last words", await asyncio.wait_for(ws.recv(), BOUND))
        await asyncio.wait_for(ws.close(code, reason), BOUND)
        check(f"close {code} echoed", code, ws.close_code)
        # websockets waits for the server to end the TCP connection before it returns.
        check(f"close {code}: connection ended", True, ws.closed)


async def chat():
    """Two members of /ws/chat: a line from one reaches both, once."""
    a = await connect("/ws/chat", True)
    b = await connect("/ws/chat", False)
    line = "hello from a, grüße 😀"
    # a's join notice may still be on its way to b: wait until b has heard of itself.
    while "joined" not in await asyncio.wait_for(b.recv(), BOUND):
        pass
    await a.send(line)
    for name, member in [("a", a), ("b", b)]:
        heard = []
        while line not in heard:
            heard.append(await asyncio.wait_for(member.recv(), BOUND))
        check(f"chat: {name} heard the line once", 1, heard.count(line))
    await a.close()
    leave = await asyncio.wait_for(b.recv(), BOUND)
    check("chat: b hears that a left", True, "left" in leave)
    await b.close()


class Raw:
    """A client on a plain socket: wsproto does the handshake and reads what comes; frames may go
    through wsproto or be written here byte for byte."""

    def __init__(self, path, offer_deflate=False):
        url = urlsplit(BASE)
        self.sock = socket.create_connection((url.hostname, url.port), timeout=BOUND)
        if TLS:
            self.sock = tls_context().wrap_socket(self.sock, server_hostname=url.hostname)
        self.conn = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
        self.pending = []
        extensions = [PerMessageDeflate()] if offer_deflate else []
        self.send(ev.Request(host=url.netloc, target=path, extensions=extensions))
        accepted = self.next()
        if not isinstance(accepted, ev.AcceptConnection):
            raise AssertionError(f"handshake for {path}: {accepted}")
        self.extensions = accepted.extensions

    def send(self, event):
        self.sock.sendall(self.conn.send(event))

    def send_frame(self, opcode, payload, fin=True, masked=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        mask_bit = 0x80 if masked else 0
        if len(payload) < 126:
            head += bytes([mask_bit | len(payload)])
        elif len(payload) < 65536:
            head += bytes([mask_bit | 126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([mask_bit | 127]) + struct.pack("!Q", len(payload))
        if masked:
            key = os.urandom(4)
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def next(self):
        """The next event, reading as needed; None when the server has ended the connection."""
        while not self.pending:
            data = self.sock.recv(65536)
            if not data:
                return None  # (wsproto would make up a close with 1006 for it)
            self.conn.receive_data(data)
            self.pending.extend(self.conn.events())
        return self.pending.pop(0)

    def message(self):
        """A whole message's data, however many events it comes in."""
        parts = []
        while True:
            event = self.next()
            if not isinstance(event, ev.Message):
                raise AssertionError(f"expected a message, got {event}")
            parts.append(event.data)
            if event.message_finished:
                return ("" if isinstance(event, ev.TextMessage) else b"").join(parts)

    def closed_by_server(self, what, code):
        """The server's close has `code`; the answer goes back, then the server ends TCP."""
        event = self.next()
        check(f"{what}: server closes", ev.CloseConnection, type(event))
        check(f"{what}: close code", code, event.code)
        # A server that refuses a frame ends the connection right after its close, without waiting
        # for the answer: the answer may meet a closed socket, and its reset ends it here instead.
        try:
            self.send(event.response())
            ended = self.next()
        except (BrokenPipeError, ConnectionResetError):
            ended = None
        check(f"{what}: connection ended after the close", None, ended)
        self.sock.close()


def fragments_with_ping(offer_deflate):
    """wsproto sends a text and a binary message in fragments with pings between them."""
    raw = Raw("/ws/echo", offer_deflate)
    label = f"wsproto {'offering' if offer_deflate else 'without'} deflate"
    check(f"{label}: extension", offer_deflate and SERVER_DEFLATE, bool(raw.extensions))
    text = ["first ", "grüße ", "x" * 3000, " last"]
    for i, part in enumerate(text):
        raw.send(ev.TextMessage(data=part, message_finished=i == len(text) - 1))
        if i == 1:
            raw.send(ev.Ping(payload=b"between fragments"))
    pong = raw.next()
    check(f"{label}: pong inside a fragmented message", (ev.Pong, b"between fragments"),
          (type(pong), bytes(getattr(pong, "payload", b"?"))))
    check(f"{label}: fragmented text echoed whole", "".join(text), raw.message())
    data = binary_of(200_000)
    pieces = [data[:1], data[1:70_000], data[70_000:]]
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        raw.send(ev.BytesMessage(data=piece, message_finished=last))
        if not last:
            raw.send(ev.Ping(payload=bytes([i])))
    events = [raw.next() for _ in pieces[1:]]
    check(f"{label}: every ping answered", [(ev.Pong, bytes([i])) for i in range(len(pieces) - 1)],
          [(type(e), bytes(getattr(e, "payload", b"?"))) for e in events])
    check(f"{label}: fragmented binary echoed whole", data, raw.message())
    # A close without a code is answered by one without a code.
    raw.send(ev.CloseConnection(code=CloseReason.NO_STATUS_RCVD))  # an empty close frame
    event = raw.next()
    check(f"{label}: close without a code answered", (ev.CloseConnection, 1005), (type(event), event.code))
    check(f"{label}: connection ended", None, raw.next())


TEXT, BINARY, CONTINUATION, CLOSE, PING = 0x1, 0x2, 0x0, 0x8, 0x9
RSV1, RSV2 = 0x40, 0x20  # (or'ed into the opcode: they share its byte)


def close_frame(code, reason=b""):
    return (CLOSE, struct.pack("!H", code) + reason, True, True)


# Frames written byte for byte, each on a connection of its own, and what the server does:
# ("echo", message), ("pong", payload), ("fails", the code of the close it starts), or
# ("answers", the code its answer to a close carries). (what, [(opcode, payload, fin, masked)], outcome)
RAW_CASES = [
    ("a character split across fragments",
     [(TEXT, "grü".encode()[:-1], False, True), (CONTINUATION, "ü€".encode()[1:], True, True)], ("echo", "grü€")),
    ("a four-byte character one byte a fragment",
     [(TEXT, b"", False, True)] + [(CONTINUATION, bytes([b]), False, True) for b in "😀".encode()] +
     [(CONTINUATION, b"", True, True)], ("echo", "😀")),
    ("a ping of 125 bytes", [(PING, b"p" * 125, True, True)], ("pong", b"p" * 125)),
    ("text that is not UTF-8", [(TEXT, b"ok \xff", True, True)], ("fails", 1007)),
    ("a surrogate encoded in UTF-8", [(TEXT, b"\xed\xa0\x80", True, True)], ("fails", 1007)),
    ("text cut inside a character", [(TEXT, "€".encode()[:2], True, True)], ("fails", 1007)),
    ("an unmasked frame", [(TEXT, b"hi", True, False)], ("fails", 1002)),
    ("RSV1 with no extension agreed", [(TEXT | RSV1, b"hi", True, True)], ("fails", 1002)),
    ("RSV2", [(BINARY | RSV2, b"hi", True, True)], ("fails", 1002)),
    ("a ping of 126 bytes", [(PING, b"p" * 126, True, True)], ("fails", 1002)),
    ("a fragmented ping", [(PING, b"p", False, True)], ("fails", 1002)),
    ("a continuation with no message", [(CONTINUATION, b"x", True, True)], ("fails", 1002)),
    ("a new message inside a fragmented one", [(TEXT, b"a", False, True), (TEXT, b"b", True, True)], ("fails", 1002)),
    ("an unknown opcode", [(0x3, b"", True, True)], ("fails", 1002)),
    ("a close of one byte", [(CLOSE, b"\x03", True, True)], ("fails", 1002)),
    ("a close reason that is not UTF-8", [close_frame(1000, b"\xff")], ("fails", 1007)),
] + [
    # Codes a peer may send are answered in kind (1014 is left out: wsproto does not know it);
    # those nobody may send are a fault.
    (f"a close with code {code}", [close_frame(code, b"why")], ("answers", code))
    for code in [1000, 1001, 1003, 1007, 1011, 1012, 3000, 4999]
] + [
    (f"a close with code {code}", [close_frame(code)], ("fails", 1002))
    for code in [0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535]
]


def raw_frames():
    for what, frames, (outcome, want) in RAW_CASES:
        raw = Raw("/ws/echo")
        for opcode, payload, fin, masked in frames:
            raw.send_frame(opcode, payload, fin, masked)
        if outcome == "fails":
            raw.closed_by_server(what, want)
            continue
        if outcome == "answers":
            event = raw.next()
            check(f"{what}: answered", (ev.CloseConnection, want), (type(event), getattr(event, "code", None)))
            check(f"{what}: connection ended", None, raw.next())
            continue
        if outcome == "echo":
            check(f"{what}: echoed", want, raw.message())
        else:
            event = raw.next()
            check(f"{what}: answered", (ev.Pong, want), (type(event), bytes(getattr(event, "payload", b""))))
        raw.send(ev.CloseConnection(code=1000))
        check(f"{what}: close answered", ev.CloseConnection, type(raw.next()))


def refused_upgrades():
    """Requests to /ws/echo that are no valid upgrade: the status and the reason, not a switch."""
    url = urlsplit(BASE)
    good = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = [  # (what, headers, status, Sec-WebSocket-Version in the answer)
        ("a plain GET", {}, 426, "13"),
        ("version 8", {**good, "Sec-WebSocket-Version": "8"}, 426, "13"),
        ("no key", {k: v for k, v in good.items() if k != "Sec-WebSocket-Key"}, 400, None),
        ("a key of 4 bytes", {**good, "Sec-WebSocket-Key": "AAAAAA=="}, 400, None),
        ("no Connection: Upgrade", {**good, "Connection": "keep-alive"}, 400, None),
    ]
    for what, headers, status, version in cases:
        if TLS:
            conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=BOUND, context=tls_context())
        else:
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=BOUND)
        conn.request("GET", "/ws/echo", headers=headers)
        answer = conn.getresponse()
        body = answer.read()
        check(f"{what}: refused", (status, version, True),
              (answer.status, answer.getheader("Sec-WebSocket-Version"), len(body) > 0))
        conn.close()


async def main():
    for offer in (False, True):
        await echo_table(offer)
    if SERVER_DEFLATE:
        await deflate_offers()
    await flow()
    await message_limit()
    await client_closes()
    await chat()
    for offer in (False, True):
        await asyncio.to_thread(fragments_with_ping, offer)
    await asyncio.to_thread(raw_frames)
    await asyncio.to_thread(refused_upgrades)


asyncio.run(main())
print(f"{passed} passed, 0 failed")
