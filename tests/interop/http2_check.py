"""HTTP/2 at the frame level against quorvin-serve: python3-h2 for what a well-behaved client does
(many streams at once, bodies larger than a window, a small window of its own), and frames made
here for what no well-behaved client sends (streams opened and reset by the thousand, header
blocks without end, floods of SETTINGS and PING from a peer that reads nothing, a window that
never opens, header lists beyond the bounds). Each case must end within a bound, and after each
one the server must still serve a new connection.
Environment: QUORVIN_PORT, a server on QUORVIN_ROOT (the bundled site and big.bin) started with
--send-timeout QUORVIN_SEND_TIMEOUT and a keep-alive time longer than any case here;
QUORVIN_IDLE_PORT, one started with --keep-alive-timeout QUORVIN_IDLE; QUORVIN_CA, when set,
makes both TLS (ALPN h2) with that CA for their certificates.
Prints what failed, then 'N passed, M failed'; exits 1 when a case failed."""
import base64
import os
import random
import select
import socket
import ssl
import struct
import time

import h2.config
import h2.connection
import h2.events
from h2.errors import ErrorCodes
from h2.settings import SettingCodes

PORT = int(os.environ["QUORVIN_PORT"])
IDLE_PORT = int(os.environ["QUORVIN_IDLE_PORT"])
IDLE = int(os.environ["QUORVIN_IDLE"])
SEND_TIMEOUT = int(os.environ["QUORVIN_SEND_TIMEOUT"])
ROOT = os.environ["QUORVIN_ROOT"]
CA = os.environ.get("QUORVIN_CA") or None
BOUND = 30  # seconds any one wait may take before the run gives up (a hang, not a measure)

passed = 0


def check(what, want, got):
    global passed
    if want != got:
        shown = lambda v: repr(v) if len(repr(v)) < 1000 else f"{type(v).__name__} of {len(v)}"
        raise AssertionError(f"{what}: expected {shown(want)}, got {shown(got)}")
    passed += 1


def check_true(what, ok, detail=""):
    check(f"{what} ({detail})" if detail else what, True, bool(ok))


def site_file(name):
    with open(os.path.join(ROOT, name), "rb") as f:
        return f.read()


