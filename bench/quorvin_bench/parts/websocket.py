"""WebSocket echo: quorvin-serve's /ws/echo against Boost.Beast's asynchronous echo server, with
python's websockets as a reference. ws_load (bench/ws_load.cpp) keeps one message in flight per
connection and checks every echo; the driver reads the server's CPU time from /proc at the
moments ws_load starts and stops its messages. Then the resident memory of idle WebSocket
connections, each of which finished its handshake."""

import dataclasses
import re
import resource
import subprocess
import time

from ..processes import log, raise_nofile, stop_process
from ..procfs import proc_nofile_soft, tree_rss_kib
from ..report import Section, fmt, med, ratio, spread
from ..servers import find_binary, start_servers, stop_servers
from ..ws_io import WS_PATH, probe
from ..ws_load import Lines, parse_line, run_load

PEER = "beast"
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


def measure(ctx, ws_load, s, cell, run, duration):
    """One measured run, after a warm-up on the first round; a run during which other programs
    took more than --noisy of the server's CPU is repeated, as the matrix does."""
    cfg = ctx.cfg
    if run == 0 and cfg.warmup > 0:
        run_load(ctx, ws_load, s, cell, cfg.warmup)
    r = run_load(ctx, ws_load, s, cell, duration)
    for _ in range(cfg.retries):
        if r["other_pct"] <= cfg.noisy:
            break
        log(f"websocket run {run + 1}/{cfg.runs} {cell.key:10} {s.name:20} repeated: "
            f"{r['other_pct']:.0f}% of CPU {cfg.server_cpu} went to other programs")
        again = run_load(ctx, ws_load, s, cell, duration)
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


def idle_rows(servers, idle, wanted, peer=PEER, columns=None):
    """The idle connections' rows: the growth per connection beside `peer`'s (the HTTP/2 part's
    rows too, beside nginx's)."""
    columns = columns or IDLE_COLUMNS
    peer_kib = _per_conn(idle.get(peer))
    rows = []
    for s in servers:
        r = idle.get(s.name)
        if r is None:
            rows.append([s.name] + ["-"] * (len(columns) - 2) + [s.skip or "no run"])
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
