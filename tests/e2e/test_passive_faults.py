"""Passive checks under faults and load: address rules, message size rules, bad input, stalled
and rejected peers, many clients, and what the agent holds afterwards. One agent per module.

Usage: test_passive_faults.py --agent <binary> [--runner <wine-run.sh>]
"""

import concurrent.futures
import os
import random
import socket
import statistics
import string
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from test_passive import HEADER, RunningAgent, ask, exchange, frame  # noqa: E402

AGENT = None
SERVER = None

# The Timeout the module's agent runs with: long, so that an answer that waited for it is far
# from one that did not (PROMPT).
TIMEOUT = 10
PROMPT = 5
LISTENERS = 3  # its StartAgents
FLOOD_CONNECTIONS = 150  # per flooding thread
# 127.0.0.2 is admitted through the IPv4-mapped entry and 127.0.0.4 through the
# IPv4-compatible one; 127.0.0.3 and ::1 match no entry.
SERVER_LIST = "127.0.0.1,::ffff:127.0.0.2,::127.0.0.4"
REJECTED_SOURCE = "127.0.0.3"
MAX_FRAMED = 134217728
# Room on a loaded machine, under the sanitizers or Wine, for the things that take Timeout.
SLACK = 2.5


def can_bind(address, family=socket.AF_INET):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


def framed_payload(reply):
    """The payload of a framed reply; fails on anything else."""
    if len(reply) < 13 or not reply.startswith(HEADER):
        raise AssertionError("not a framed reply: %r" % reply[:64])
    (length,) = struct.unpack("<Q", reply[5:13])
    if length != len(reply) - 13:
        raise AssertionError("length field %d for a payload of %d bytes" % (length, len(reply) - 13))
    return reply[13:]


def stalled(port, pieces, timeout=TIMEOUT + 15):
    """Sends the pieces without closing, then waits for the agent's end of the connection.
    Returns what the agent sent, the seconds from the last piece to its close and those from
    before the connect: the agent's Timeout runs from the accept, so never less than that."""
    with socket.socket() as s:
        s.settimeout(timeout)
        connecting = time.monotonic()
        s.connect(("127.0.0.1", port))
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.05)
        started = time.monotonic()
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        ended = time.monotonic()
        return data, ended - started, ended - connecting


