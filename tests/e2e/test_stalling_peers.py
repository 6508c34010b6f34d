"""Peers that stall a check at each step in turn: slow to accept, dripping their greeting or
response one byte at a time, or silent after the accept. Every check that talks to a peer has
one deadline, Timeout, for its connect, sends and receives together, so each of them answers
within Timeout plus a small margin, whatever the peer does; a check that gave each step a
Timeout of its own would take Timeout more after a slow accept.

One agent (Timeout=4) serves the passive checks, each case with a peer of its own; the active
checks' list fetch and upload get an agent each per stall, and are timed from its log.

Usage: test_stalling_peers.py --agent <binary> [--runner <wine-run.sh>] [--table]
  --table: print the table of checks and seconds (one row per check, one column per stall)
"""

import concurrent.futures
import datetime
import json
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from server_double import check, frame, read_message  # noqa: E402
from test_passive import RunningAgent, ask  # noqa: E402

AGENT = None
RUN = None
TIMEOUT = 4  # the agent's Timeout
# A slow accept takes this long: less than Timeout, so that the check still gets its connection,
# with little time left for the rest.
ACCEPT_DELAY = TIMEOUT - 1.5
# Room for the request's own way through the agent on a loaded machine (more under Wine).
MARGIN = 1.5
# Every stall ends by itself after this long, so that a fault costs a failure, not a hang.
STALL_LIMIT = 40
DRIP_PAUSE = 0.2

STALLS = ("slow accept", "drip", "silent")


class StallingPeer:
    """A TCP peer on 127.0.0.1 that handles one kind of stall for every connection."""

    def __init__(self, stall, reply=b"220 SSH-2.0-x ready\r\n" * 20):
        self.stall, self.reply = stall, reply
        self.stopping = threading.Event()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.fillers = []
        if stall == "slow accept":
            # A backlog of none, held by connections of ours: the kernel drops the check's SYN
            # until the peer starts accepting.
            self.server.listen(0)
            for _ in range(2):
                filler = socket.socket()
                filler.setblocking(False)
                try:
                    filler.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                self.fillers.append(filler)
        else:
            self.server.listen(16)
        self.server.settimeout(0.2)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=STALL_LIMIT + 5)
        for s in self.fillers:
            s.close()
        self.server.close()

    def _serve(self):
        started = time.monotonic()
        if self.stall == "slow accept":
            self.stopping.wait(ACCEPT_DELAY)
        while not self.stopping.is_set() and time.monotonic() - started < STALL_LIMIT:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        # The fillers' own connections are accepted too and simply held.
        started = time.monotonic()
        with conn:
            if self.stall == "drip":
                for i in range(len(self.reply)):
                    if self.stopping.is_set() or time.monotonic() - started > STALL_LIMIT:
                        return
                    try:
                        conn.sendall(self.reply[i:i + 1])
                    except OSError:
                        return
                    time.sleep(DRIP_PAUSE)
            # Silent (or done dripping, or after a slow accept): never reads, never writes, until
            # the agent closes or the stall's time is over.
            conn.settimeout(0.2)
            while not self.stopping.is_set() and time.monotonic() - started < STALL_LIMIT:
                try:
                    # Only to see the close: what the agent sends stays unread in the buffer
                    # as far as the dialogue is concerned.
                    if conn.recv(1, socket.MSG_PEEK) == b"":
                        return
                    time.sleep(0.2)
                except socket.timeout:
                    continue
                except OSError:
                    return


# The checks that talk to a peer over TCP, as passive keys of the peer's port.
CHECKS = [
    ("net.tcp.service[ssh]", "net.tcp.service[ssh,127.0.0.1,{port}]"),
    ("net.tcp.service[smtp]", "net.tcp.service[smtp,127.0.0.1,{port}]"),
    ("net.tcp.service[ftp]", "net.tcp.service[ftp,127.0.0.1,{port}]"),
    ("net.tcp.service[pop]", "net.tcp.service[pop,127.0.0.1,{port}]"),
    ("net.tcp.service[nntp]", "net.tcp.service[nntp,127.0.0.1,{port}]"),
    ("net.tcp.service[imap]", "net.tcp.service[imap,127.0.0.1,{port}]"),
    ("net.tcp.service[http]", "net.tcp.service[http,127.0.0.1,{port}]"),
    ("net.tcp.service[tcp]", "net.tcp.service[tcp,127.0.0.1,{port}]"),
    ("net.tcp.service[telnet]", "net.tcp.service[telnet,127.0.0.1,{port}]"),
    ("net.tcp.port", "net.tcp.port[127.0.0.1,{port}]"),
    ("web.page.get", "web.page.get[127.0.0.1,,{port}]"),
    ("web.page.perf", "web.page.perf[127.0.0.1,,{port}]"),
    ("web.page.regexp", "web.page.regexp[127.0.0.1,,{port},nothing]"),
]


def measure(name, key, stall):
    """The seconds the agent takes to answer the check against a peer that stalls so."""
    peer = StallingPeer(stall)
    try:
        start = time.monotonic()
        ask(RUN.port, key.format(port=peer.port), timeout=STALL_LIMIT)
        return time.monotonic() - start
    finally:
        peer.stop()


def setUpModule():
    global RUN
    # Three listeners: the checks run three at a time.
    RUN = RunningAgent(AGENT, server="127.0.0.1", timeout=TIMEOUT)


def tearDownModule():
    if RUN is not None:
        RUN.stop()


