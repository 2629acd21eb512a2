#!/usr/bin/env python3
"""slow_hold: COUNT connections to an HTTP server that send their requests
as slowly as a client possibly can, for the slow-client benchmark.

    slow_hold.py HOST:PORT COUNT --token T [--every SECONDS] [--limit SECONDS]

Half of the connections ("header") send a request header one byte every
EVERY seconds; the other half ("body") send a whole, authorised POST /mcp
header announcing a body of 1,000,000 bytes at once, then one body byte every
EVERY seconds. Each connection's first drip comes at a random point of its
first EVERY seconds, so the drips do not arrive in step. A connection the
server closes is opened again at once.

Prints "ready" once every connection has been opened and has sent its first
bytes; holds until SIGTERM, SIGINT or LIMIT seconds, then closes everything
and prints one line per kind:

    HOLD <kind> <opened> <closed by server> <answered> <failed opens> <median lifetime s, or ->

"closed by server" counts connections the server ended without a byte of
answer (what its deadlines do); "answered" those it sent something on first
(it would, had a dribbled request ever been whole or refused). A lifetime runs
from the connection's open to the moment its close was seen.
"""
import argparse
import asyncio
import random
import resource
import signal
import statistics
import sys

HEADER_REQUEST = (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-client\r\n"
                  b"Accept: */*\r\n\r\n")
BODY_LENGTH = 1_000_000
CONNECTS_AT_ONCE = 64  # a listener's backlog is finite; the ramp takes well under a second


class Tally:
    def __init__(self):
        self.opened = self.closed = self.answered = self.failed = 0
        self.lifetimes = []

    def line(self, kind):
        life = f"{statistics.median(self.lifetimes):.1f}" if self.lifetimes else "-"
        return f"HOLD {kind} {self.opened} {self.closed} {self.answered} {self.failed} {life}"


async def hold_one(kind, host, port, token, every, tally, gate, first_open, stop, stopped):
    loop = asyncio.get_running_loop()
    if kind == "header":
        first, drip = b"", HEADER_REQUEST
    else:
        first = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                 "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                 f"Content-Length: {BODY_LENGTH}\r\n\r\n").encode()
        drip = b" " * BODY_LENGTH  # JSON whitespace, never reaching a whole body
    opened_once = False
    while not stop.is_set():
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
            except (OSError, asyncio.TimeoutError):
                tally.failed += 1
                writer = None
        if writer is None:
            await pause(stop, 1)  # the server refused: try again, but without spinning
            continue
        tally.opened += 1
        born = loop.time()
        answer = asyncio.ensure_future(reader.read(1))
        sent = 0
        gone = False
        try:
            writer.write(first)
            await writer.drain()
            if not opened_once:
                opened_once = True
                first_open()
            wait = random.uniform(0, every)
            while not stop.is_set():
                done, _ = await asyncio.wait({answer, stopped}, timeout=wait,
                                             return_when=asyncio.FIRST_COMPLETED)
                if answer in done:
                    gone = True
                    break
                if stop.is_set():
                    break
                at = sent % len(drip)
                writer.write(drip[at:at + 1])
                sent += 1
                await writer.drain()
                wait = every
        except OSError:
            gone = True  # a reset: the server closed it while we wrote
        if gone:
            tally.lifetimes.append(loop.time() - born)
            got = answer.result() if answer.done() and not answer.exception() else b""
            if got:
                tally.answered += 1
            else:
                tally.closed += 1
        answer.cancel()
        writer.close()


async def pause(stop, seconds):
    try:
        await asyncio.wait_for(stop.wait(), seconds)
    except asyncio.TimeoutError:
        pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("addr")
    p.add_argument("count", type=int)
    p.add_argument("--token", required=True)
    p.add_argument("--every", type=float, default=2.0)
    p.add_argument("--limit", type=float, default=600)
    a = p.parse_args()
    if a.count < 2 or a.every <= 0 or a.limit <= 0:
        p.error("COUNT must be at least 2, --every and --limit positive")
    host, _, port = a.addr.rpartition(":")
    if not host or not port.isdigit():
        p.error(f"HOST:PORT wanted, not {a.addr!r}")

    # One descriptor per connection plus a few of our own.
    need = a.count + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            print(f"slow_hold: {a.count} connections need {need} descriptors; "
                  f"the hard limit is {hard}", file=sys.stderr)
            return 1
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(a.limit, stop.set)

    stopped = asyncio.ensure_future(stop.wait())  # one waiter that every connection watches
    tallies = {"header": Tally(), "body": Tally()}
    gate = asyncio.Semaphore(CONNECTS_AT_ONCE)
    waiting = [a.count]

    def first_open():
        waiting[0] -= 1
        if waiting[0] == 0:
            print("ready", flush=True)

    kinds = ["header", "body"] * (a.count // 2) + ["header"] * (a.count % 2)
    await asyncio.gather(*(hold_one(k, host, int(port), a.token, a.every, tallies[k], gate,
                                    first_open, stop, stopped) for k in kinds))
    for kind, tally in tallies.items():
        print(tally.line(kind), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
