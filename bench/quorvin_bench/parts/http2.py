"""HTTP/2 over TLS: quorvin-serve (both bindings) beside nginx (its HTTPS settings, with http2 on
the listener) and h2o, each offering h2 by ALPN and serving the run's docroot with its
certificate. h2load makes the loads, interleaved as the matrix's, with its warm-up, runs, medians
and repeated noisy runs; then the memory of idle HTTP/2 connections, on servers started afresh."""

import dataclasses
import filecmp
import os
import re
import resource
import shutil
import subprocess
import time

from .. import h2_io
from ..cells import H2_CELLS
from ..docroot import FILES
from ..processes import log, raise_nofile, stop_process
from ..procfs import proc_nofile_soft, proc_rss_kib
from ..report import Section, fmt, med, ratio, spread
from ..runs import run_cells
from ..servers import start_servers, stop_servers
from .tls import make_certificate
from . import websocket

CELLS = H2_CELLS
NGINX, H2O = "nginx", "h2o"
# The files the probe fetches over HTTP/2: those the cells load.
PROBED = tuple(dict.fromkeys(c.file for c in CELLS))

LOAD_COLUMNS = ["server", "req/s", "±%", "×nginx", "×h2o", "MiB/s", "CPU µs/req", "×nginx",
                "busy %", "RSS load MiB", "mean ms", "CPU0 other %", "check"]
ANNOUNCE_COLUMNS = ["server", "TLS", "ALPN", "SETTINGS sent", "check"]
IDLE_COLUMNS = ["server", "RSS before MiB", "RSS with them MiB", "KiB/conn", "×nginx", "open",
                "fd limit", "check"]


def curl_fetch(cert, port, name, out):
    """One file over HTTPS with curl --http2: (the HTTP version curl spoke, the status, what
    went wrong or None). curl asks for h2 by ALPN and falls back to HTTP/1.1 when the server
    offers no h2, which the version then says."""
    cmd = ["curl", "-sS", "--http2", "--cacert", cert, "-o", out, "-w",
           "%{http_version} %{response_code}", f"https://127.0.0.1:{port}/{name}"]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, None, str(e)
    return parse_curl(p.stdout) + ((p.stderr.strip()[-200:] or f"curl exit {p.returncode}")
                                   if p.returncode else None,)


def parse_curl(text):
    """curl's `-w "%{http_version} %{response_code}"`: (version, status), or (None, None)."""
    m = re.search(r"(\S+) (\d{3})\s*$", text)
    return (m.group(1), int(m.group(2))) if m else (None, None)


def probe(ctx, s):
    """Fetches each loaded file from `s` over HTTP/2 with curl and compares it with the file;
    records the answer's data size for the load's check. Returns (problems, whether the server
    spoke HTTP/1.1 instead)."""
    if not shutil.which("curl"):
        # The load checks the protocol, the statuses and the data sizes itself.
        for name in PROBED:
            s.response_size[name] = FILES[name]
        return [], False
    problems, fell_back = [], False
    for name in PROBED:
        out = ctx.tmp_path(f"h2-probe-{s.port}-{name}")
        version, status, err = curl_fetch(s.tls["cert"], s.port, name, out)
        if err:
            problems.append(f"{name}: {err}")
        elif version != "2":
            fell_back = True
            problems.append(f"{name}: HTTP/{version} spoken, not h2")
        elif status != 200:
            problems.append(f"{name}: status {status}")
        elif not filecmp.cmp(out, os.path.join(ctx.docroot, name), shallow=False):
            problems.append(f"{name}: body of {os.path.getsize(out)} bytes differs from the file")
        else:
            s.response_size[name] = FILES[name]
        if os.path.exists(out):
            os.remove(out)
    return problems, fell_back


def announce_row(s, problems):
    """What a server says at the start of an HTTP/2 connection: the TLS version, the protocol
    ALPN chose and the parameters of its SETTINGS; the check column carries the probe's
    problems."""
    words = list(problems)
    try:
        c, alpn = h2_io.connect(s.port, s.tls["cert"])
    except OSError as e:
        return [s.name, "-", "-", "-", "; ".join(words + [f"no connection: {e}"])]
    with c:
        version = c.version()
        settings = "-"
        if alpn == "h2":
            try:
                ex = h2_io.settings_exchange(c)
            except OSError as e:
                ex = h2_io.Exchange()
                words.append(f"SETTINGS not sent: {e}")
            if ex.settings is not None:
                settings = h2_io.settings_text(ex.settings)
            if not ex.done:
                words.append("SETTINGS exchange not finished")
    return [s.name, version or "-", alpn or "none", settings, "; ".join(words) or "ok"]


