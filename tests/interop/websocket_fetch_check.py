"""quorvin-fetch against a python3-websockets echo server run here, over ws:// and wss://, with
and without --websocket-deflate: each line written to its standard input comes back on its
standard output before the next goes (this server, like many, drops what it still owed once the
client's close arrives, so the lines go in step), then the input ends and quorvin-fetch must
close with 1000 and exit 0. The server compresses within 12-bit windows and asks the client to
do the same when deflate is agreed; the long line repeats itself further apart than that.
Environment: QUORVIN_FETCH (the program), QUORVIN_PKI (pki.sh's folder).
Prints 'N passed, 0 failed' or raises."""
import asyncio
import os
import random
import ssl

import websockets

FETCH = os.environ["QUORVIN_FETCH"]
PKI = os.environ["QUORVIN_PKI"]
BOUND = 30  # seconds any one exchange may take before the run gives up (a hang, not a measure)

rnd = random.Random(7)
block = bytes(rnd.randrange(32, 127) for _ in range(6000))
# (what is written, what must come back)
LINES = [
    (b"hello\n", b"hello"),
    (b"\n", b""),
    ("grüße, 世界 😀\n".encode(), "grüße, 世界 😀".encode()),
    (b"sent with CR LF\r\n", b"sent with CR LF"),
    (block * 30 + b"\n", block * 30),
    (b"\xff\xfe not UTF-8, sent as binary\n", b"\xff\xfe not UTF-8, sent as binary"),
]

passed = 0
closes = asyncio.Queue()  # (close code, extensions) of each connection the server saw end


def check(what, want, got):
    global passed
    if want != got:
        shown = lambda v: repr(v) if len(repr(v)) < 300 else f"{type(v).__name__} of {len(v)}"
        raise AssertionError(f"{what}: expected {shown(want)}, got {shown(got)}")
    passed += 1


async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
    await ws.wait_closed()
    await closes.put((ws.close_code, ws.response_headers.get("Sec-WebSocket-Extensions")))


async def fetch(url, *options):
    return await asyncio.create_subprocess_exec(
        FETCH, "--max-time", str(BOUND * 2), *options, url,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, limit=1 << 20)


async def in_step(what, url, options, extension):
    proc = await fetch(url, *options)
    for written, back in LINES:
        proc.stdin.write(written)
        await proc.stdin.drain()
        line = await asyncio.wait_for(proc.stdout.readline(), BOUND)
        check(f"{what}: {written[:20]!r} back", back + b"\n", line)
    proc.stdin.close()
    rest, err = await asyncio.wait_for(proc.communicate(), BOUND)
    check(f"{what}: exit status ({err.decode(errors='replace')})", 0, proc.returncode)
    check(f"{what}: nothing more printed", b"", rest)
    check(f"{what}: the close and extension the server saw", (1000, extension),
          await asyncio.wait_for(closes.get(), BOUND))


async def main():
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(f"{PKI}/server.pem", f"{PKI}/server.key")
    serve = dict(max_size=None, ping_interval=None)
    async with websockets.serve(echo, "127.0.0.1", 0, **serve) as plain, \
            websockets.serve(echo, "127.0.0.1", 0, ssl=tls, **serve) as secure:
        ws = f"ws://127.0.0.1:{plain.sockets[0].getsockname()[1]}/"
        wss = f"wss://127.0.0.1:{secure.sockets[0].getsockname()[1]}/"
        agreed = "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12"
        ca = ["--cacert", f"{PKI}/ca.pem"]
        for what, url, options, extension in [
            ("ws", ws, [], None),
            ("ws deflate", ws, ["--websocket-deflate"], agreed),
            ("wss", wss, ca, None),
            ("wss deflate", wss, ca + ["--websocket-deflate"], agreed),
        ]:
            await in_step(what, url, options, extension)
        # A certificate from an issuer it was not told to trust: it fails, printing nothing.
        proc = await fetch(wss)
        out, _ = await asyncio.wait_for(proc.communicate(b"hello\n"), BOUND)
        check("unknown issuer: refused", (True, b""), (proc.returncode != 0, out))


asyncio.run(main())
print(f"{passed} passed, 0 failed")