class StallingPeers(unittest.TestCase):
    def test_every_check_ends_within_its_timeout(self):
        margin = MARGIN * (2 if AGENT.is_windows else 1)
        cases = [(name, key, stall) for name, key in CHECKS for stall in STALLS]
        # One case per listener at a time: each peer is a server of its own, so the cases do
        # not meet, and most of them wait out the whole Timeout.
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            took = list(pool.map(lambda case: measure(*case), cases))
        for (name, _, stall), seconds in zip(cases, took):
            with self.subTest(check=name, stall=stall):
                self.assertLess(seconds, TIMEOUT + 1 + margin, "%s against a peer that stalls: %s" % (name, stall))


def fill_backlog(server, port):
    """Connections of ours that fill a backlog of none, so that the next SYN is dropped."""
    fillers = []
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    return fillers


class ActiveStallPeer:
    """An active server that answers at once except for the requests of one kind ("active
    checks" or "agent data"), which it stalls."""

    def __init__(self, stall, stalled_kind):
        self.stall, self.stalled_kind = stall, stalled_kind
        self.stopping = threading.Event()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(0)
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.fillers = []
        self.hold_accepts = threading.Event()
        if stall == "slow accept" and stalled_kind == "active checks":
            self._block_accepts()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _block_accepts(self):
        # Held first, so that the accept loop takes no filler before the backlog is full.
        self.hold_accepts.set()
        time.sleep(0.3)
        self.fillers += fill_backlog(self.server, self.port)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=STALL_LIMIT + 5)
        for s in self.fillers:
            s.close()
        self.server.close()

    def _serve(self):
        started = time.monotonic()
        while not self.stopping.is_set() and time.monotonic() - started < STALL_LIMIT:
            if self.hold_accepts.is_set():
                self.stopping.wait(ACCEPT_DELAY)
                self.hold_accepts.clear()
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        with conn:
            conn.settimeout(STALL_LIMIT)
            try:
                raw = read_message(conn)
            except OSError:
                return
            if raw is None:
                return  # a filler
            try:
                kind = json.loads(raw.decode()).get("request", "other")
            except ValueError:
                return
            if kind == "active checks":
                reply = json.dumps({"response": "success", "data": [check("agent.ping", 1)]}).encode()
            else:
                reply = b'{"response":"success","info":"processed: 1; failed: 0; total: 1"}'
            if kind != self.stalled_kind:
                if self.stall == "slow accept" and self.stalled_kind == "agent data":
                    self._block_accepts()
                conn.sendall(frame(reply))
                return
            if self.stall == "drip":
                started = time.monotonic()
                data = frame(reply)
                for i in range(len(data)):
                    if self.stopping.is_set() or time.monotonic() - started > STALL_LIMIT:
                        return
                    try:
                        conn.sendall(data[i:i + 1])
                    except OSError:
                        return
                    time.sleep(DRIP_PAUSE)
            # Silent: hold the connection until the agent closes it.
            while not self.stopping.is_set():
                try:
                    if conn.recv(4096) == b"":
                        return
                except OSError:
                    return


LOG_LINE = re.compile(rb"^\s*\d+:(\d{8}):(\d{6})\.(\d{3}) (.*)$")

# Per stalled request: the log line where the exchange starts and the one where it has ended.
ACTIVE_EXCHANGES = {
    "active checks": (rb"refresh_active_checks\(", rb"Get active checks error"),
    "agent data": (rb"In send_buffer\(\) .* values:[1-9]", rb"Send value error"),
}
ACTIVE_CHECKS = [("active check list", "active checks"), ("active upload", "agent data")]


def log_seconds(log_path, kind):
    """The seconds between the start and the end of the first stalled exchange in the log, or
    None when it has not ended yet."""
    start_mark, end_mark = ACTIVE_EXCHANGES[kind]
    try:
        with open(log_path, "rb") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    start = None
    for line in lines:
        m = LOG_LINE.match(line)
        if not m:
            continue
        when = datetime.datetime.strptime((m.group(1) + m.group(2)).decode(), "%Y%m%d%H%M%S") + \
            datetime.timedelta(milliseconds=int(m.group(3)))
        text = m.group(4)
        if re.search(start_mark, text):
            start = when
        elif start is not None and re.search(end_mark, text):
            return (when - start).total_seconds()
    return None


def measure_active(kind, stall):
    peer = ActiveStallPeer(stall, kind)
    run = None
    try:
        run = RunningAgent(AGENT, server="127.0.0.1", timeout=TIMEOUT,
                           extra="ServerActive=127.0.0.1:%d\nBufferSend=1\nRefreshActiveChecks=60\n" % peer.port)
        until = time.monotonic() + STALL_LIMIT
        while time.monotonic() < until:
            took = log_seconds(run.log_path, kind)
            if took is not None:
                return took
            time.sleep(0.2)
        raise AssertionError("%s against a peer that stalls (%s): no end in the log" % (kind, stall))
    finally:
        if run is not None:
            run.stop()
        peer.stop()


class StallingActiveServers(unittest.TestCase):
    def test_list_fetch_and_upload_end_within_timeout(self):
        margin = MARGIN * (2 if AGENT.is_windows else 1)
        for name, kind in ACTIVE_CHECKS:
            for stall in STALLS:
                with self.subTest(check=name, stall=stall):
                    self.assertLess(measure_active(kind, stall), TIMEOUT + 1 + margin)


def print_table():
    print("Timeout=%d s; seconds until the agent answered (slow accept: %.1f s)" % (TIMEOUT, ACCEPT_DELAY))
    print("%-26s %s" % ("check", "".join("%14s" % s for s in STALLS)))
    for name, key in CHECKS:
        print("%-26s %s" % (name, "".join("%14.2f" % measure(name, key, s) for s in STALLS)), flush=True)
    for name, kind in ACTIVE_CHECKS:
        print("%-26s %s" % (name, "".join("%14.2f" % measure_active(kind, s) for s in STALLS)), flush=True)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    if "--table" in rest:
        setUpModule()
        try:
            print_table()
        finally:
            tearDownModule()
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
