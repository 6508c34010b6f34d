"""Peers that drip: an allowed passive peer that sends its request one byte at a time, and
active servers that send their replies one byte per second. Timeout limits each whole
message, so none of them holds a thread of the agent for longer than that. One agent, with
one listener and two active servers, runs for the module.

Usage: test_slow_peers.py --agent <binary> [--runner <wine-run.sh>]
"""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check, frame, read_message  # noqa: E402
from test_passive import ask, free_port  # noqa: E402

AGENT = None
TIMEOUT = 3  # the agent's Timeout
# Room on a loaded machine, under the sanitizers or Wine, for the things that take Timeout.
SLACK = 5
# A console run under Wine starts about 10 seconds late.
START_TIMEOUT = 90
# Every drip ends by itself after this long, so that a fault costs a failure, not a hang.
DRIP_LIMIT = 40


def drip(conn, data, pause):
    """Sends data one byte at a time, `pause` seconds apart, until all is out, DRIP_LIMIT has
    passed or the peer closes. Returns the seconds until the peer closed, or None."""
    started = time.monotonic()
    for i in range(len(data)):
        if time.monotonic() - started > DRIP_LIMIT:
            return None
        try:
            conn.sendall(data[i:i + 1])
        except OSError:
            return time.monotonic() - started
        # The pause doubles as the watch for the peer's close.
        readable, _, _ = select.select([conn], [], [], pause)
        if readable:
            try:
                if not conn.recv(4096):
                    return time.monotonic() - started
            except OSError:
                return time.monotonic() - started
    return None