def start(ctx, tls):
    """Starts the part's servers (HTTPS, the run's certificate) and probes each over HTTP/2; a
    server that fails is stopped and skipped. Returns (servers, their announce rows)."""
    servers = start_servers(ctx, "http2", tls=tls)
    rows = []
    for s in servers:
        if s.skip:
            rows.append([s.name, "-", "-", "-", s.skip])
            continue
        problems, fell_back = probe(ctx, s)
        rows.append(announce_row(s, problems))
        if problems:
            if s.group == "quorvin" and fell_back:
                s.skip = "skipped: quorvin-serve offers no h2"
            else:
                s.skip = "probe failed: " + "; ".join(problems)
            log(f"{s.name} (HTTP/2): {s.skip}")
            stop_process(s.proc)
    return servers, rows


def idle_memory(s, count):
    """Opens `count` connections to `s`, each of which finishes its TLS handshake (ALPN h2) and
    the SETTINGS exchange (the client's preface and SETTINGS, the server's SETTINGS, each
    acknowledged), reads the server's VmRSS before and with them, then closes them. Returns the
    figures."""
    rss0 = proc_rss_kib(s.pid)
    socks, problems = [], []
    t0 = time.monotonic()
    not_h2 = unfinished = 0
    for i in range(count):
        try:
            c, alpn = h2_io.connect(s.port, s.tls["cert"])
        except OSError as e:
            problems.append(f"connection {i + 1} failed: {e}")
            break
        socks.append(c)
        if alpn != "h2":
            not_h2 += 1
            continue
        try:
            ex = h2_io.settings_exchange(c, timeout=5.0)
        except OSError:
            ex = None
        if ex is None or not ex.done:
            unfinished += 1
            # A server that does not answer the exchange would hold the driver for every
            # connection's timeout: a few are enough to tell.
            if unfinished >= 10:
                problems.append(f"stopped after {i + 1} connections")
                break
    try:
        time.sleep(0.5)  # the server has answered every SETTINGS; let it settle
        rss1 = proc_rss_kib(s.pid)
        said = [h2_io.heard(c) for c in socks]
    finally:
        for c in socks:
            c.close()
    if not_h2:
        problems.append(f"{not_h2} without h2 by ALPN")
    if unfinished:
        problems.append(f"SETTINGS exchange not finished on {unfinished}")
    # Frames beside those (a late WINDOW_UPDATE, a PING) are the server's to send.
    for what, words in (("goaway", "sent a GOAWAY"), ("closed", "closed by the server")):
        if said.count(what):
            problems.append(f"{said.count(what)} {words}")
    if s.proc.poll() is not None:
        problems.append(f"server exited with {s.proc.returncode}")
    return {"rss0": rss0, "rss1": rss1, "open": len(socks) - not_h2 - unfinished,
            "wanted": count, "problems": problems, "nofile": proc_nofile_soft(s.pid),
            "seconds": time.monotonic() - t0}


@dataclasses.dataclass
class Outcome:
    skip: str = ""  # why the part did not run
    servers: list = dataclasses.field(default_factory=list)
    announced: list = dataclasses.field(default_factory=list)  # rows of ANNOUNCE_COLUMNS
    idle: dict = dataclasses.field(default_factory=dict)  # figures by server name
    idle_wanted: int = 0


def run(ctx, results):
    """The HTTP/2 part: its cells into `results` ({(cell key, server name): [run, ...]}), then
    the idle connections; returns what the report shows of it."""
    cfg = ctx.cfg
    if not shutil.which("h2load"):
        return Outcome(skip="skipped: h2load not installed (nghttp2-client)")
    if not shutil.which("openssl"):
        return Outcome(skip="skipped: the openssl command is not installed")
    tls, why = make_certificate(ctx.tmp)
    if tls is None:
        return Outcome(skip=f"skipped: {why}")
    out = Outcome(idle_wanted=cfg.idle_connections)
    servers, out.announced = start(ctx, tls)
    out.servers = servers
    try:
        run_cells(ctx, CELLS, [s for s in servers if not s.skip], [], results)
    finally:
        stop_servers(servers)

    # Idle connections on servers of their own (those that passed the probe and the load): the
    # load's buffers, freed into the allocator, would otherwise hold some of what the
    # connections take.
    live = {s.name: s for s in servers if not s.skip}
    idle_servers = start_servers(ctx, "http2", only=set(live), tls=tls) if live else []
    # The client sockets are the driver's own: its soft limit on open files goes up for them,
    # after the servers started, and back afterwards.
    saved = raise_nofile()
    try:
        for s in idle_servers:
            if s.skip:
                continue
            time.sleep(0.3)
            r = out.idle[s.name] = idle_memory(s, cfg.idle_connections)
            log(f"idle HTTP/2 connections: {s.name:20} {r['rss0'] / 1024:.2f} MiB before, "
                f"{r['rss1'] / 1024:.2f} MiB with {r['open']} open ({r['seconds']:.1f} s)"
                f"{'; ' + '; '.join(r['problems']) if r['problems'] else ''}")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        stop_servers(idle_servers)
    # A server that failed only now shows why beside its load figures.
    for again in idle_servers:
        if again.skip:
            live[again.name].skip = again.skip
    return out


