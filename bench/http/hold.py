#!/usr/bin/env python3
"""Opens Streamable HTTP sessions (and optionally one event stream on each)
against a server and holds them open, so the benchmark can read the server's
memory with them alive. Prints "ready" once everything is open, then holds
until stdin closes or the time limit passes.

    hold.py HOST:PORT COUNT [--streams] [--token T] [--limit SECONDS]
"""
import argparse
import json
import socket
import sys
import select
import time


def exchange(addr, request):
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return s, data


def header(head, name):
    for line in head.decode("latin-1").split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("addr")
    p.add_argument("count", type=int)
    p.add_argument("--streams", action="store_true")
    p.add_argument("--token", default="")
    p.add_argument("--limit", type=float, default=120)
    a = p.parse_args()
    auth = f"Authorization: Bearer {a.token}\r\n".encode()
    init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "hold", "version": "1"}}}).encode()
    held = []
    for _ in range(a.count):
        req = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Accept: application/json, text/event-stream\r\n" + auth +
               b"Content-Length: " + str(len(init)).encode() + b"\r\n\r\n" + init)
        s, head = exchange(a.addr, req)
        s.close()
        sid = header(head, "mcp-session-id")
        if not sid:
            print("hold: initialize failed: " + head.split(b"\r\n")[0].decode(), file=sys.stderr)
            return 1
        if a.streams:
            get = ("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                   f"Mcp-Session-Id: {sid}\r\nMCP-Protocol-Version: 2025-06-18\r\n").encode() + auth + b"\r\n"
            s, head = exchange(a.addr, get)
            if b" 200 " not in head.split(b"\r\n")[0]:
                print("hold: stream failed: " + head.split(b"\r\n")[0].decode(), file=sys.stderr)
                return 1
            held.append(s)
    print("ready", flush=True)
    deadline = time.time() + a.limit
    while time.time() < deadline:
        r, _, _ = select.select([sys.stdin] + held, [], [], 1)
        if sys.stdin in r and not sys.stdin.readline():
            break
        for s in r:
            if s is not sys.stdin:
                s.recv(65536)  # keep-alive comments
    return 0


if __name__ == "__main__":
    sys.exit(main())
