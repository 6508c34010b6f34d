#!/usr/bin/env python3
"""Resident memory of the agent while six web checks read replies that start like a frame of
the agent's own protocol with the largest length it accepts (128 MiB), at the same time.

    bench/peers/run.py [--build-dir build/linux] [--runner build/win64/wine/wine-run.sh]
                       [--checks 6] [--mib 128] [--key web.page.get] [--more ',x+']

Six peers on loopback each answer the request with "VLKD", 0x01, the 8-byte length and that
many bytes, then close. The agent (StartAgents = --checks) is asked for --key of each peer at
once; the script samples the agent's resident size every 20 ms and prints the largest it saw
(VmHWM, the kernel's own peak, for the native agent) beside the resident size before. A reply
read as plain bytes is bounded by the read limit and by what the item keeps; a reply taken for
a frame is held whole. With --runner the Windows build runs under Wine (--build-dir then names
the win64 build) and the figure is the largest resident size of the agent's process tree.
The script ends only the processes it started, by PID.
"""

import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def ask(port, key, timeout=120):
    payload = key.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"VLKD\x01" + struct.pack("<Q", len(payload)) + payload)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data[13:].decode(errors="replace")


def free_port():
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid):
    """The process and its descendants."""
    found = [pid]
    for p in found:
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                found.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


class FramePeer:
    """Answers each connection with a frame header announcing `size` bytes and those bytes."""

    def __init__(self, size):
        self.size = size
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        block = b"x" * (1 << 20)
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(120)
                    conn.recv(4096)
                    conn.sendall(b"VLKD\x01" + struct.pack("<Q", self.size))
                    sent = 0
                    while sent < self.size:
                        n = min(len(block), self.size - sent)
                        conn.sendall(block[:n])
                        sent += n
                except OSError:
                    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--runner", default="")
    parser.add_argument("--checks", type=int, default=6)
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--key", default="web.page.get")
    parser.add_argument("--more", default="", help="parameters after the port, e.g. ',x+' for web.page.regexp")
    parser.add_argument("--agent", default="", help="the agent binary (default: the build's)")
    args = parser.parse_args()

    name = "velkor_agentd.exe" if args.runner else "velkor_agentd"
    agent = os.path.abspath(args.agent or os.path.join(args.build_dir, "bin", name))
    work = tempfile.mkdtemp(prefix="bench_peers_")
    port = free_port()
    with open(os.path.join(work, "agent.conf"), "w") as conf:
        conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=%d\nLogFile=agent.log\n"
                   "DebugLevel=3\nTimeout=30\n" % (port, args.checks))
    command = ([os.path.abspath(args.runner)] if args.runner else []) + [agent, "-c", "agent.conf"]
    proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ok = False
    try:
        deadline = time.monotonic() + 90
        while True:
            try:
                if ask(port, "agent.ping", timeout=2) == "1":
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the agent did not answer")
            time.sleep(0.2)

        peers = [FramePeer(args.mib << 20) for _ in range(args.checks)]
        time.sleep(1)
        pids = tree(proc.pid)
        idle = sum(status_kib(p, "VmRSS") for p in pids)
        replies = [None] * args.checks

        def check(i):
            replies[i] = ask(port, "%s[127.0.0.1,,%d%s]" % (args.key, peers[i].port, args.more))

        threads = [threading.Thread(target=check, args=(i,)) for i in range(args.checks)]
        started = time.monotonic()
        for t in threads:
            t.start()
        peak = idle
        while any(t.is_alive() for t in threads):
            peak = max(peak, sum(status_kib(p, "VmRSS") for p in tree(proc.pid)))
            time.sleep(0.02)
        elapsed = time.monotonic() - started
        hwm = max(status_kib(p, "VmHWM") for p in tree(proc.pid))
        print("%d x %s against %d MiB frame-like replies at once: %.1f s" % (args.checks, args.key, args.mib, elapsed))
        print("resident before: %.1f MiB; largest sampled: %.1f MiB; VmHWM of the agent: %.1f MiB"
              % (idle / 1024, peak / 1024, hwm / 1024))
        print("reply lengths: %s" % ", ".join(str(len(r or "")) for r in replies))
        ok = True
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    main()
