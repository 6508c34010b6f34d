#!/usr/bin/env python3
"""Active values per second: one agent, one active server of ours on loopback.

    bench/active/values.py [--build-dir build/linux | build/win64] [--pings 60000] [--logs 10]
                           [--lines-per-second 2000] [--seconds 20] [--warmup 10] [--rounds 3]

The server hands out --pings agent.ping checks at delay 1 (each under a key_orig of its own)
and --logs log checks at delay 1 with maxlines 1000, each on a file of its own that a writer
thread appends to at --lines-per-second (more than the check may take, so the agent sets the
pace). The agent runs with StartAgents=0, BufferSize=65535 and BufferSend=1. After the warm-up
the script counts, over --seconds, the values arriving at the server (agent.ping values and log
lines apart) and the agent's CPU time (utime + stime from /proc/PID/stat), and prints values per
second and CPU microseconds per value. The server counts the values of each "agent data"
document without decoding them (the members "host" of its "data" array) and answers success;
the first document is decoded whole to check that the count is right. With build/win64 the .exe
runs under Wine through the build's wine/wine-run.sh, and the CPU time is that of its Wine
process.

Loopback only; the writers stop with the run; the script ends only the agent it started, by PID,
and keeps the temporary folder when something failed.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
HOST_MEMBER = b'"host":'
LOG_MEMBER = b'"key":"bench.log.'


HEADER = b"VLKD\x01"


def frame(payload):
    return HEADER + struct.pack("<Q", len(payload)) + payload


def recv_exact(conn, n):
    # Into one growing buffer: documents of several megabytes must not cost the server more
    # than the agent.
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class ValueServer:
    """Answers "active checks" with the list and "agent data" with success; counts values."""

    def __init__(self, reply):
        self.reply = frame(reply)
        self.lock = threading.Lock()
        self.values = 0
        self.log_values = 0
        self.documents = 0
        self.checked = None        # (counted, decoded) for the first document
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def counts(self):
        with self.lock:
            return self.values, self.log_values, self.documents

    def serve(self):
        # One connection at a time, as the agent's one active checks thread sends them.
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(60)
                try:
                    payload = read_message(conn)
                    if payload is None:
                        continue
                    head = payload[:64]
                    if b'"active checks"' in head:
                        conn.sendall(self.reply)
                        continue
                    if b'"agent data"' not in head:
                        continue
                    n = payload.count(HOST_MEMBER)
                    logs = payload.count(LOG_MEMBER)
                    if self.checked is None:
                        self.checked = (n, len(json.loads(payload.decode("utf-8"))["data"]))
                    with self.lock:
                        self.values += n
                        self.log_values += logs
                        self.documents += 1
                    conn.sendall(frame(b'{"response":"success","info":"processed: %d; failed: 0; total: %d"}'
                                       % (n, n)))
                except (OSError, ValueError):
                    continue

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()


class Writer(threading.Thread):
    """Appends lines to one file at a steady rate, in a batch every 50 ms."""

    def __init__(self, path, rate):
        super().__init__(daemon=True)
        self.path = path
        self.rate = rate
        self.stopping = threading.Event()
        self.written = 0

    def run(self):
        with open(self.path, "ab") as f:
            start = time.monotonic()
            while not self.stopping.is_set():
                due = int((time.monotonic() - start) * self.rate)
                if due > self.written:
                    f.write(b"".join(b"%s line %d of the writer, some words to make it a typical one\n"
                                     % (os.path.basename(self.path).encode(), n) for n in range(self.written, due)))
                    f.flush()
                    self.written = due
                self.stopping.wait(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--pings", type=int, default=60000)
    parser.add_argument("--logs", type=int, default=10)
    parser.add_argument("--lines-per-second", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    windows = os.path.exists(os.path.join(build, "bin", "velkor_agentd.exe"))
    if windows:
        command = [os.path.join(build, "wine", "wine-run.sh"), os.path.join(build, "bin", "velkor_agentd.exe")]
        subprocess.run([os.path.join(build, "wine", "wine-server.sh"), "start"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    else:
        command = [os.path.join(build, "bin", "velkor_agentd")]
    work = tempfile.mkdtemp(prefix="bench_values_")

    def agent_path(path):
        # Wine maps the host's / to drive Z:; backslashes are doubled inside the JSON text.
        return ("Z:" + path.replace("/", "\\")).replace("\\", "\\\\") if windows else path

    paths = [os.path.join(work, "app%d.log" % n) for n in range(args.logs)]
    for p in paths:
        open(p, "wb").close()
    items = ['{"key":"agent.ping","key_orig":"bench.ping.%d","delay":"1","lastlogsize":"0","mtime":"0"}' % n
             for n in range(args.pings)]
    items += ['{"key":"log[%s,,,1000]","key_orig":"bench.log.%d","delay":"1","lastlogsize":"0","mtime":"0"}'
              % (agent_path(p), n) for n, p in enumerate(paths)]
    server = ValueServer(('{"response":"success","data":[' + ",".join(items) + "]}").encode())
    with open(os.path.join(work, "agent.conf"), "w") as conf:
        conf.write("StartAgents=0\nServerActive=127.0.0.1:%d\nHostname=bench\nBufferSize=65535\nBufferSend=1\n"
                   "Timeout=30\nDebugLevel=3\nLogFile=agent.log\nMaxLinesPerSecond=1000\n" % server.port)
    writers = [Writer(p, args.lines_per_second) for p in paths]
    for w in writers:
        w.start()
    proc = subprocess.Popen(command + ["-c", "agent.conf"], cwd=work, stdin=subprocess.DEVNULL)
    ok = False
    try:
        print("%d agent.ping checks and %d log checks (maxlines 1000, files written at %d lines/s), delay 1; "
              "%.0f s warm-up, %d x %.0f s measured" % (args.pings, args.logs, args.lines_per_second, args.warmup,
                                                         args.rounds, args.seconds), flush=True)
        deadline = time.monotonic() + 120
        while server.counts()[0] == 0:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no value from the agent within 120 s")
            time.sleep(0.2)
        time.sleep(args.warmup)
        for r in range(args.rounds):
            v0, l0, d0 = server.counts()
            c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(args.seconds)
            v1, l1, d1 = server.counts()
            c1, t1 = cpu_seconds(proc.pid), time.monotonic()
            if proc.poll() is not None:
                raise RuntimeError("the agent ended")
            values, logs, seconds, cpu = v1 - v0, l1 - l0, t1 - t0, c1 - c0
            print("round %d: %.0f values/s (%.0f agent.ping, %.0f log lines) in %.1f documents/s; agent CPU %.1f%% "
                  "of one core, %.2f us per value" % (
                      r + 1, values / seconds, (values - logs) / seconds, logs / seconds, (d1 - d0) / seconds,
                      100 * cpu / seconds, 1e6 * cpu / values if values else float("nan")), flush=True)
        counted, decoded = server.checked
        if counted != decoded:
            raise RuntimeError("the value count is wrong: %d counted, %d in the document" % (counted, decoded))
        ok = True
        return 0
    finally:
        for w in writers:
            w.stopping.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.stop()
        if windows:
            subprocess.run([os.path.join(build, "wine", "wine-server.sh"), "stop"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
