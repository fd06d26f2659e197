"""WebSocket echo: quorvin-serve's /ws/echo against Boost.Beast's asynchronous echo server, with
python's websockets as a reference. ws_load (bench/ws_load.cpp) keeps one message in flight per
connection and checks every echo; the driver reads the server's CPU time from /proc at the
moments ws_load starts and stops its messages. Then the resident memory of idle WebSocket
connections, each of which finished its handshake."""

import base64
import dataclasses
import hashlib
import os
import re
import resource
import select
import socket
import subprocess
import time

from ..processes import log, raise_nofile, stop_process
from ..procfs import CLK_TCK, cpu_busy_ticks, proc_nofile_soft, tree_cpu_ticks, tree_rss_kib
from ..report import Section, fmt, med, ratio, spread
from ..servers import find_binary, start_servers, stop_servers
from .events import other_pct

WS_PATH = "/ws/echo"
PEER = "beast"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
NORMAL_CLOSURE = b"\x03\xe8"  # status 1000
# The part's runs are shorter than the matrix's: 4 cells of 4 servers, 3 runs each and a
# warm-up, keep it within about three minutes. A 2 s run is still tens of thousands of
# round trips at 100 connections.
RUN_SECONDS = 2.0


@dataclasses.dataclass(frozen=True)
class WsCell:
    """One load: messages of `size` bytes over `conns` connections, one in flight on each."""
    size: int
    conns: int
    binary: bool

    @property
    def key(self):
        size = f"{self.size // 1024}k" if self.size % 1024 == 0 else str(self.size)
        return f"ws-{size}@{self.conns}"

    @property
    def title(self):
        size = f"{self.size // 1024} KiB" if self.size % 1024 == 0 else f"{self.size}-byte"
        kind = "binary" if self.binary else "text"
        return (f"WebSocket echo: {size} {kind} messages, {self.conns} connection"
                f"{'s' if self.conns > 1 else ''}, one message in flight on each")


# Short text messages (chat, small events: the server checks each is UTF-8) and larger binary
# ones, over one connection (the round trip's latency) and a hundred (the server's throughput).
CELLS = [WsCell(32, 1, False), WsCell(32, 100, False), WsCell(16384, 1, True),
         WsCell(16384, 100, True)]

LOAD_COLUMNS = ["server", "round trips/s", "±%", "×beast", "CPU µs/msg", "×beast", "busy %",
                "RSS load MiB", "CPU0 other %", "check"]
IDLE_COLUMNS = ["server", "RSS before MiB", "RSS with them MiB", "KiB/conn", "×beast", "open",
                "fd limit", "check"]


# The protocol, as far as the probe needs it.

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
    problems = []
    try:
        status, problems = p.handshake(port)
        if not status.startswith("HTTP/1.1 101"):
            return False, status, []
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
    return True, status, problems


# ws_load's output.

def parse_line(text, word):
    """The figures of ws_load's last line that begins with `word` ("result", "open",
    "closed"): {name: int, float or text}, or None when there is no such line."""
    found = None
    for line in text.splitlines():
        if line.startswith(word + " "):
            found = line
    if found is None:
        return None
    values = {}
    for name, value in re.findall(r"(\w+)=(\S+)", found):
        for kind in (int, float):
            try:
                values[name] = kind(value)
                break
            except ValueError:
                pass
        else:
            values[name] = value
    return values


def load_problems(res, cell, returncode, errors_text):
    """What went wrong in one ws_load run, from its result line (`res`), its exit status and
    what it said on stderr (the first errors it met)."""
    problems = []
    if res["connections"] < cell.conns:
        problems.append(f"{res['connections']} of {cell.conns} connections upgraded")
    if res["errors"]:
        first = errors_text.strip().splitlines()[:1]
        problems.append(f"{res['errors']} errors" + (f" ({first[0].removeprefix('ws_load: ')})"
                                                     if first else ""))
    elif returncode:
        problems.append(f"ws_load exit {returncode}")
    if res["closed_clean"] < res["connections"]:
        problems.append(f"{res['connections'] - res['closed_clean']} not closed cleanly")
    if res["round_trips"] == 0:
        problems.append("no round trip")
    return problems


