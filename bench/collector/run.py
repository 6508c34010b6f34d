#!/usr/bin/env python3
"""Collector benchmark and soak: the agent sampling every CPU plus 50 configured counters.

    bench/collector/run.py [--build-dir build/linux] [--seconds 60]
        idle: CPU time (percent of one core) and resident memory of the agent over --seconds,
        after a 10 s warm-up.
    bench/collector/run.py --soak 600
        the same agent asked perf_counter items once a second (one-shot readings, collected
        counters and a refused path); resident memory and open descriptors are sampled every
        10 s. Ends with status 1 when either has grown beyond a small slack after the warm-up.

Loopback only; the script ends only the agent it started, by PID, and keeps the temporary
folder when something failed.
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
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
HEADER = b"VLKD\x01"
# Growth after the warm-up that a soak tolerates: allocator noise, not a leak of one
# allocation per request (600 requests).
RSS_SLACK = 512 * 1024
FD_SLACK = 0


def counter_lines(cpus):
    """50 named counters: the processors, then the system counters over again."""
    paths = ["\\Processor(_Total)\\% Processor Time"] + ["\\Processor(%d)\\%% Processor Time" % n for n in range(cpus)]
    paths += ["\\System\\Processes", "\\System\\Threads", "\\System\\Processor Queue Length",
              "\\Memory\\Available Bytes", "\\System\\System Up Time", "\\Terminal Services\\Total Sessions"]
    return ['PerfCounter=bench%02d,"%s",%d\n' % (i, paths[i % len(paths)], 10 + i * 17 % 890) for i in range(50)]


def free_port():
    for _ in range(200):
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def ask(port, key):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(HEADER + struct.pack("<Q", len(key)) + key.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data[13:].decode()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--soak", type=int, default=0, help="soak for this many seconds instead")
    args = parser.parse_args()

    agent = os.path.abspath(os.path.join(args.build_dir, "bin", "velkor_agentd"))
    work = tempfile.mkdtemp(prefix="bench_collector_")
    port = free_port()
    with open(os.path.join(work, "agent.conf"), "w") as conf:
        conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=2\nDebugLevel=3\n"
                   "LogFile=agent.log\nHostname=bench\n" % port)
        conf.writelines(counter_lines(os.cpu_count()))
    proc = subprocess.Popen([agent, "-c", "agent.conf"], cwd=work, stdin=subprocess.DEVNULL)
    ok = False
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                if ask(port, "agent.ping") == "1":
                    break
            except OSError:
                pass
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("agent did not start")
            time.sleep(0.2)
        time.sleep(10)

        if not args.soak:
            cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
            peak = 0
            while time.monotonic() - t0 < args.seconds:
                time.sleep(1)
                peak = max(peak, rss_bytes(proc.pid))
            cpu = 100.0 * (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
            print("agent, %d CPUs + 50 counters, %d s idle: CPU %.3f%% of one core, resident %.2f MB (peak %.2f MB)"
                  % (os.cpu_count(), args.seconds, cpu, rss_bytes(proc.pid) / 1e6, peak / 1e6))
            ok = True
            return 0

        keys = ["perf_counter[\\System\\Processes]", "perf_counter[\\System\\Threads,30]",
                "perf_counter[\\Processor(_Total)\\% Processor Time,60]", "perf_counter[\\2\\674]",
                "perf_counter[\\System\\NoSuchCounter,20]", "bench00", "system.cpu.util", "system.uptime"]
        base_rss, base_fds = rss_bytes(proc.pid), open_fds(proc.pid)
        print("soak start: resident %d kB, %d descriptors" % (base_rss // 1024, base_fds))
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < args.soak:
            ask(port, keys[n % len(keys)])
            n += 1
            time.sleep(1)
            if n % 10 == 0:
                print("%4d s: resident %d kB, %d descriptors" % (time.monotonic() - start, rss_bytes(proc.pid) // 1024,
                                                                  open_fds(proc.pid)), flush=True)
        rss, fds = rss_bytes(proc.pid), open_fds(proc.pid)
        print("soak end after %d requests: resident %+d kB, descriptors %+d" % (n, (rss - base_rss) // 1024, fds - base_fds))
        ok = proc.poll() is None and rss - base_rss <= RSS_SLACK and fds - base_fds <= FD_SLACK
        return 0 if ok else 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
