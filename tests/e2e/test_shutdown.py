"""Stopping a busy agent, round after round.

Usage: test_shutdown.py --agent <binary> [--runner <wine-run.sh>] [--rounds N] [--delay-ms MS]

Each round starts the agent with several listeners, an active server played by our server
double, configured and requested performance counters and a slow user parameter; puts
passive requests in flight (quick ones, slow ones, and a peer that sends its frame a byte
at a time); then sends the console stop signal at a random moment. The agent must end with
status 0 and the stop message, within Timeout plus the exit's one-second grace plus a margin,
printing nothing on stderr after the signal (a sanitizer report, or "Something impossible").
The rounds default to VLK_STOP_ROUNDS (or 5).

--delay-ms is handed to the agent as VLK_TEST_DELAY_MS: the test build of the agent
(velkor_agentd_test) then holds each collector round and the process exit back that long, so
that stops land inside a collector round and a thread still running after the shared data is
freed would touch it before the process ends. The product ignores it.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check  # noqa: E402
from test_passive import HEADER, ask, free_port  # noqa: E402

AGENT = None
ROUNDS = 5
DELAY_MS = 0
# A console run under Wine starts about 10 seconds late.
START_TIMEOUT = 90
TIMEOUT = 2
# The exit waits Timeout + 1 s for a request in progress; the rest is for a loaded machine.
STOP_MARGIN = 6
STOP_LINE = "Velkor Agent stopped. Velkor "
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")
QUICK_KEYS = ["agent.ping", "system.cpu.util[,,avg1]", "system.cpu.load[all,avg1]", "cpu_total",
              "perf_counter[\\System\\Processes,5]", "perf_counter[\\System\\Processes]"]


def slow_command():
    if AGENT.is_windows:
        return "ping -n 2 127.0.0.1 > nul"
    return "sleep 1"


class BusyAgent:
    def __init__(self, server):
        self.work = tempfile.mkdtemp(prefix="e2e_shutdown_", dir=os.getcwd())
        self.port = free_port()
        self.log_path = os.path.join(self.work, "agent.log")
        self.err_path = os.path.join(self.work, "agent.err")
        with open(os.path.join(self.work, "agent.conf"), "w") as conf:
            conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=4\n"
                       "ServerActive=127.0.0.1:%d\nLogFile=agent.log\nHostname=e2e-stop\n"
                       "DebugLevel=3\nTimeout=%d\nBufferSend=1\n"
                       "PerfCounter=cpu_total,\"\\Processor(_Total)\\%% Processor Time\",5\n"
                       "UserParameter=slow.sleep,%s\n"
                       % (self.port, server.port, TIMEOUT, slow_command()))
        env = dict(os.environ, VLK_TEST_DELAY_MS=str(DELAY_MS))
        command = ([AGENT.runner] if AGENT.runner else []) + [AGENT.path, "-c", "agent.conf"]
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(command, cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("agent ended at start with status %d\n%s" % (self.proc.returncode, self.stderr()))
            try:
                if ask(self.port, "agent.ping", timeout=2) == "1":
                    return
            except (OSError, AssertionError):
                pass
            time.sleep(0.1)
        raise AssertionError("agent did not answer on port %d within %d s" % (self.port, START_TIMEOUT))

    def log(self):
        with open(self.log_path, "rb") as f:
            return agentproc.normalise(f.read())

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return agentproc.normalise(f.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


class Load:
    """Passive requests in flight until stopped: each worker loops on its kind of request."""

    def __init__(self, port):
        self.port = port
        self.done = threading.Event()
        self.answered = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.quick, daemon=True) for _ in range(2)]
        self.threads.append(threading.Thread(target=self.slow, daemon=True))
        self.threads.append(threading.Thread(target=self.drip, daemon=True))
        for t in self.threads:
            t.start()

    def count(self):
        with self.lock:
            self.answered += 1

    def quick(self):
        while not self.done.is_set():
            try:
                ask(self.port, random.choice(QUICK_KEYS), timeout=10)
                self.count()
            except (OSError, AssertionError):
                time.sleep(0.05)

    def slow(self):
        while not self.done.is_set():
            try:
                ask(self.port, "slow.sleep", timeout=10)
                self.count()
            except (OSError, AssertionError):
                time.sleep(0.05)

    def drip(self):
        """A peer that sends a whole frame one byte every 50 ms (about a second per request)."""
        payload = b"agent.ping"
        data = HEADER + struct.pack("<Q", len(payload)) + payload
        while not self.done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    for i in range(len(data)):
                        s.sendall(data[i:i + 1])
                        time.sleep(0.05)
                    s.recv(64)
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(timeout=15)


class StopWhileBusy(unittest.TestCase):
    def setUp(self):
        self.server = server_double.ServerDouble()
        self.server.set_checks([check("agent.ping", 1), check("slow.sleep", 1),
                                check("system.cpu.util[,,avg1]", 1), check("cpu_total", 1)])

    def tearDown(self):
        self.server.stop()

    def test_stop_during_requests_active_checks_and_collection(self):
        # Wine hands a console Ctrl-C (SIGINT) to the program; SIGTERM is taken natively.
        stop_signals = [signal.SIGINT] if AGENT.is_windows else [signal.SIGTERM, signal.SIGINT]
        limit = TIMEOUT + 1 + STOP_MARGIN + DELAY_MS / 1000.0
        for n in range(ROUNDS):
            sig = stop_signals[n % len(stop_signals)]
            with self.subTest(round=n, signal=sig.name):
                self.server.clear()
                agent = BusyAgent(self.server)
                load = None
                try:
                    agent.wait_ready()
                    self.server.wait_for(lambda s: s.requests("active checks"), 30, "the list request")
                    load = Load(agent.port)
                    # Somewhere in a collector round, a slow request, a dripping frame and an
                    # active check (the user parameter takes a second each time).
                    time.sleep(random.uniform(0.3, 1.5))
                    # A console run under Wine has printed its attention line by now.
                    before_stop = agent.stderr()
                    started = time.monotonic()
                    agent.proc.send_signal(sig)
                    try:
                        status = agent.proc.wait(timeout=limit + 30)
                    except subprocess.TimeoutExpired:
                        self.fail("the agent did not stop within %.0f s" % (limit + 30))
                    elapsed = time.monotonic() - started
                    stderr = agent.stderr()
                    for mark in SANITIZER_MARKS:
                        self.assertNotIn(mark, stderr, stderr[:4000])
                    self.assertEqual(status, 0, stderr)
                    # A requested stop is the normal way out: it prints nothing on stderr.
                    self.assertEqual(stderr[len(before_stop):], "", stderr)
                    self.assertLessEqual(elapsed, limit, "stopped after %.1f s" % elapsed)
                    log = agent.log()
                    for line in ("Got signal. Exiting ...", STOP_LINE):
                        self.assertIn(line, log)
                    print("round %d (%s): stopped in %.2f s" % (n, sig.name, elapsed), flush=True)
                finally:
                    if load is not None:
                        load.stop()
                    agent.close()


def main():
    global AGENT, ROUNDS, DELAY_MS
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VLK_STOP_ROUNDS", "5")))
    parser.add_argument("--delay-ms", type=int, default=0)
    own, rest = parser.parse_known_args(rest)
    ROUNDS = own.rounds
    DELAY_MS = own.delay_ms
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