class Lines:
    """A child's stdout read line by line with a deadline, straight from its descriptor (so no
    line waits in a buffer that select cannot see)."""

    def __init__(self, pipe):
        self.fd, self.buf, self.text, self.eof = pipe.fileno(), b"", "", False

    def next(self, deadline):
        """The next line, or None at the deadline or the end of the output."""
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if self.eof or left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            data = os.read(self.fd, 65536)
            self.eof = not data
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        line = line.decode(errors="replace")
        self.text += line + "\n"
        return line

    def wait_for(self, word, deadline):
        while True:
            line = self.next(deadline)
            if line is None or line.startswith(word):
                return line


def load_once(ctx, ws_load, s, cell, duration):
    """One ws_load run against `s`: returns the run's figures."""
    cfg = ctx.cfg
    cmd = (list(cfg.priority) + cfg.client_pin()
           + [ws_load, "--port", str(s.port), "--path", WS_PATH, "--connections", str(cell.conns),
              "--size", str(cell.size), "--duration", f"{duration:g}"]
           + (["--binary"] if cell.binary else []))
    p = ctx.procs.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(p.stdout)
    try:
        # The handshakes are not part of the figures: the server's CPU is read from "started",
        # when every connection is open and the first messages go, to "stopped".
        started = out.wait_for("started", time.monotonic() + 60)
        ticks0, busy0, t0 = tree_cpu_ticks(s.pid), cpu_busy_ticks(cfg.server_cpu), time.monotonic()
        stopped = started and out.wait_for("stopped", t0 + duration + 30)
        ticks1, busy1, t1 = tree_cpu_ticks(s.pid), cpu_busy_ticks(cfg.server_cpu), time.monotonic()
        rss = tree_rss_kib(s.pid)
        end = time.monotonic() + 30
        while out.next(end) is not None:
            pass
    finally:
        stop_process(p)
        p.wait()
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        ctx.procs.done(p)
    res = parse_line(out.text, "result")
    if not started or not stopped or res is None:
        raise RuntimeError(f"ws_load gave no result: {out.text.strip()[-200:]} "
                           f"{err.strip()[-300:]}")
    own = ticks1 - ticks0
    trips = max(res["round_trips"], 1)
    return {"rps": res["per_second"], "round_trips": res["round_trips"],
            "cpu_us": own * 1e6 / CLK_TCK / trips,
            "busy_pct": own / CLK_TCK / (t1 - t0) * 100 if t1 > t0 else 0.0,
            "other_pct": other_pct(busy1 - busy0, own, t1 - t0) or 0.0,
            "rss_kib": rss, "problems": load_problems(res, cell, p.returncode, err)}


def measure(ctx, ws_load, s, cell, run, duration):
    """One measured run, after a warm-up on the first round; a run during which other programs
    took more than --noisy of the server's CPU is repeated, as the matrix does."""
    cfg = ctx.cfg
    if run == 0 and cfg.warmup > 0:
        load_once(ctx, ws_load, s, cell, cfg.warmup)
    r = load_once(ctx, ws_load, s, cell, duration)
    for _ in range(cfg.retries):
        if r["other_pct"] <= cfg.noisy:
            break
        log(f"websocket run {run + 1}/{cfg.runs} {cell.key:10} {s.name:20} repeated: "
            f"{r['other_pct']:.0f}% of CPU {cfg.server_cpu} went to other programs")
        again = load_once(ctx, ws_load, s, cell, duration)
        if again["other_pct"] < r["other_pct"]:
            r = again
    return r


