#!/usr/bin/env python3
"""Active checks benchmark: how long the agent takes from a large list of checks to its first value.

    bench/active/run.py [--build-dir build/linux] [--sizes 25000,50000,100000,200000,400000]
                        [--limit 300]

For each size a fresh agent (StartAgents=0, one ServerActive entry on loopback) asks a local
server of ours for its list; the server answers with that many agent.ping checks, each under a
key_orig of its own, and the figure is the time from the end of that reply to the arrival of
the first "agent data" document. The agent runs with BufferSize=2, so its first document leaves
after three checks have run: what the figure measures is taking in the list. A size that gives
no value within --limit seconds is printed as such and the larger ones are skipped.

Loopback only; the script ends only the agents it started, by PID, and keeps the temporary
folder when something failed.
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HEADER = b"VLKD\x01"
SUCCESS = b'{"response":"success","info":"processed"}'


def frame(payload):
    return HEADER + struct.pack("<Q", len(payload)) + payload


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(min(n - len(data), 1 << 20))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def read_message(conn):
    header = recv_exact(conn, 13)
    if header is None or not header.startswith(HEADER):
        return None
    (length,) = struct.unpack("<Q", header[5:13])
    return recv_exact(conn, length)


def list_reply(size):
    items = ['{"key":"agent.ping","key_orig":"bench.ping.%d","delay":"30","lastlogsize":"0","mtime":"0"}' % n
             for n in range(size)]
    return ('{"response":"success","data":[' + ",".join(items) + "]}").encode()


class ActiveServer:
    """Answers every "active checks" request with one list and every "agent data" with success;
    remembers when the list went out and when the first value came in."""

    def __init__(self, reply):
        self.reply = frame(reply)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.list_sent = None
        self.first_value = threading.Event()
        self.first_value_at = None
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    payload = read_message(conn)
                    if payload is None:
                        continue
                    if b'"active checks"' in payload:
                        conn.sendall(self.reply)
                        conn.shutdown(socket.SHUT_WR)
                        self.list_sent = time.monotonic()
                    elif b'"agent data"' in payload:
                        if not self.first_value.is_set():
                            self.first_value_at = time.monotonic()
                            self.first_value.set()
                        conn.sendall(frame(SUCCESS))
                except OSError:
                    continue

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def run_one(agent, work, size, limit):
    """Seconds from the end of the list reply to the first value, or None past the limit."""
    server = ActiveServer(list_reply(size))
    folder = os.path.join(work, str(size))
    os.mkdir(folder)
    with open(os.path.join(folder, "agent.conf"), "w") as conf:
        conf.write("StartAgents=0\nServerActive=127.0.0.1:%d\nHostname=bench\nBufferSize=2\nBufferSend=1\n"
                   "Timeout=30\nDebugLevel=3\nLogFile=agent.log\n" % server.port)
    proc = subprocess.Popen([agent, "-c", "agent.conf"], cwd=folder, stdin=subprocess.DEVNULL)
    try:
        got = server.first_value.wait(limit + 30)
        if not got or server.list_sent is None:
            return None
        seconds = server.first_value_at - server.list_sent
        return seconds if seconds <= limit else None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--sizes", default="25000,50000,100000,200000,400000")
    parser.add_argument("--limit", type=float, default=300.0, help="seconds a size may take")
    args = parser.parse_args()

    agent = os.path.abspath(os.path.join(args.build_dir, "bin", "velkor_agentd"))
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="bench_active_")
    ok = False
    try:
        previous = None
        for size in sizes:
            seconds = run_one(agent, work, size, args.limit)
            if seconds is None:
                print("%7d checks: no value within %.0f s; larger lists skipped" % (size, args.limit), flush=True)
                return 1
            growth = ""
            if previous is not None and previous[1] > 0:
                growth = "  (x%.1f for x%.1f checks)" % (seconds / previous[1], size / previous[0])
            print("%7d checks: %8.3f s from the list reply to the first value, %6.2f us per check%s"
                  % (size, seconds, seconds * 1e6 / size, growth), flush=True)
            previous = (size, seconds)
        ok = True
        return 0
    finally:
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
