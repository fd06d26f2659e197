#!/usr/bin/env python3
"""A WebSocket echo server in Python (the websockets package, asyncio): the bench's reference
row beside quorvin-serve's /ws/echo and the Beast peer, as python's http.server is in the
matrix. Every message goes back as it came, text or binary; no compression, no pings of its own.

usage: ws_echo.py --port N      (port 0: a free port; listens on 127.0.0.1)
Prints "Listening on port N" once listening; ends on SIGTERM or SIGINT."""

import argparse
import asyncio
import signal

import websockets


async def echo(ws, *_path):  # the path argument went away in websockets 11
    async for message in ws:
        await ws.send(message)


async def serve(port):
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set_result, None)
    async with websockets.serve(echo, "127.0.0.1", port, compression=None, max_size=None,
                                ping_interval=None) as server:
        print(f"Listening on port {server.sockets[0].getsockname()[1]}", flush=True)
        await stop


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, required=True)
    asyncio.run(serve(ap.parse_args().port))


if __name__ == "__main__":
    main()