def idle_memory(ctx, ws_load, s, count):
    """Opens `count` WebSocket connections to `s` with ws_load --idle (each one's handshake
    finished), reads the server's resident memory before and with them, then has them closed.
    Returns the figures."""
    rss0 = tree_rss_kib(s.pid)
    t0 = time.monotonic()
    p = ctx.procs.popen(ctx.cfg.client_pin() + [ws_load, "--port", str(s.port), "--path", WS_PATH,
                                                "--idle", str(count)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(p.stdout)
    rss1 = rss0
    try:
        opened = out.wait_for("open", time.monotonic() + 120)
        if opened:
            time.sleep(0.5)  # the server has upgraded them all; let it settle
            rss1 = tree_rss_kib(s.pid)
        p.stdin.close()
        end = time.monotonic() + 30
        while out.next(end) is not None:
            pass
    finally:
        stop_process(p)
        p.wait()
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        ctx.procs.done(p)
    o, c = parse_line(out.text, "open"), parse_line(out.text, "closed")
    problems = []
    if o is None:
        problems.append("ws_load did not open its connections: " + err.strip()[-200:])
        o = {"connections": 0, "wanted": count, "failed": count}
    elif o["failed"]:
        first = err.strip().splitlines()[:1]
        problems.append(f"{o['failed']} failed" + (f" ({first[0].removeprefix('ws_load: ')})"
                                                   if first else ""))
    if c is not None and c["by_server"]:
        problems.append(f"{c['by_server']} closed by the server")
    if c is not None and c["clean"] < c["connections"]:
        problems.append(f"{c['connections'] - c['clean']} not closed cleanly")
    if s.proc.poll() is not None:
        problems.append(f"server exited with {s.proc.returncode}")
    return {"rss0": rss0, "rss1": rss1, "open": o["connections"], "wanted": count,
            "problems": problems, "nofile": proc_nofile_soft(s.pid),
            "seconds": time.monotonic() - t0}


def start(ctx):
    """Starts the part's servers and probes each for the upgrade at /ws/echo; a quorvin-serve
    that does not answer it with 101 is skipped."""
    servers = start_servers(ctx, "websocket")
    for s in servers:
        if s.skip:
            continue
        upgraded, status, problems = probe(s.port)
        if not upgraded:
            s.skip = (f"skipped: quorvin-serve has no {WS_PATH}" if s.group == "quorvin"
                      else f"probe failed: no upgrade ({status or 'no answer'})")
        elif problems:
            s.skip = "probe failed: " + "; ".join(problems)
        if s.skip:
            log(f"{s.name} (websocket): {s.skip}{f' ({status})' if status else ''}")
            stop_process(s.proc)
    return servers


@dataclasses.dataclass
class Outcome:
    servers: list = dataclasses.field(default_factory=list)
    idle: dict = dataclasses.field(default_factory=dict)  # figures by server name
    idle_wanted: int = 0
    skip: str = ""  # why the part did not run
    peer_version: str = ""
    runs: int = 0  # runs per cell and server, each `seconds` long, after a warm-up of `warmup`
    seconds: float = 0.0
    warmup: float = 0.0


def run(ctx, results):
    """The timed runs of every cell against quorvin-serve (both bindings), the Beast peer and
    python's websockets, into `results` ({(cell key, server name): [run, ...]}), interleaved as
    the matrix's; then the memory of idle connections, on servers started afresh."""
    cfg = ctx.cfg
    ws_load = find_binary(cfg, "bench/ws_load")
    if not ws_load:
        return Outcome(skip="skipped: ws_load not built")
    out = Outcome(idle_wanted=cfg.ws_idle_connections, runs=cfg.runs,
                  seconds=min(cfg.duration, RUN_SECONDS), warmup=cfg.warmup)
    duration = out.seconds
    servers = start(ctx)
    out.servers = servers
    peer = next((s for s in servers if s.name == PEER), None)
    found = re.search(r"\(Boost ([\d.]+)\)", peer.said) if peer else None
    out.peer_version = found.group(1) if found else ""
    try:
        for run_no in range(cfg.runs):
            for cell in CELLS:
                for s in servers:
                    if s.skip:
                        continue
                    try:
                        r = measure(ctx, ws_load, s, cell, run_no, duration)
                    except (OSError, RuntimeError) as e:
                        s.skip = (f"exited with {s.proc.returncode} during {cell.key}"
                                  if s.proc.poll() is not None
                                  else f"failed during {cell.key}: {str(e)[:200]}")
                        log(f"{s.name}: {s.skip}")
                        stop_process(s.proc)
                        continue
                    results.setdefault((cell.key, s.name), []).append(r)
                    log(f"websocket run {run_no + 1}/{cfg.runs} {cell.key:10} {s.name:20} "
                        f"{r['rps']:10,.0f} round trips/s {r['cpu_us']:7.1f} µs/msg "
                        f"{'; '.join(r['problems']) or 'ok'}")
    finally:
        stop_servers(servers)

    # Idle connections on servers of their own: the load's buffers, freed into the allocator,
    # would otherwise hold some of what the connections take.
    idle_servers = start(ctx)
    # The client's descriptors: ws_load raises its own soft limit to the hard one; the driver
    # raises its own, which ws_load inherits, after the servers started.
    saved = raise_nofile()
    try:
        for s in idle_servers:
            if s.skip:
                continue
            time.sleep(0.3)
            r = out.idle[s.name] = idle_memory(ctx, ws_load, s, cfg.ws_idle_connections)
            log(f"websocket idle: {s.name:20} {r['rss0'] / 1024:.2f} MiB before, "
                f"{r['rss1'] / 1024:.2f} MiB with {r['open']} open ({r['seconds']:.1f} s)"
                f"{'; ' + '; '.join(r['problems']) if r['problems'] else ''}")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        stop_servers(idle_servers)
    # A server skipped in the load runs keeps its reason; one skipped only now shows its own.
    for s, again in zip(servers, idle_servers):
        if again.skip and not s.skip:
            s.skip = again.skip
    return out


def cell_rows(cell, servers, results):
    """One cell's rows: the medians of each server's runs, beside the peer's."""
    def peer(key):
        return med(results.get((cell.key, PEER), []), key)

    rows = []
    for s in servers:
        runs = results.get((cell.key, s.name), [])
        if not runs:
            rows.append([s.name] + ["-"] * (len(LOAD_COLUMNS) - 2) + [s.skip or "no run"])
            continue
        rps, cpu = med(runs, "rps"), med(runs, "cpu_us")
        sp = spread(runs, "rps")
        problems = sorted({p for r in runs for p in r["problems"]}) + ([s.note] if s.note else [])
        rows.append([s.name, fmt(rps), fmt(sp, 1) if sp is not None else "-",
                     ratio(rps, peer("rps")), fmt(cpu, 2), ratio(cpu, peer("cpu_us")),
                     fmt(med(runs, "busy_pct"), 0), fmt(med(runs, "rss_kib") / 1024, 2),
                     fmt(max(r["other_pct"] for r in runs), 0),
                     "; ".join(problems) if problems else "ok"])
    return rows


def _per_conn(r):
    return (r["rss1"] - r["rss0"]) / r["open"] if r and r["open"] else None


def idle_rows(servers, idle, wanted):
    """The idle connections' rows: the growth per connection beside the peer's."""
    peer_kib = _per_conn(idle.get(PEER))
    rows = []
    for s in servers:
        r = idle.get(s.name)
        if r is None:
            rows.append([s.name] + ["-"] * (len(IDLE_COLUMNS) - 2) + [s.skip or "no run"])
            continue
        kib = _per_conn(r)
        # Over a handful of connections the growth is within a page or two of noise: no ratio.
        few = r["open"] < 0.9 * wanted
        check = r["problems"] + ([s.note] if s.note else [])
        rows.append([s.name, fmt(r["rss0"] / 1024, 2), fmt(r["rss1"] / 1024, 2), fmt(kib, 2),
                     "-" if few else ratio(kib, peer_kib), f"{r['open']} of {r['wanted']}",
                     r["nofile"], "; ".join(check) if check else "ok"])
    return rows


def peer_text(out):
    version = out.peer_version
    return (f"{out.runs} run(s) of {out.seconds:g} s per cell and server"
            f"{f' after a warm-up of {out.warmup:g} s' if out.warmup > 0 else ''}, interleaved "
            "as in the matrix, medians. "
            f"The peer, beast: Boost.Beast's asynchronous WebSocket echo server"
            f"{f' (Boost {version})' if version else ''}, bench/beast_ws_echo.cpp, as Beast's "
            "websocket_server_async example writes it: one io_context run by one thread, a "
            "session per connection that reads a message and writes it back with its type; "
            "Beast's defaults (no compression; a message above its 4 KiB write buffer goes as "
            "4 KiB frames), with TCP_NODELAY on. python websockets (bench/ws_echo.py, asyncio) "
            "is a reference. ws_load (bench/ws_load.cpp, pinned to the client CPU) keeps one "
            "masked message in flight per connection and checks each echo's type and bytes; "
            "round trips/s is its count over the run's time, CPU µs/msg the server's utime + "
            "stime from the moment every connection was open to the end of the run, over the "
            "round trips (the handshakes are not in it). ×beast divides by the peer's figure.")


def sections(cfg, out, results):
    if not out.servers and not out.skip:
        return []
    if out.skip:
        return [Section("WebSocket echo", text=out.skip, inline=True)]
    secs = [Section(cell.title, LOAD_COLUMNS, cell_rows(cell, out.servers, results),
                    text=peer_text(out) if i == 0 else "")
            for i, cell in enumerate(CELLS)]
    secs.append(Section(
        f"Idle WebSocket connections: resident memory with {out.idle_wanted} open connections "
        f"that send nothing", IDLE_COLUMNS, idle_rows(out.servers, out.idle, out.idle_wanted),
        text="Each connection finished its opening handshake before RSS was read (servers "
             "started afresh for it); KiB/conn is the growth over the connections that "
             "upgraded; ×beast divides by the peer's."))
    return secs
