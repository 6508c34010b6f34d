#!/usr/bin/env python3
"""Process item benchmark: proc.num and proc_info[...,wkset,sum] of the running agent with many
extra processes, against `pgrep -c` (a process of its own per call) in the same run.

    bench/procs/run.py [--build-dir build/linux] [--extra 2000] [--calls 50]

The script starts --extra copies of `sleep` under a name of its own (each ends by itself after
at most --lifetime seconds, and the script kills every one by its PID at the end), then the
agent on a free loopback port, and times --calls passive requests for each key (one connection
per request, as the protocol works) and as many `pgrep -c NAME` runs, interleaved in rounds.
It prints the time per call and the ratio to pgrep's.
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


def ask(port, key):
    payload = key.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"VLKD\x01" + struct.pack("<Q", len(payload)) + payload)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data[13:].decode()


def free_port():
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--extra", type=int, default=2000)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--lifetime", type=int, default=600)
    args = parser.parse_args()

    agent = os.path.abspath(os.path.join(args.build_dir, "bin", "velkor_agentd"))
    work = tempfile.mkdtemp(prefix="bench_procs_")
    name = "vlkbench%05d" % random.randrange(10 ** 5)
    procs = []
    agent_proc = None
    try:
        shutil.copy(shutil.which("sleep"), os.path.join(work, name))
        for _ in range(args.extra):
            procs.append(subprocess.Popen([os.path.join(work, name), str(args.lifetime)], stdin=subprocess.DEVNULL))
        port = free_port()
        with open(os.path.join(work, "agent.conf"), "w") as conf:
            conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=2\nTimeout=30\n"
                       "LogFile=%s\nDebugLevel=3\n" % (port, os.path.join(work, "agent.log")))
        agent_proc = subprocess.Popen([agent, "-c", os.path.join(work, "agent.conf")], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                if ask(port, "agent.ping") == "1":
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the agent did not answer")
            time.sleep(0.1)

        seen = ask(port, "proc.num[%s]" % name)
        pgrep_seen = subprocess.run(["pgrep", "-c", name], stdout=subprocess.PIPE).stdout.decode().strip()
        total = ask(port, "proc.num")
        print("extra processes: %d; proc.num[%s] = %s, pgrep -c = %s; all processes: %s"
              % (args.extra, name, seen, pgrep_seen, total))

        measures = {
            "proc.num[NAME]": lambda: ask(port, "proc.num[%s]" % name),
            "proc_info[NAME,wkset,sum]": lambda: ask(port, "proc_info[%s,wkset,sum]" % name),
            "proc.num[NAME,USER]": lambda: ask(port, "proc.num[%s,%s]" % (name, os.environ.get("USER", "root"))),
            "pgrep -c NAME": lambda: subprocess.run(["pgrep", "-c", name], stdout=subprocess.DEVNULL),
        }
        spent = {k: 0.0 for k in measures}
        rounds = 5
        for _ in range(rounds):
            for label, call in measures.items():
                started = time.perf_counter()
                for _ in range(max(1, args.calls // rounds)):
                    call()
                spent[label] += time.perf_counter() - started
        calls = rounds * max(1, args.calls // rounds)
        reference = spent["pgrep -c NAME"] / calls
        for label in measures:
            per_call = spent[label] / calls
            print("%-28s %8.2f ms per call  %5.2f x pgrep" % (label, per_call * 1000, per_call / reference))
    finally:
        if agent_proc is not None:
            agent_proc.kill()
            agent_proc.wait()
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
