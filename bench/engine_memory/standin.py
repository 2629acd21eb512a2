#!/usr/bin/env python3
"""A stand-in image engine for the memory benchmark: HTTP/1.1 on a Unix
socket, answering the image listing with the bytes of one file (read once),
every ping with OK and everything else with 404. Connections are kept alive.
It ends by itself after --lifetime seconds, or as soon as the process that
started it (--parent) is gone.

    standin.py SOCKET LISTING [--chunked] [--parent PID] [--lifetime SECONDS]

With --chunked the listing goes out in 64 KiB chunks, as the engine writes a
long answer; otherwise with a Content-Length.
"""
import argparse
import os
import socketserver
import sys
import threading
import time

LISTING_PATHS = {b"/v5.0.0/libpod/images/json", b"/v4.0.0/libpod/images/json",
                 b"/libpod/images/json", b"/images/json"}
PING_PATHS = {b"/libpod/_ping", b"/_ping", b"/v5.0.0/libpod/_ping"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("listing")
    ap.add_argument("--chunked", action="store_true")
    ap.add_argument("--parent", type=int, default=os.getppid())
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    with open(args.listing, "rb") as f:
        listing = f.read()

    def answer(status, body, chunked=False):
        head = b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n" % status
        if not chunked:
            return [head + b"Content-Length: %d\r\n\r\n" % len(body) + body]
        out = [head + b"Transfer-Encoding: chunked\r\n\r\n"]
        for i in range(0, len(body), 65536):
            piece = body[i:i + 65536]
            out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
        out.append(b"0\r\n\r\n")
        return out

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    return
                parts = line.split()
                length = 0
                while True:  # the header: only Content-Length matters
                    h = self.rfile.readline(65537)
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if length:
                    self.rfile.read(length)
                target = parts[1] if len(parts) > 1 else b""
                if target in LISTING_PATHS:
                    pieces = answer(200, listing, args.chunked)
                elif target in PING_PATHS:
                    pieces = answer(200, b"OK")
                else:
                    pieces = answer(404, b'{"cause":"no such route"}')
                for p in pieces:
                    self.wfile.write(p)
                self.wfile.flush()

    class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Server(args.socket, Handler)

    def watchdog():
        end = time.monotonic() + args.lifetime
        while time.monotonic() < end:
            try:
                os.kill(args.parent, 0)
            except ProcessLookupError:
                break
            time.sleep(0.5)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    print("ready", flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    os.unlink(args.socket)


if __name__ == "__main__":
    sys.exit(main())
