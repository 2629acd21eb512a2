#!/usr/bin/env python3
"""Footprint of the agent: process start to the first /healthz answer, and
resident memory once idle.

Each run starts the agent binary afresh on a free loopback port, times from
just before the process is started to the moment a complete /healthz answer
has arrived (connecting in a tight loop, so no log line is waited for), then
leaves the agent idle and reads VmRSS from /proc. The agent is stopped with
SIGTERM after every run. Two kinds of start are measured: a restart, whose
audit trail and key already exist (the usual case), and a first start, which
creates both and waits for them to reach the disk.

    bench/footprint/footprint.py BINARY [--runs N] [--idle SECONDS]

Prints the median and the worst run of each figure against the targets:
start to first answer at most 20 ms, idle RSS at most 8 MiB. On a machine
shared with other work the figures move with that work: compare medians.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

START_TARGET_MS = 20.0
RSS_TARGET_MIB = 8.0
RUN_LIMIT_S = 10.0  # one start that takes longer is a failure, never a wait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthz(port):
    """One GET /healthz; the status line, or None while nothing listens."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return data.split(b"\r\n", 1)[0].decode() if data else None
    except (ConnectionRefusedError, ConnectionResetError):
        return None


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def one_run(binary, idle_s, folder):
    port = free_port()
    config = os.path.join(folder, "agent.json")
    with open(config, "w") as f:
        f.write('{"mcp":{"listen":"127.0.0.1:%d","auditTrail":"%s/audit.jsonl"}}'
                % (port, folder))
    env = {"PATH": "/usr/bin:/bin", "QUILLFEN_DEV_TOKEN": "footprint-token"}
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "-config", config], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        status = None
        while status is None:
            if proc.poll() is not None:
                raise RuntimeError("agent ended: " + proc.stderr.read().decode())
            if time.perf_counter() - start > RUN_LIMIT_S:
                raise RuntimeError("no /healthz answer within %.0f s" % RUN_LIMIT_S)
            status = healthz(port)
        first_ms = (time.perf_counter() - start) * 1000
        if " 200 " not in status + " ":
            raise RuntimeError("/healthz answered " + status)
        time.sleep(idle_s)
        return first_ms, rss_kib(proc.pid) / 1024, threads(proc.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(binary, runs, idle_s, fresh):
    """Figures of `runs` starts; fresh: each in a new folder, else all in one
    folder whose trail an unmeasured first start has created."""
    shared = None if fresh else tempfile.mkdtemp(prefix="qf-footprint-")
    try:
        if shared:
            one_run(binary, 0, shared)
        out = []
        for _ in range(runs):
            folder = shared or tempfile.mkdtemp(prefix="qf-footprint-")
            try:
                out.append(one_run(binary, idle_s, folder))
            finally:
                if not shared:
                    shutil.rmtree(folder, ignore_errors=True)
        return out
    finally:
        if shared:
            shutil.rmtree(shared, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--idle", type=float, default=1.0, help="seconds idle before RSS is read")
    args = ap.parse_args()

    def row(name, values, unit, target):
        med = statistics.median(values)
        print(f"| {name} | {med:.1f} {unit} | {max(values):.1f} {unit} | {target:.0f} {unit} | "
              f"{'met' if med <= target else 'missed'} |")

    restarts = measure(args.binary, args.runs, args.idle, fresh=False)
    firsts = measure(args.binary, args.runs, 0, fresh=True)
    print(f"{args.runs} runs of each kind of start, {args.binary}\n")
    print("| figure | median | worst | target | |")
    print("|---|---|---|---|---|")
    row("restart to first /healthz", [r[0] for r in restarts], "ms", START_TARGET_MS)
    row("first start to first /healthz", [r[0] for r in firsts], "ms", START_TARGET_MS)
    row("idle RSS", [r[1] for r in restarts], "MiB", RSS_TARGET_MIB)
    print(f"\nthreads when idle: {statistics.median(r[2] for r in restarts):.0f}")


if __name__ == "__main__":
    sys.exit(main())