class DripServer:
    """An active server that answers the first `drips` requests of one kind ("active checks"
    or "agent data") one byte per second, and everything else at once."""

    def __init__(self, drip_kind, drips=1):
        self.drip_kind = drip_kind
        self.drips_left = drips
        self.lock = threading.Condition()
        self.arrivals = []     # (kind, time.monotonic()) per request
        self.drip_ends = []    # per dripped reply: seconds until the agent closed, or None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def stop(self):
        self.running = False

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("drip server: timed out waiting for %s" % what)
                self.lock.wait(min(left, 0.2))

    def arrivals_of(self, kind):
        with self.lock:
            return [when for k, when in self.arrivals if k == kind]

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()
        self.listener.close()

    def _handle(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                raw = read_message(conn)
            except OSError:
                return
            if raw is None:
                return
            kind = server_double.Record(0, "other", raw).doc.get("request", "other")
            with self.lock:
                self.arrivals.append((kind, time.monotonic()))
                dripping = kind == self.drip_kind and self.drips_left > 0
                if dripping:
                    self.drips_left -= 1
                self.lock.notify_all()
            if kind == "active checks":
                reply = json.dumps({"response": "success", "data": [check("agent.ping", 1)]}).encode()
            else:
                reply = b'{"response":"success","info":"processed: 1; failed: 0; total: 1"}'
            if not dripping:
                try:
                    conn.sendall(frame(reply))
                except OSError:
                    pass
                return
            closed_after = drip(conn, frame(reply), 1.0)
            with self.lock:
                self.drip_ends.append(closed_after)
                self.lock.notify_all()


class RunningAgent:
    def __init__(self, agent, servers, timeout=TIMEOUT):
        self.work = tempfile.mkdtemp(prefix="e2e_slow_", dir=os.getcwd())
        self.port = free_port()
        # DebugLevel 3: a 128 MiB request is not copied into the log.
        config = ("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=1\nLogFile=agent.log\n"
                  "Hostname=e2e-slow\nDebugLevel=3\nTimeout=%d\n" % (self.port, timeout))
        if servers:
            config += ("ServerActive=%s\nBufferSend=1\nRefreshActiveChecks=60\n"
                       % ",".join("127.0.0.1:%d" % s.port for s in servers))
        with open(os.path.join(self.work, "agent.conf"), "w") as conf:
            conf.write(config)
        command = ([agent.runner] if agent.runner else []) + [agent.path, "-c", "agent.conf"]
        # AddressSanitizer keeps freed memory in quarantine, which would hide whether the agent
        # gave a buffer back; other builds ignore the setting.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        self.proc = subprocess.Popen(command, cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                self.stop()
                raise AssertionError("agent ended at start with status %d" % self.proc.returncode)
            try:
                if ask(self.port, "agent.ping", timeout=2) == "1":
                    return
            except (OSError, AssertionError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("agent did not answer on port %d" % self.port)
            time.sleep(0.2)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


# LIST drips its check list; DATA serves the list and drips its reply to the first upload.
LIST = DATA = AGENT_RUN = None


def setUpModule():
    global LIST, DATA, AGENT_RUN
    LIST = DripServer("active checks")
    DATA = DripServer("agent data")
    AGENT_RUN = RunningAgent(AGENT, [LIST, DATA])


def tearDownModule():
    if AGENT_RUN is not None:
        AGENT_RUN.stop()
    for s in (LIST, DATA):
        if s is not None:
            s.stop()


class Passive(unittest.TestCase):
    def test_dripping_peer_does_not_hold_the_only_listener(self):
        # 313 bytes at 5 a second: longer than DRIP_LIMIT.
        request = frame(b"x" * 300)
        dripped = {}

        def dripper():
            with socket.create_connection(("127.0.0.1", AGENT_RUN.port), timeout=30) as s:
                dripped["closed after"] = drip(s, request, 0.2)

        thread = threading.Thread(target=dripper)
        thread.start()
        try:
            time.sleep(0.5)  # the listener is inside the dripping request now
            started = time.monotonic()
            self.assertEqual(ask(AGENT_RUN.port, "agent.ping", timeout=DRIP_LIMIT + 10), "1")
            elapsed = time.monotonic() - started
        finally:
            thread.join()
        self.assertLessEqual(elapsed, TIMEOUT + SLACK, "agent.ping waited %.1f s behind the drip" % elapsed)
        self.assertIsNotNone(dripped["closed after"], "the agent kept the dripping connection")
        self.assertLessEqual(dripped["closed after"], TIMEOUT + SLACK)

    @unittest.skipIf(sys.platform != "linux", "reads /proc")
    def test_largest_request_leaves_no_buffer_behind(self):
        if AGENT.is_windows:
            self.skipTest("the resident size of a Wine process is not the agent's alone")
        # Timeout covers the whole request, and reading 128 MiB takes a sanitized agent on a
        # busy machine longer than the module agent's 3 seconds; this agent has the most there is.
        big = RunningAgent(AGENT, [], timeout=30)
        self.addCleanup(big.stop)
        before = big.rss_kib()
        payload = b"k" * (128 * 1024 * 1024)
        with socket.create_connection(("127.0.0.1", big.port), timeout=60) as s:
            s.sendall(frame(payload))
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        self.assertEqual(reply[13:], b"VLK_NOTSUPPORTED")
        # The listener has served the request; the buffer goes right after.
        time.sleep(0.5)
        grown = big.rss_kib() - before
        self.assertLess(grown, 32 * 1024, "resident size grew by %d KiB after the request" % grown)


class Active(unittest.TestCase):
    def test_dripping_check_list_is_given_up_after_timeout(self):
        LIST.wait_for(lambda: LIST.drip_ends, DRIP_LIMIT + START_TIMEOUT, "the end of the dripped list")
        closed_after = LIST.drip_ends[0]
        self.assertIsNotNone(closed_after, "the agent read the dripping list to its end")
        self.assertLessEqual(closed_after, TIMEOUT + SLACK)

    def test_dripping_upload_reply_is_given_up_and_the_thread_goes_on(self):
        DATA.wait_for(lambda: len(DATA.arrivals_of("agent data")) >= 2, DRIP_LIMIT + START_TIMEOUT,
                      "a second upload")
        first, second = DATA.arrivals_of("agent data")[:2]
        # Giving up takes Timeout; the next value is due a second later and sent at once.
        self.assertLessEqual(second - first, TIMEOUT + SLACK + 2,
                             "the second upload came %.1f s after the first" % (second - first))
        DATA.wait_for(lambda: DATA.drip_ends, 10, "the end of the dripped reply")
        self.assertIsNotNone(DATA.drip_ends[0], "the agent read the dripping reply to its end")


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