def half_closed(port, data, timeout=30):
    """Sends the data and ends the sending side, so that "until the close" is now."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the agent has read what it takes and closed: its reply may still be there
        reply = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            reply += chunk
        return reply


def wait_for_log(text, timeout=10):
    """The agent writes some lines after the connection is closed."""
    deadline = time.monotonic() + timeout
    while True:
        log = SERVER.log()
        if text in log or time.monotonic() > deadline:
            return log
        time.sleep(0.1)


class ProcessCounts:
    """Threads, open descriptors and resident memory of the native agent (Linux /proc)."""

    def __init__(self, pid):
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        self.threads = int(status["Threads"])
        self.rss_kib = int(status["VmRSS"].split()[0])
        self.fds = len(os.listdir("/proc/%d/fd" % pid))

    @classmethod
    def fewest(cls, pid, samples, spacing):
        """The fewest of each over several samples. The agent opens files of its own for a
        moment (the collector's /proc readings, each log line), so one sample may show one
        more descriptor; a descriptor or thread that stays shows in every sample."""
        taken = []
        for i in range(samples):
            if i:
                time.sleep(spacing)
            taken.append(cls(pid))
        least = taken[0]
        for name in ("threads", "fds", "rss_kib"):
            setattr(least, name, min(getattr(c, name) for c in taken))
        return least

    def __repr__(self):
        return "threads %d, fds %d, VmRSS %d KiB" % (self.threads, self.fds, self.rss_kib)


def setUpModule():
    global SERVER
    # The command creates its file in the agent's folder, natively and under Wine.
    touch = "echo ran> user_param_ran.txt"
    SERVER = RunningAgent(AGENT, server=SERVER_LIST, timeout=TIMEOUT,
                          extra="ListenIP=127.0.0.1%s\nEnableRemoteCommands=0\n"
                                "UserParameter=e2e.touch,%s\n" % (
                                    ",::1" if agentproc.ipv6_loopback() else "", touch))


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


class Addresses(unittest.TestCase):
    def test_server_entries_and_address_families(self):
        cases = [
            # source, destination, family, answered
            ("127.0.0.1", "127.0.0.1", socket.AF_INET, True),
            ("127.0.0.2", "127.0.0.1", socket.AF_INET, True),
            ("127.0.0.4", "127.0.0.1", socket.AF_INET, True),
            (REJECTED_SOURCE, "127.0.0.1", socket.AF_INET, False),
            # ::1 is neither mapped nor compatible with 127.0.0.1.
            ("::1", "::1", socket.AF_INET6, False),
        ]
        for source, host, family, answered in cases:
            with self.subTest(source=source):
                if not can_bind(source, family):
                    self.skipTest("cannot bind %s on this machine" % source)
                reply = exchange(SERVER.port, frame(b"agent.ping"), host=host, family=family, source=source)
                self.assertEqual(reply, frame(b"1") if answered else b"")
                if not answered:
                    line = "Listener error: Connection from [%s] rejected. Allowed server is [%s]." % (
                        source, SERVER_LIST)
                    self.assertIn(line, wait_for_log(line))

    def test_only_the_listen_addresses_are_served(self):
        # Both ListenIP addresses take connections (the ::1 one rejects the peer above);
        # another loopback address of the host does not.
        if agentproc.ipv6_loopback():
            with socket.create_connection(("::1", SERVER.port), timeout=10):
                pass
        else:
            print("%s: only 127.0.0.1 listens" % agentproc.NO_IPV6_LOOPBACK)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", SERVER.port), timeout=10).close()


    def test_a_connection_on_one_address_keeps_the_listeners_for_all(self):
        # All listeners wait on both addresses; one ::1 connection wakes them all. A listener
        # that lost the race must go back to waiting on both, not block in accept on ::1,
        # where it would no longer serve 127.0.0.1.
        if not agentproc.ipv6_loopback():
            self.skipTest(agentproc.NO_IPV6_LOOPBACK)
        with concurrent.futures.ThreadPoolExecutor(max_workers=LISTENERS) as pool:
            for round_number in range(15):
                # Every listener back in its wait, then one connection on the other address.
                list(pool.map(lambda _: ask(SERVER.port, "agent.ping"), range(LISTENERS)))
                time.sleep(0.05)
                exchange(SERVER.port, b"", host="::1", family=socket.AF_INET6)
                time.sleep(0.05)
                # All listeners but one held on 127.0.0.1: the last one must answer at once.
                held = [socket.create_connection(("127.0.0.1", SERVER.port), timeout=10)
                        for _ in range(LISTENERS - 1)]
                try:
                    time.sleep(0.2)
                    started = time.monotonic()
                    self.assertEqual(ask(SERVER.port, "agent.ping", timeout=30), "1")
                    latency = time.monotonic() - started
                finally:
                    for s in held:
                        s.close()
                self.assertLess(latency, PROMPT, "round %d" % round_number)


class MessageSizes(unittest.TestCase):
    def test_framed_length_limit(self):
        # Only the start of a long payload is sent: the agent reads to the close.
        for length, accepted in ((MAX_FRAMED, True), (MAX_FRAMED + 1, False), (2 ** 63, False),
                                 (2 ** 64 - 1, False)):
            with self.subTest(length=length):
                reply = half_closed(SERVER.port, HEADER + struct.pack("<Q", length) + b"agent.ping")
                if accepted:
                    self.assertEqual(framed_payload(reply), b"1")
                else:
                    self.assertEqual(reply, b"")
                    line = ("Message size %d exceeds the maximum size %d bytes. Message ignored."
                            % (length, MAX_FRAMED))
                    self.assertIn(line, wait_for_log(line))

    def test_5000_byte_framed_payload_arrives_whole(self):
        payload = "".join(random.Random(5000).choice(string.ascii_letters) for _ in range(5000)).encode()
        request = frame(payload)
        # Header, then the payload in two parts: only the length ends the message, not a pause.
        reply, seconds, _ = stalled(SERVER.port, [request[:13], request[13:3013], request[3013:]])
        self.assertEqual(framed_payload(reply), b"VLK_NOTSUPPORTED")
        self.assertLess(seconds, PROMPT)
        line = "Requested [%s]" % payload.decode()
        self.assertIn(line, wait_for_log(line))

    def test_plain_message_around_the_static_buffer(self):
        # 2047 bytes fill the static buffer exactly: the agent waits for more until Timeout
        # and gives up without a reply. One byte less or more ends at the short read.
        for size, answered in ((2046, True), (2047, False), (2048, True)):
            with self.subTest(size=size):
                reply, seconds, connected_for = stalled(SERVER.port, [b"k" * size])
                if answered:
                    self.assertEqual(framed_payload(reply), b"VLK_NOTSUPPORTED")
                    self.assertLess(seconds, PROMPT)
                else:
                    self.assertEqual(reply, b"")
                    self.assertGreater(connected_for, TIMEOUT - 0.5)
                    self.assertLess(seconds, TIMEOUT + SLACK)
        self.assertIn("Process listener error: VLK_TCP_READ() failed: ", SERVER.log())


class BadInput(unittest.TestCase):
    def test_bad_input_never_stops_the_agent(self):
        rng = random.Random(63)
        cases = [
            ("random bytes", bytes(rng.randrange(256) for _ in range(4096)), b"VLK_NOTSUPPORTED"),
            ("random bytes, long", bytes(rng.randrange(256) for _ in range(100000)), b"VLK_NOTSUPPORTED"),
            ("signature only", b"VLKD", b"VLK_NOTSUPPORTED"),
            ("signature cut", b"VLK", b"VLK_NOTSUPPORTED"),
            ("length cut", b"VLKD\x01\x05\x00", b"VLK_NOTSUPPORTED"),
            ("header, no payload", HEADER + struct.pack("<Q", 10), b"VLK_NOTSUPPORTED"),
            ("NUL inside the payload", frame(b"agent.ping\0garbage"), b"1"),
            ("NUL first", frame(b"\0agent.ping"), b"VLK_NOTSUPPORTED"),
            # Past the static buffer a chunk is kept up to its NUL: the "x" bytes are dropped.
            ("NUL past 2047 bytes", frame(b"agent.ping" + b"\n" * 2037 + b"\0" + b"x" * 1000), b"1"),
        ]
        # A message cut short ends at the close and is evaluated as what arrived: no such key.
        for name, data, expected in cases:
            with self.subTest(name):
                reply = half_closed(SERVER.port, data)
                self.assertEqual(framed_payload(reply), expected)
                self.assertIsNone(SERVER.proc.poll(), "the agent ended")
                self.assertEqual(ask(SERVER.port, "agent.ping"), "1")


class RemoteCommands(unittest.TestCase):
    def test_system_run_refused_over_tcp(self):
        for mode in ("", ",wait", ",nowait"):
            with self.subTest(mode=mode):
                marker = "system_run_ran%s.txt" % mode.strip(",")
                self.assertEqual(ask(SERVER.port, "system.run[echo ran> %s%s]" % (marker, mode)),
                                 "VLK_NOTSUPPORTED")
        # The same command as a user parameter does create its file, so its absence counts.
        ask(SERVER.port, "e2e.touch")
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(SERVER.work, "user_param_ran.txt")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(os.path.join(SERVER.work, "user_param_ran.txt")))
        time.sleep(0.5)
        self.assertEqual([f for f in os.listdir(SERVER.work) if f.startswith("system_run_ran")], [])


class Load(unittest.TestCase):
    def setUp(self):
        # Earlier requests may have grown the heap; each run is measured from here, once the
        # connections of the tests before have been closed on the agent's side too.
        time.sleep(0.5)
        self.baseline = self.counts(samples=10, spacing=0.1)

    def tearDown(self):
        self.assert_back_at_baseline()

    def counts(self, samples=4, spacing=0.05):
        if AGENT.is_windows:
            return None  # the Wine process is not the one started here
        return ProcessCounts.fewest(SERVER.proc.pid, samples, spacing)

    def assert_back_at_baseline(self):
        if self.baseline is None:
            return
        # Stalled connections end after Timeout; the threads never change.
        deadline = time.monotonic() + TIMEOUT + 10
        now = self.counts()
        while (now.fds != self.baseline.fds or now.threads != self.baseline.threads) and time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.counts()
        self.assertEqual((now.threads, now.fds), (self.baseline.threads, self.baseline.fds),
                         "before %r, after %r" % (self.baseline, now))
        margin_kib = 96 * 1024 if "asan" in agentproc.sanitizers(SERVER.proc.pid) else 16 * 1024
        self.assertLess(now.rss_kib - self.baseline.rss_kib, margin_kib,
                        "before %r, after %r" % (self.baseline, now))

    def test_64_concurrent_clients(self):
        def client(n):
            return [ask(SERVER.port, "agent.ping", timeout=60) for _ in range(10)]

        with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
            answers = [a for batch in pool.map(client, range(64)) for a in batch]
        self.assertEqual(answers, ["1"] * 640)

    def test_rejected_flood_does_not_delay_allowed_requests(self):
        if not can_bind(REJECTED_SOURCE):
            self.skipTest("cannot bind %s" % REJECTED_SOURCE)
        replies = []
        stop = threading.Event()

        def flood():
            # Until the last ping, and at most FLOOD_CONNECTIONS: each handled connection grows
            # a sanitized agent's heap for a while (its freed memory is held back).
            got = []
            while not stop.is_set() and len(got) < FLOOD_CONNECTIONS:
                try:
                    got.append(exchange(SERVER.port, frame(b"agent.ping"), source=REJECTED_SOURCE, timeout=30))
                except OSError:
                    got.append(b"")
            return got

        latencies = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            floods = [pool.submit(flood) for _ in range(8)]
            try:
                time.sleep(0.2)
                for _ in range(20):
                    started = time.monotonic()
                    self.assertEqual(ask(SERVER.port, "agent.ping", timeout=30), "1")
                    latencies.append(time.monotonic() - started)
                    time.sleep(0.05)
            finally:
                stop.set()
            for f in floods:
                replies.extend(f.result())
        self.assertTrue(replies)
        self.assertEqual(set(replies), {b""})
        # A pause after each rejection would hold every ping for a second or more; one ping
        # can still wait on something else of the machine's (a log line on a busy disk).
        self.assertLess(statistics.median(latencies), 0.5, "latencies %s" % ["%.3f" % x for x in latencies])

    def test_stalled_connections_delay_a_request_by_at_most_timeout(self):
        # One stalled connection per listener: silent, half a frame, a header cut short.
        kinds = [[], [HEADER + struct.pack("<Q", 100) + b"x" * 20], [b"VLKD\x01\x05"]]
        self.assertEqual(len(kinds), LISTENERS)
        with concurrent.futures.ThreadPoolExecutor(max_workers=LISTENERS) as pool:
            held = [pool.submit(stalled, SERVER.port, pieces) for pieces in kinds]
            time.sleep(0.5)
            started = time.monotonic()
            self.assertEqual(ask(SERVER.port, "agent.ping", timeout=30), "1")
            latency = time.monotonic() - started
            results = [h.result() for h in held]
        self.assertLess(latency, TIMEOUT + SLACK)
        for pieces, (reply, seconds, connected_for) in zip(kinds, results):
            with self.subTest(sent=pieces):
                # Dropped after Timeout, with no reply.
                self.assertEqual(reply, b"")
                self.assertGreater(connected_for, TIMEOUT - 0.5)
                self.assertLess(seconds, TIMEOUT + SLACK)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
