"""ws_load (bench/ws_load.cpp), the WebSocket part's load: its command line, its lines read as
they come, and the checks of a run."""

import os
import re
import select
import subprocess
import time

from .parts.events import other_pct
from .processes import stop_process
from .procfs import CLK_TCK, cpu_busy_ticks, tree_cpu_ticks, tree_rss_kib
from .ws_io import WS_PATH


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


def run_load(ctx, ws_load, s, cell, duration):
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
