"""h2load (nghttp2-client), the load of the HTTP/2 part: its command line, what it prints, and
the checks of a run.

h2load runs for a time (-D) with a number of connections (-c), each keeping a number of streams
in flight (-m); it picks h2 by ALPN over TLS, and says which protocol it got. At the end of its
time it stops every client and reports the requests done in it; the streams still in flight then
count as started, not done, though their status codes and data may be counted already."""

import re
import shutil
import subprocess
import time

from .docroot import MIB
from .processes import stop_process
from .procfs import CLK_TCK, cpu_busy_ticks, proc_rss_kib, tree_cpu_ticks

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def _ms(value, unit):
    return float(value) * _UNITS[unit]


def parse_output(text):
    """The figures of one h2load run, as a dict, or None when it printed no summary: req_s,
    seconds, the request counts (total, started, done, succeeded, failed, errored, timeout), the
    status classes (s2xx ... s5xx), the traffic (bytes, header_bytes, data_bytes), the mean
    time per request in ms, and the protocol ALPN chose (None when none was reported)."""
    finished = re.search(r"^finished in ([\d.]+)s, ([\d.]+) req/s", text, re.M)
    counts = re.search(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                       r"(\d+) failed, (\d+) errored, (\d+) timeout", text, re.M)
    codes = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text, re.M)
    traffic = re.search(r"^traffic: .*?\((\d+)\) total, .*?\((\d+)\) headers .*?\((\d+)\) data",
                        text, re.M)
    if not (finished and counts and codes and traffic):
        return None
    r = {"seconds": float(finished.group(1)), "req_s": float(finished.group(2))}
    r.update(zip(("total", "started", "done", "succeeded", "failed", "errored", "timeout"),
                 map(int, counts.groups())))
    r.update(zip(("s2xx", "s3xx", "s4xx", "s5xx"), map(int, codes.groups())))
    r.update(zip(("bytes", "header_bytes", "data_bytes"), map(int, traffic.groups())))
    mean = re.search(r"^time for request:\s+\S+?(?:us|ms|s)\s+\S+?(?:us|ms|s)\s+([\d.]+)(us|ms|s)",
                     text, re.M)
    r["mean_ms"] = _ms(*mean.groups()) if mean else None
    proto = re.search(r"^Application protocol: (\S+)", text, re.M)
    r["protocol"] = proto.group(1) if proto else None
    return r


def in_flight(cell):
    """The streams h2load keeps open at once: what may be started and not done at its end."""
    return cell.conns * cell.streams


def checks(h, cell, size, open_conns):
    """What went wrong in a run whose figures are `h`: another protocol than h2, requests that
    failed (a status of 400 and above), errored or timed out, statuses not 2xx, data that does
    not add up to `size` bytes per answer (up to the streams in flight at the end), and
    connections the server closed before the end (`open_conns`, those it still had half a second
    before; None when not sampled)."""
    problems = []
    if h["protocol"] != "h2":
        problems.append(f"protocol {h['protocol'] or 'none negotiated'}, not h2")
    errors = {k: h[k] for k in ("failed", "errored", "timeout") if h[k]}
    if errors:
        problems.append(" ".join(f"{k} {v}" for k, v in errors.items()))
    others = {k[1:]: h[k] for k in ("s3xx", "s4xx", "s5xx") if h[k]}
    if others:
        problems.append("status " + " ".join(f"{k} {v}" for k, v in others.items()))
    elif h["s2xx"] < h["succeeded"]:
        problems.append(f"{h['s2xx']} 2xx for {h['succeeded']} requests")
    # Each answer is the file: its data at least, and at most the answers in flight beyond it.
    if size and h["succeeded"]:
        want, slack = h["succeeded"] * size, in_flight(cell) * size
        if not want <= h["data_bytes"] <= want + slack:
            problems.append(f"data {h['data_bytes'] / h['succeeded']:.0f} bytes/req, want {size}")
    if open_conns is not None and open_conns < cell.conns:
        problems.append(f"{open_conns} of {cell.conns} connections open near the end")
    if h["succeeded"] == 0:
        problems.append("no request completed")
    return problems


def open_connections(port):
    """The connections the server on `port` has established (`ss`, the server's side); None when
    ss cannot tell."""
    try:
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                             capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    return sum(1 for line in out.splitlines() if line.strip())


def command(cfg, server, cell, seconds):
    return list(cfg.priority) + cfg.client_pin() + [
        "h2load", "-t1", f"-c{cell.conns}", f"-m{cell.streams}", "-D", str(seconds),
        f"https://127.0.0.1:{server.port}/{cell.file}"]


def run(ctx, server, cell, duration, sample_rss=True):
    """One h2load run against `server`: returns the figures of the run, as wrk.run_wrk does. The
    server's CPU time is that of its process and its children (h2o's helpers) from before
    h2load starts to after it ends; RSS is the server process's own."""
    cfg = ctx.cfg
    secs = max(1, round(duration))
    ticks0, cpu0 = tree_cpu_ticks(server.pid), cpu_busy_ticks(cfg.server_cpu)
    t0 = time.monotonic()
    p = ctx.procs.popen(command(cfg, server, cell, secs), stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, text=True)
    rss_max, open_conns, sampled, have_ss = 0, None, False, bool(shutil.which("ss"))
    while p.poll() is None:
        if sample_rss:
            rss_max = max(rss_max, proc_rss_kib(server.pid))
        # Half a second before the end: a server that closed a connection (GOAWAY, a reset) has
        # fewer than h2load opened. h2load counts the streams it lost then as neither done nor
        # failed, so its own figures would not tell.
        if not sampled and time.monotonic() - t0 >= secs - 0.5 and have_ss:
            sampled = True
            counted = open_connections(server.port)
            # The count holds only if it was taken before h2load's time was up: under
            # SCHED_FIFO (--realtime) an h2load that keeps the client CPU busy holds the driver
            # off it until it ends, and a count taken then finds its connections closing.
            if p.poll() is None and time.monotonic() - t0 < secs:
                open_conns = counted
        time.sleep(0.2)
        if time.monotonic() - t0 > secs + 30:
            stop_process(p)
            break
    out, _ = p.communicate()
    elapsed = time.monotonic() - t0
    ctx.procs.done(p)
    if server.proc.poll() is not None:
        raise RuntimeError(f"server exited with {server.proc.returncode}")
    ticks1, cpu1 = tree_cpu_ticks(server.pid), cpu_busy_ticks(cfg.server_cpu)
    h = parse_output(out)
    if h is None:
        raise RuntimeError(f"h2load gave no result: {out.strip()[-300:]}")
    reqs = max(h["succeeded"], 1)
    own = ticks1 - ticks0
    return {
        "reqs": h["succeeded"],
        "rps": h["req_s"],
        "mibps": h["data_bytes"] / max(h["seconds"], 1e-9) / MIB,
        "cpu_us": own * 1e6 / CLK_TCK / reqs,
        "busy_pct": own / CLK_TCK / elapsed * 100,
        "other_pct": max(0.0, ((cpu1 - cpu0) - own) / CLK_TCK / elapsed * 100),
        "rss_kib": rss_max,
        "mean_ms": h["mean_ms"],
        "problems": checks(h, cell, server.response_size.get(cell.file), open_conns),
        "said": "" if open_conns is not None or not have_ss else
                "connections not counted: the driver had no CPU time before the end",
    }