def cell_rows(cell, servers, results):
    """One cell's rows: the medians of each server's runs, req/s beside nginx's and h2o's, CPU
    per request beside nginx's."""
    def peer(name, key):
        return med(results.get((cell.key, name), []), key)

    rows = []
    for s in servers:
        runs = results.get((cell.key, s.name), [])
        if not runs:
            rows.append([s.name] + ["-"] * (len(LOAD_COLUMNS) - 2) + [s.skip or "no run"])
            continue
        rps, cpu = med(runs, "rps"), med(runs, "cpu_us")
        sp = spread(runs, "rps")
        means = [r["mean_ms"] for r in runs if r.get("mean_ms") is not None]
        problems = sorted({p for r in runs for p in r["problems"]}) + ([s.note] if s.note else [])
        rows.append([s.name, fmt(rps), fmt(sp, 1) if sp is not None else "-",
                     ratio(rps, peer(NGINX, "rps")), ratio(rps, peer(H2O, "rps")),
                     fmt(med(runs, "mibps"), 1), fmt(cpu, 2), ratio(cpu, peer(NGINX, "cpu_us")),
                     fmt(med(runs, "busy_pct"), 0), fmt(med(runs, "rss_kib") / 1024, 2),
                     fmt(sorted(means)[len(means) // 2], 2) if means else "-",
                     fmt(max(r["other_pct"] for r in runs), 0),
                     "; ".join(problems) if problems else "ok"])
    return rows


def idle_rows(servers, idle, wanted):
    """The idle connections' rows: the growth per connection beside nginx's."""
    return websocket.idle_rows(servers, idle, wanted, NGINX, IDLE_COLUMNS)


LOAD_TEXT = (
    "quorvin-serve (--tls-cert, --tls-key; HTTP/2 by ALPN, connections kept), nginx "
    "(nginx-tls.conf.in, `listen ... ssl http2`) and h2o (h2o.conf.in, one thread) serve the "
    "docroot over TLS with the run's certificate and the HTTPS part's TLS settings. h2load "
    "(one thread, pinned to the client CPU) opens its connections, picks h2 by ALPN and keeps "
    "its streams in flight on each for the run's length; req/s is its count of requests done "
    "over that time, mean ms its mean time per request. CPU µs/req is the server's utime + "
    "stime (its process and any children) from before h2load starts to after it ends, over the "
    "requests done; RSS load is the server process's own. ×nginx and ×h2o divide by the peer's "
    "figure. The check column names another protocol than h2, failed (status 400 and above), "
    "errored or timed-out requests, statuses not 2xx, data that is not one file per answer, and "
    "connections the server closed before the end (counted with ss half a second before it).")


def sections(cfg, out, results):
    if not out.servers and not out.skip:
        return []
    if out.skip:
        return [Section("HTTP/2", text=out.skip, inline=True)]
    secs = [Section("HTTP/2: what each server announces", ANNOUNCE_COLUMNS, out.announced,
                    text="ALPN offering h2 alone, and the parameters of the server's first "
                         "SETTINGS frame (those left at their defaults are not sent); the check "
                         "column says whether curl --http2 fetched each loaded file as it is.")]
    secs += [Section(cell.title, LOAD_COLUMNS, cell_rows(cell, out.servers, results),
                     text=LOAD_TEXT if i == 0 else "")
             for i, cell in enumerate(CELLS)]
    secs.append(Section(
        f"Idle HTTP/2 connections: resident memory with {out.idle_wanted} connections that "
        f"finished their SETTINGS exchange and send nothing", IDLE_COLUMNS,
        idle_rows(out.servers, out.idle, out.idle_wanted),
        text="On servers started afresh, the driver opens the connections one after another: "
             "each makes its TLS handshake (ALPN h2), sends the preface and its SETTINGS, reads "
             "the server's SETTINGS and its acknowledgement and acknowledges them; RSS (the "
             "server process's VmRSS) is read once all are open. KiB/conn is the growth over "
             "those connections; ×nginx divides by nginx's. The check column names connections "
             "without h2, exchanges not finished, and connections the server closed or sent a "
             "GOAWAY on meanwhile."))
    return secs
