"""Passive checks of the running agent: one agent per module, asked over loopback.

Usage: test_passive.py --agent <binary> [--runner <wine-run.sh>]
"""

import concurrent.futures
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402

AGENT = None
SERVER = None

HEADER = b"VLKD\x01"
# A console run under Wine waits for the service dispatcher to give up first.
START_TIMEOUT = 60
# Address on the loopback network that the Server list does not allow.
REJECTED_SOURCE = "127.0.0.3"
# Linux open(2) flag, octal as /proc/<pid>/fdinfo shows it.
O_CLOEXEC = 0o2000000


def frame(payload):
    return HEADER + struct.pack("<Q", len(payload)) + payload


def free_port():
    """A port that ListenPort accepts (1024 to 32767) and that nobody uses now."""
    for _ in range(200):
        port = random.randint(20000, 32767)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("0.0.0.0", port))
            if agentproc.ipv6_loopback():
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind(("::", port))
            return port
        except OSError:
            continue
    raise AssertionError("no free port")


def exchange(port, data, host="127.0.0.1", family=socket.AF_INET, source=None, timeout=10):
    """Sends data and reads until the agent closes the connection."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        if data:
            s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def ask(port, key, **kwargs):
    """The payload of the framed reply to a framed request."""
    reply = exchange(port, frame(key.encode()), **kwargs)
    if len(reply) < 13 or not reply.startswith(HEADER):
        raise AssertionError("not a framed reply to %r: %r" % (key, reply))
    (length,) = struct.unpack("<Q", reply[5:13])
    if length != len(reply) - 13:
        raise AssertionError("length field %d for a payload of %d bytes" % (length, len(reply) - 13))
    return reply[13:].decode()


class RunningAgent:
    """The agent in the foreground on its own configuration in a temporary folder."""

    def __init__(self, agent, server="127.0.0.1,::1", extra="", timeout=3):
        # Relative paths inside the working directory read the same natively and under Wine.
        self.work = tempfile.mkdtemp(prefix="e2e_passive_", dir=os.getcwd())
        self.port = free_port()
        self.log_path = os.path.join(self.work, "agent.log")
        with open(os.path.join(self.work, "agent.conf"), "w") as conf:
            conf.write("Server=%s\nListenPort=%d\nLogFile=agent.log\nHostname=e2e-passive\n"
                       "StartAgents=3\nDebugLevel=4\nTimeout=%d\n%s" % (server, self.port, timeout, extra))
        command = ([agent.runner] if agent.runner else []) + [agent.path, "-c", "agent.conf"]
        self.proc = subprocess.Popen(command, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_ready()

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                stderr = agentproc.normalise(self.proc.stderr.read())
                self.stop()
                raise AssertionError("agent ended at start with status %d\n%s" % (self.proc.returncode, stderr))
            try:
                if ask(self.port, "agent.ping", timeout=2) == "1":
                    return
            except (OSError, AssertionError):
                pass
            time.sleep(0.2)
        self.stop()
        raise AssertionError("agent did not answer on port %d within %d s" % (self.port, START_TIMEOUT))

    def log(self):
        with open(self.log_path, "rb") as f:
            return agentproc.normalise(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.work, ignore_errors=True)


def setUpModule():
    global SERVER
    SERVER = RunningAgent(AGENT)


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


class Requests(unittest.TestCase):
    def test_framed_reply_bytes(self):
        self.assertEqual(exchange(SERVER.port, frame(b"agent.ping")),
                         b"VLKD\x01" + struct.pack("<Q", 1) + b"1")

    def test_request_forms_and_answers(self):
        cases = [
            (frame(b"agent.ping"), "1"),
            (b"agent.ping\n", "1"),
            (b"agent.ping\r\n", "1"),
            (frame(b"agent.ping\r\n\n"), "1"),
            (b"no.such.key\n", "VLK_NOTSUPPORTED"),
            (frame(b"agent.ping[]"), "VLK_NOTSUPPORTED"),
            (frame(b"agent.hostname"), "e2e-passive"),
            # Only line ends are stripped: a leading blank stays part of the key.
            (b" agent.ping\n", "VLK_NOTSUPPORTED"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                reply = exchange(SERVER.port, request)
                self.assertEqual(reply, frame(expected.encode()))

    def test_ipv6_loopback(self):
        if not agentproc.ipv6_loopback():
            self.skipTest(agentproc.NO_IPV6_LOOPBACK)
        self.assertEqual(ask(SERVER.port, "agent.ping", host="::1", family=socket.AF_INET6), "1")

    def test_many_sequential_and_concurrent_requests(self):
        for i in range(200):
            self.assertEqual(ask(SERVER.port, "agent.ping"), "1", "request %d" % i)

        def client(n):
            return [ask(SERVER.port, "agent.ping") for _ in range(25)]

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            answers = [a for batch in pool.map(client, range(8)) for a in batch]
        self.assertEqual(answers, ["1"] * 200)


class BadPeers(unittest.TestCase):
    def assert_still_answers(self):
        self.assertEqual(ask(SERVER.port, "agent.ping"), "1")

    def test_bad_requests_do_not_stop_the_agent(self):
        huge_header = HEADER + struct.pack("<Q", 200 * 1024 * 1024) + b"agent.ping"
        # An oversized frame is ignored at once; garbage (its first byte a NUL) is no key; a
        # cut header is waited on until Timeout and dropped. The agent lives on.
        for name, request, expected in [("oversized frame", huge_header, b""),
                                        ("garbage", bytes(range(256)) * 8, frame(b"VLK_NOTSUPPORTED")),
                                        ("short header", b"VLKD\x01\x05", b"")]:
            with self.subTest(name):
                try:
                    reply = exchange(SERVER.port, request)
                except OSError:
                    reply = b""
                self.assertEqual(reply, expected)
                self.assert_still_answers()

    def test_peer_that_closes_at_once(self):
        for _ in range(20):
            socket.create_connection(("127.0.0.1", SERVER.port), timeout=5).close()
        self.assert_still_answers()

    def test_silent_peer_does_not_hold_the_others(self):
        # One listener waits for the request until Timeout; the other two go on serving. A
        # long Timeout keeps pings held by the silent peer far from the bound.
        agent = RunningAgent(AGENT, timeout=10)
        try:
            with socket.create_connection(("127.0.0.1", agent.port), timeout=30):
                time.sleep(0.2)
                started = time.monotonic()
                for _ in range(10):
                    self.assertEqual(ask(agent.port, "agent.ping", timeout=30), "1")
                self.assertLess(time.monotonic() - started, 5)
        finally:
            agent.stop()

    def test_rejected_peers_get_nothing_and_cost_no_pause(self):
        try:
            with socket.socket() as probe:
                probe.bind((REJECTED_SOURCE, 0))
        except OSError:
            self.skipTest("cannot bind %s" % REJECTED_SOURCE)
        started = time.monotonic()
        for _ in range(30):
            self.assertEqual(exchange(SERVER.port, frame(b"agent.ping"), source=REJECTED_SOURCE), b"")
        self.assertEqual(ask(SERVER.port, "agent.ping"), "1")
        # Three listeners pausing a second per rejection would need ten seconds for this.
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("Listener error: Connection from [%s] rejected. Allowed server is [127.0.0.1,::1]."
                      % REJECTED_SOURCE, SERVER.log())


class Threads(unittest.TestCase):
    def test_start_messages(self):
        log = SERVER.log()
        self.assertIn("Starting Velkor Agent [e2e-passive]. Velkor ", log)
        for line in ("agent #0 started [collector]", "agent #1 started [listener]",
                     "agent #2 started [listener]", "agent #3 started [listener]"):
            self.assertIn(line, log)
        self.assertNotIn("agent #4 started", log)

    def test_listening_sockets_are_not_inherited(self):
        if AGENT.is_windows:
            self.skipTest("file descriptor flags are a Linux matter")
        pid = SERVER.proc.pid
        # Descriptors of other work (a connection being closed, a /proc file the collector
        # reads) may go between the listing and the reading: those are passed over.
        flags_of = {}
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                    continue
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                    flags_of[fd] = next(int(line.split()[1], 8) for line in info
                                        if line.startswith("flags:"))
            except FileNotFoundError:
                continue
        self.assertTrue(flags_of)
        for fd, flags in flags_of.items():
            self.assertTrue(flags & O_CLOEXEC, "fd %s flags %o" % (fd, flags))


class Stop(unittest.TestCase):
    def test_sigterm_and_sigint_end_with_status_0_and_the_stop_message(self):
        if AGENT.is_windows:
            self.skipTest("Wine does not pass a SIGTERM on as the C run-time signal")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                agent = RunningAgent(AGENT)
                try:
                    agent.proc.send_signal(sig)
                    status = agent.proc.wait(timeout=20)
                    self.assertEqual(status, 0)
                    log = agent.log()
                    for line in ("Got signal. Exiting ...", "vlk_on_exit() called",
                                 "Velkor Agent stopped. Velkor "):
                        self.assertIn(line, log)
                finally:
                    agent.stop()

    def test_listen_failure_exits_with_status_1(self):
        # The port is taken by the module's agent.
        work = tempfile.mkdtemp(prefix="e2e_passive_", dir=os.getcwd())
        try:
            with open(os.path.join(work, "agent.conf"), "w") as conf:
                conf.write("Server=127.0.0.1\nListenPort=%d\nListenIP=127.0.0.1\nLogFile=agent.log\n"
                           "Hostname=e2e-passive\n" % SERVER.port)
            result = AGENT.run("-c", "agent.conf", cwd=work)
            self.assertEqual(result.status, 1, result.describe())
            with open(os.path.join(work, "agent.log"), "rb") as f:
                self.assertIn("listener failed: ", agentproc.normalise(f.read()))
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    # The agents run in their own folders, so a relative runner would not be found.
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