def streamed(n):
    """What /stream?n=N answers: N bytes of the same line over and over."""
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n"
    return (line * (n // len(line) + 1))[:n]


# Frames made by hand, for what h2 refuses to send.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_string(text):
    assert len(text) < 127
    return bytes([len(text)]) + text


def request_block(path):
    """A GET's header block made of the static table and literals that are never indexed, so the
    same bytes may be sent any number of times without touching the server's dynamic table."""
    return (b"\x82" + (b"\x87" if CA else b"\x86") + b"\x04" + hpack_string(path) + b"\x01" +
            hpack_string(b"localhost"))


def field_block(name, value):
    return b"\x10" + hpack_string(name) + hpack_string(value)


class Client:
    """One connection, driven without blocking: what is queued goes out while what arrives is read
    (unless the case reads nothing), so neither side's buffers fill up and stall the other. Frames
    go through python3-h2 until `raw` is set; from then on what arrives is only counted by type,
    and GOAWAY and RST_STREAM are noted."""

    def __init__(self, port=PORT, settings=None, auto_window=True, small_buffers=False):
        sock = socket.socket()
        if small_buffers:
            # Little room in the kernel for what the server sends and we do not read: its
            # output backs up into its own queue soon.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
        # As real clients do: a WINDOW_UPDATE must not wait behind Nagle for the server's
        # delayed ACK, or every window round trip takes tens of milliseconds.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(BOUND)
        sock.connect(("127.0.0.1", port))
        if CA:
            context = ssl.create_default_context(cafile=CA)
            context.set_alpn_protocols(["h2", "http/1.1"])
            sock = context.wrap_socket(sock, server_hostname="localhost")
            if sock.selected_alpn_protocol() != "h2":
                raise AssertionError(f"ALPN chose {sock.selected_alpn_protocol()!r}, not h2")
        sock.setblocking(False)
        self.sock = sock
        self.out = bytearray()
        self.ended = None  # how the connection ended, once it has
        self.send_failed = None  # why sending failed, while what came before is read
        self.auto_window = auto_window
        self.raw = False
        self.pending = b""  # a raw frame not yet whole
        self.counts = {}  # raw frames received by type
        self.goaway = None  # (error code, last stream) of a GOAWAY received
        self.resets = {}  # stream -> error code of its RST_STREAM
        self.answers = {}  # stream -> Answer
        self.finished = []  # streams in the order their answers ended
        self.settled = False
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.initiate_connection()
        if settings:
            self.h2.update_settings(settings)
        self.flush()
        self.pump(lambda: self.settled, "the server's SETTINGS")

    def close(self):
        self.sock.close()

    def flush(self):
        if not self.raw:
            self.out += self.h2.data_to_send()

    def end(self, how):
        if self.ended is None:
            self.ended = how
        self.out.clear()

    def tcp_closed(self):
        """The server has closed its side (FIN or reset), seen without reading."""
        state = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        return state in (7, 8)  # TCP_CLOSE, TCP_CLOSE_WAIT

    def pump(self, done, what, bound=BOUND, read=True):
        """Sends and reads until done() (it may look at self.ended); a connection that ends first,
        or a wait beyond `bound` seconds, fails the run."""
        deadline = time.monotonic() + bound
        while not done():
            if self.ended is not None:
                raise AssertionError(f"{what}: the connection ended ({self.ended}) first")
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what}: nothing after {bound} s")
            self.step(min(left, 0.1), read)

    def wait(self, seconds, read=True):
        """Sends and reads for `seconds`, whatever comes."""
        deadline = time.monotonic() + seconds
        while self.ended is None and time.monotonic() < deadline:
            self.step(min(deadline - time.monotonic(), 0.1), read)

    def step(self, timeout, read):
        sock = self.sock
        if read and isinstance(sock, ssl.SSLSocket) and sock.pending():
            readable, writable = True, False
        else:
            sending = self.out and not self.send_failed
            r, w, _ = select.select([sock] if read else [], [sock] if sending else [], [], max(timeout, 0))
            readable, writable = bool(r), bool(w)
        if writable:
            try:
                n = sock.send(self.out[:64 * 1024])
                del self.out[:n]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except OSError as e:
                # The server has gone, but what it sent last (a GOAWAY) may still wait to be
                # read: the end is seen by reading, when the case reads.
                self.out.clear()
                self.send_failed = f"sending: {e!r}"
                if not read:
                    return self.end(self.send_failed)
        if not read and self.tcp_closed():
            return self.end("closed by the server (seen without reading)")
        if readable:
            try:
                data = sock.recv(256 * 1024)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError as e:
                return self.end(f"reading: {e!r}" + (f", after {self.send_failed}" if self.send_failed else ""))
            if not data:
                return self.end("closed by the server" + (f", after {self.send_failed}" if self.send_failed else ""))
            self.received(data)

    def received(self, data):
        if self.raw:
            return self.received_raw(data)
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.settled = True
            elif isinstance(event, h2.events.ResponseReceived):
                answer = self.answers[event.stream_id]
                answer.headers = event.headers
                answer.status = int(dict(event.headers)[":status"])
            elif isinstance(event, h2.events.DataReceived):
                self.answers[event.stream_id].body += event.data
                if self.auto_window and event.flow_controlled_length:
                    self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.answers[event.stream_id].ended = True
                self.finished.append(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = (event.error_code, event.last_stream_id)
        self.flush()

    def received_raw(self, data):
        buf = self.pending + data
        at = 0
        while len(buf) - at >= 9:
            length = int.from_bytes(buf[at:at + 3], "big")
            if len(buf) - at < 9 + length:
                break
            kind, stream = buf[at + 3], int.from_bytes(buf[at + 5:at + 9], "big") & 0x7FFFFFFF
            payload = buf[at + 9:at + 9 + length]
            self.counts[kind] = self.counts.get(kind, 0) + 1
            if kind == GOAWAY:
                self.goaway = (ErrorCodes(int.from_bytes(payload[4:8], "big")), int.from_bytes(payload[:4], "big"))
            elif kind == RST_STREAM:
                self.resets[stream] = ErrorCodes(int.from_bytes(payload[:4], "big"))
            at += 9 + length
        self.pending = buf[at:]

    def request(self, path, method="GET", headers=(), body=None):
        """Opens a stream; with a body, sends it as the windows allow."""
        stream = self.h2.get_next_available_stream_id()
        self.answers[stream] = Answer()
        self.h2.send_headers(stream, [(":method", method), (":scheme", "https" if CA else "http"),
                                      (":authority", "localhost"), (":path", path), *headers],
                             end_stream=body is None)
        self.flush()
        if body is not None:
            at = 0
            while at < len(body):
                room = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size,
                           len(body) - at)
                if room == 0:
                    self.pump(lambda: self.h2.local_flow_control_window(stream) > 0 or stream in self.resets,
                              f"{method} {path}: window for the body after {at} bytes")
                    if stream in self.resets:
                        break
                    continue
                self.h2.send_data(stream, body[at:at + room])
                self.flush()
                at += room
                self.pump(lambda: len(self.out) < 256 * 1024, f"{method} {path}: sending")
            else:
                self.h2.end_stream(stream)
                self.flush()
        return stream

    def answer(self, stream, what):
        self.pump(lambda: self.answers[stream].ended or stream in self.resets, what)
        if stream in self.resets:
            raise AssertionError(f"{what}: stream reset ({self.resets[stream]!r})")
        return self.answers[stream]

    def get(self, path, what=None):
        return self.answer(self.request(path), what or f"GET {path}")

    def go_raw(self):
        self.raw = True


class Answer:
    def __init__(self):
        self.status = None
        self.headers = []
        self.body = bytearray()
        self.ended = False


def still_served(what):
    """A new connection is answered in full: the server survived what the case did."""
    client = Client()
    answer = client.get("/style.css", f"after {what}: GET /style.css on a new connection")
    check(f"after {what}: a new connection is served", (200, site_file("style.css")),
          (answer.status, bytes(answer.body)))
    client.close()


# The answers of a mix of paths: files, generated streams, errors and actions. (path, status,
# body, or None when only its status is compared)
def mix():
    rows = [(f"/{name}", 200, site_file(name)) for name in
            ("index.htm", "style.css", "logo.svg", "chat.htm", "docs/index.htm", "docs/serving.htm")]
    rows += [(f"/stream?n={n}", 200, streamed(n)) for n in (0, 1, 65, 70000, 300000)]
    rows += [("/big.bin", 200, site_file("big.bin")), ("/missing.htm", 404, None), ("/hello", 200, None),
             ("/status?code=202", 202, b"status 202")]
    return rows


def concurrent_streams():
    """A hundred streams at once on one connection beside an endless one (/events): every answer
    arrives whole whatever order they finish in, and the one that never ends holds up none."""
    client = Client()
    events = client.request("/events")
    rows = mix()
    opened = {}
    for i in range(100):
        opened[client.request(rows[i % len(rows)][0])] = rows[i % len(rows)]
    client.pump(lambda: all(client.answers[s].ended or s in client.resets for s in opened),
                "100 streams at once", bound=BOUND * 2)
    for stream, (path, status, body) in opened.items():
        answer = client.answers[stream]
        check(f"stream {stream} GET {path}: not reset", None, client.resets.get(stream))
        check(f"stream {stream} GET {path}: status", status, answer.status)
        if body is not None:
            check(f"stream {stream} GET {path}: body", body, bytes(answer.body))
    # Interleaved, not one after the other: the first big file, opened early, ends after streams
    # opened behind it.
    big = min(s for s, row in opened.items() if row[0] == "/big.bin")
    overtook = [s for s in client.finished[:client.finished.index(big)] if s > big]
    check_true("streams opened after /big.bin end before it", overtook, f"order of ends: {client.finished}")
    check("/events beside them: still open", False, client.answers[events].ended)
    check_true("/events beside them: its first event came", b"data: listening" in client.answers[events].body)
    check("the server's MAX_CONCURRENT_STREAMS", 128, client.h2.remote_settings.max_concurrent_streams)
    client.h2.reset_stream(events)
    client.flush()
    answer = client.get("/hello", "GET /hello after resetting /events")
    check("GET /hello after resetting /events", 200, answer.status)
    client.close()


def streams_beyond_the_limit():
    """128 streams that stay open (endless /events) are all answered; a 129th is refused: with
    RST_STREAM, the others going on, or with GOAWAY(PROTOCOL_ERROR) naming the 128th as the last
    stream taken. Either way the server holds no more than 128."""
    client = Client()
    client.go_raw()
    ids = list(range(1, 2 * 129, 2))
    client.out += b"".join(frame(HEADERS, END_STREAM | END_HEADERS, s, request_block(b"/events")) for s in ids[:-1])
    client.pump(lambda: client.counts.get(HEADERS, 0) >= 128, "128 endless streams: their heads")
    check("128 endless streams: none reset", ({}, None), (client.resets, client.goaway))
    client.out += frame(HEADERS, END_STREAM | END_HEADERS, ids[-1], request_block(b"/events"))
    client.pump(lambda: ids[-1] in client.resets or client.goaway is not None, "a 129th endless stream")
    if client.goaway is None:
        check_true("a 129th endless stream: reset", client.resets[ids[-1]] in
                   (ErrorCodes.REFUSED_STREAM, ErrorCodes.PROTOCOL_ERROR), repr(client.resets[ids[-1]]))
        check("a 129th endless stream: the others not reset", {ids[-1]}, set(client.resets))
        check("a 129th endless stream: not answered", 128, client.counts.get(HEADERS))
    else:
        check("a 129th endless stream: GOAWAY", (ErrorCodes.PROTOCOL_ERROR, ids[-2]), client.goaway)
        client.pump(lambda: client.ended is not None, "a 129th endless stream: the end of the connection")
    client.close()
    still_served("129 endless streams")


def large_request_bodies():
    """Bodies far beyond the stream's window (256 KiB) and the connection's (1 MiB): the server
    opens the windows as its logic reads, and /echo sends the whole body back."""
    body = base64.b64encode(random.Random(2).randbytes(2 * 1024 * 1024))  # 2.7 MB of text
    client = Client()
    for label, headers in [("with content-length", [("content-length", str(len(body)))]),
                           ("without content-length", [])]:
        what = f"POST /echo of {len(body)} bytes {label}"
        stream = client.request("/echo", "POST", [("content-type", "text/plain"), *headers], body)
        answer = client.answer(stream, what)
        check(f"{what}: status", 200, answer.status)
        lines = bytes(answer.body).split(b"\n")
        check(f"{what}: method", b"0=POST", lines[0])
        check(f"{what}: body", b"25=" + body, next((l for l in lines if l.startswith(b"25=")), None))
    client.close()


def small_client_window():
    """A client window of 1000 bytes: the server sends exactly what each window update allows, no
    more, and every byte of the answer arrives, for a file and a generated answer. Waits stay
    well within the send timeout, which would reset a stream left without window."""
    for path, want in [("/big.bin", site_file("big.bin")), ("/stream?n=300000", streamed(300000))]:
        client = Client(settings={SettingCodes.INITIAL_WINDOW_SIZE: 1000}, auto_window=False)
        stream = client.request(path)
        body = client.answers[stream].body
        allowed = 1000
        # Steps of every size, each waited for; then the rest at once.
        for step in [0, 1, 999, 16384, 16385, 5000]:
            if step:
                client.h2.increment_flow_control_window(step, stream)
                client.h2.increment_flow_control_window(step)
                client.flush()
                allowed += step
            client.pump(lambda: len(body) >= allowed, f"GET {path}: {allowed} bytes with the window given")
            client.wait(0.3)
            check(f"GET {path}: bytes received with {allowed} bytes of window", allowed, len(body))
        rest = len(want) - allowed
        client.h2.increment_flow_control_window(rest, stream)
        client.h2.increment_flow_control_window(rest)
        client.flush()
        answer = client.answer(stream, f"GET {path}: the rest")
        check(f"GET {path} through a small window: status", 200, answer.status)
        check(f"GET {path} through a small window: body", want, bytes(answer.body))
        client.close()


def rapid_reset():
    """Thousands of streams opened and reset at once: the server ends the connection with a
    GOAWAY that is not NO_ERROR."""
    client = Client()
    client.go_raw()
    cancel = struct.pack(">I", ErrorCodes.CANCEL)
    block = request_block(b"/style.css")
    sent = 0
    for s in range(1, 2 * 20000, 2):
        client.out += frame(HEADERS, END_STREAM | END_HEADERS, s, block) + frame(RST_STREAM, 0, s, cancel)
        sent += 1
        if sent % 500 == 0:
            client.pump(lambda: client.ended is not None or len(client.out) < 64 * 1024,
                        f"rapid reset: {sent} streams")
            if client.ended is not None:
                break
    client.pump(lambda: client.ended is not None, f"rapid reset: the end of the connection after {sent} streams")
    check_true("rapid reset: GOAWAY", client.goaway is not None, f"sent {sent}; {client.ended}")
    check_true("rapid reset: GOAWAY with an error", client.goaway[0] != ErrorCodes.NO_ERROR, repr(client.goaway))
    # The last stream the GOAWAY says the server took: about the burst the limit allows (1000,
    # then 33 a second), far fewer than were sent.
    check_true("rapid reset: the server took no more than 2000 streams", client.goaway[1] < 2 * 2000,
               f"last stream {client.goaway[1]}, {sent} sent")
    client.close()
    still_served("rapid reset")


def continuation_flood():
    """A header block that never ends, in CONTINUATION frames with fields or without anything:
    the connection ends after a few."""
    for label, piece in [("with a field each", field_block(b"x-filler", b"f" * 100)), ("empty", b"")]:
        client = Client()
        client.go_raw()
        client.out += frame(HEADERS, END_STREAM, 1, request_block(b"/style.css"))
        sent = 0
        while sent < 100000 and client.ended is None:
            client.out += frame(CONTINUATION, 0, 1, piece) * 1000
            sent += 1000
            client.pump(lambda: client.ended is not None or len(client.out) < 64 * 1024,
                        f"CONTINUATION flood {label}: {sent} frames")
        client.pump(lambda: client.ended is not None, f"CONTINUATION flood {label}: the end of the connection")
        check(f"CONTINUATION flood {label}: nothing answered", 0, client.counts.get(HEADERS, 0))
        print(f"CONTINUATION flood {label}: ended after {sent} frames queued ({client.ended}, GOAWAY {client.goaway})")
        client.close()
        still_served(f"CONTINUATION flood {label}")


def oversized_header_lists():
    """Header lists beyond the bounds of a request head (100 fields, 64 KiB): by count, by size,
    by one long field, and by an HPACK entry repeated at a byte each (3 MB from 4 KB on the
    wire). Each is refused with 400, as HTTP/1.1 refuses such a head, and the connection goes on. One field whose encoding alone
    exceeds the decoder's 64 KiB ends the connection with COMPRESSION_ERROR."""
    rows = [
        # what, fields, status
        ("90 fields", [(f"x-field-{i}", "v") for i in range(90)], 200),
        ("120 fields", [(f"x-field-{i}", "v") for i in range(120)], 400),
        ("70 fields of 1 KiB", [(f"x-field-{i}", "v" * 1024) for i in range(70)], 400),
        ("one field of 70 KiB", [("x-long", "h" * 70 * 1024)], 400),
        ("1000 copies of a 3 KB field", [("x-big", "b" * 3000)] * 1000, 400),
    ]
    client = Client()
    got = []
    for what, fields, _ in rows:
        stream = client.request("/hello", headers=fields)
        client.pump(lambda: client.answers[stream].ended or stream in client.resets, f"GET /hello with {what}")
        got.append((what, client.answers[stream].status or f"reset with {client.resets[stream].name}"))
        answer = client.get("/style.css", f"GET /style.css after {what}")
        check(f"GET /style.css after {what}", (200, site_file("style.css")), (answer.status, bytes(answer.body)))
    check("GET /hello with header lists of every size: answers", [(what, status) for what, _, status in rows], got)
    check("header lists: no GOAWAY", None, client.goaway)
    client.close()

    client = Client()
    huge = base64.b64encode(random.Random(3).randbytes(75 * 1024)).decode()  # 100 KB, 75 KB as Huffman code
    stream = client.request("/hello", headers=[("x-huge", huge)])
    client.pump(lambda: client.ended is not None, "a field of 100 KB: the end of the connection")
    check("a field of 100 KB: GOAWAY", ErrorCodes.COMPRESSION_ERROR, client.goaway and client.goaway[0])
    check("a field of 100 KB: no answer", None, client.answers[stream].status)
    client.close()
    still_served("a field of 100 KB")


def floods_unread():
    """SETTINGS and PING, each of which the server must acknowledge, sent without end by a client
    that reads nothing: the server's answers back up, and the connection ends within the send
    timeout instead of queueing them without bound."""
    payloads = [("SETTINGS", frame(SETTINGS, 0, 0, struct.pack(">HI", SettingCodes.ENABLE_PUSH, 0))),
                ("PING", frame(PING, 0, 0, b"12345678"))]
    for label, one in payloads:
        client = Client(small_buffers=True)
        client.go_raw()
        batch = one * 50000
        sent = 0
        began = time.monotonic()
        while sent < 100 * len(batch) and client.ended is None:
            client.out += batch
            sent += len(batch)
            client.pump(lambda: client.ended is not None or len(client.out) < 64 * 1024,
                        f"{label} flood: {sent} bytes sent", read=False)
        if client.ended is None:
            client.pump(lambda: client.ended is not None, f"{label} flood: the end of the connection", read=False)
        print(f"{label} flood: ended after {sent} bytes queued, {time.monotonic() - began:.1f} s ({client.ended})")
        client.close()
        still_served(f"a {label} flood")


def window_never_opens():
    """A client window of 0 on a large file: the stream is reset with CANCEL once the send
    timeout has passed without progress; meanwhile other streams of the connection, given
    window, and other connections are served, and the connection goes on afterwards."""
    client = Client(settings={SettingCodes.INITIAL_WINDOW_SIZE: 0}, auto_window=False)
    began = time.monotonic()
    stuck = client.request("/big.bin")
    client.pump(lambda: client.answers[stuck].status is not None, "GET /big.bin with no window: its head")
    check("GET /big.bin with no window: status", 200, client.answers[stuck].status)

    other = Client()
    answer = other.get("/style.css", "another connection meanwhile")
    check("another connection meanwhile", (200, site_file("style.css")), (answer.status, bytes(answer.body)))
    other.close()

    def given_window(path):
        stream = client.request(path)
        client.h2.increment_flow_control_window(1 << 20, stream)
        client.flush()
        return client.answer(stream, f"GET {path} given window, beside the stuck stream")

    answer = given_window("/style.css")
    check("GET /style.css given window, beside the stuck stream", (200, site_file("style.css")),
          (answer.status, bytes(answer.body)))

    client.pump(lambda: stuck in client.resets, "GET /big.bin with no window: its reset",
                bound=SEND_TIMEOUT + BOUND)
    took = time.monotonic() - began
    check("GET /big.bin with no window: reset with", ErrorCodes.CANCEL, client.resets[stuck])
    check("GET /big.bin with no window: bytes received", 0, len(client.answers[stuck].body))
    check_true("GET /big.bin with no window: reset after the send timeout", took >= SEND_TIMEOUT * 0.9,
               f"{took:.1f} s, send timeout {SEND_TIMEOUT} s")
    answer = given_window("/hello")
    check("GET /hello on the connection after the reset", 200, answer.status)
    check("no window: no GOAWAY", None, client.goaway)
    client.close()


def idle_connections():
    """GOAWAY(NO_ERROR) and the end of the connection once no stream has been open for the
    keep-alive time: from the start, and after an answer; a stream that stays open (/events)
    keeps the connection however long it lasts."""
    for label, first in [("without a request", None), ("after a request", "/style.css")]:
        client = Client(IDLE_PORT)
        if first:
            check(f"idle {label}: the request answered", 200, client.get(first).status)
        began = time.monotonic()
        client.pump(lambda: client.ended is not None, f"idle {label}: GOAWAY", bound=IDLE + BOUND)
        took = time.monotonic() - began
        check(f"idle {label}: GOAWAY", ErrorCodes.NO_ERROR, client.goaway and client.goaway[0])
        check_true(f"idle {label}: after the keep-alive time", took >= IDLE * 0.9, f"{took:.1f} s, keep-alive {IDLE} s")
        client.close()

    client = Client(IDLE_PORT)
    events = client.request("/events")
    client.wait(2 * IDLE + 1)
    check(f"/events open for {2 * IDLE + 1} s: the connection stays", (None, None), (client.ended, client.goaway))
    check_true("/events open: ticks came", b"data: tick" in client.answers[events].body)
    client.h2.reset_stream(events)
    client.flush()
    began = time.monotonic()
    client.pump(lambda: client.ended is not None, "idle after /events was reset: GOAWAY", bound=IDLE + BOUND)
    took = time.monotonic() - began
    check("idle after /events was reset: GOAWAY", ErrorCodes.NO_ERROR, client.goaway and client.goaway[0])
    check_true("idle after /events was reset: after the keep-alive time", took >= IDLE * 0.9, f"{took:.1f} s")
    client.close()


CASES = [concurrent_streams, streams_beyond_the_limit, large_request_bodies, small_client_window, rapid_reset,
         continuation_flood, oversized_header_lists, floods_unread, window_never_opens, idle_connections]

if __name__ == "__main__":
    # Every case runs, each on connections of its own, so one fault does not hide the others.
    failed = []
    for case in CASES:
        began = time.monotonic()
        try:
            case()
            print(f"  {case.__name__}: {time.monotonic() - began:.1f} s")
        except AssertionError as e:
            failed.append(case.__name__)
            print(f"FAIL {case.__name__}: {e}")
    print(f"{passed} passed, {len(failed)} failed{': ' + ', '.join(failed) if failed else ''}")
    raise SystemExit(1 if failed else 0)
