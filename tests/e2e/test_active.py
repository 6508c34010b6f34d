"""Active checks of the running agent against our monitoring-server double.

Usage: test_active.py --agent <binary> [--runner <wine-run.sh>]

One agent (two ServerActive entries) runs for the main module, so the refresh and retry
waits of 60 seconds are spent once and in parallel; a second, smaller agent shows batching
and the request without "ip" and "port".
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check  # noqa: E402
from test_passive import free_port  # noqa: E402

AGENT = None
# A console run under Wine starts about 10 seconds late.
START_TIMEOUT = 90
TIMEOUT = 3  # the agents' Timeout
RETRY_SECONDS = 60

BAD_LOG_KEYS = [
    "log[agent.log,,,,,]",          # six parameters
    "log[agent.log,,,0]",           # maxlines 0
    "logrt[agent.log,,,1001]",      # maxlines 1001
    "log[agent.log,,,,SKIP]",       # the mode is case-sensitive
    "eventlog[System,,,,,,SKIP]",
]


def render(value, depth=0, name=None):
    """The agent's JSON layout: every member on a line of its own, indented by tabs."""
    prefix = ("\n" + "\t" * depth if depth else "") + (json.dumps(name) + ":" if name is not None else "")
    if isinstance(value, dict):
        return prefix + "{" + ",".join(render(v, depth + 1, k) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return prefix + "[" + ",".join(render(v, depth + 1) for v in value) + "]"
    if isinstance(value, str):
        return prefix + json.dumps(value)
    return prefix + str(value)


class RunningAgent:
    def __init__(self, agent, servers, extra=""):
        self.work = tempfile.mkdtemp(prefix="e2e_active_", dir=os.getcwd())
        self.log_path = os.path.join(self.work, "agent.log")
        active = ",".join("127.0.0.1:%d" % s.port for s in servers)
        with open(os.path.join(self.work, "agent.conf"), "w") as conf:
            conf.write("Server=127.0.0.1\nServerActive=%s\nLogFile=agent.log\nHostname=e2e-active\n"
                       "DebugLevel=4\nTimeout=%d\n%s" % (active, TIMEOUT, extra))
        command = ([agent.runner] if agent.runner else []) + [agent.path, "-c", "agent.conf"]
        self.proc = subprocess.Popen(command, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return agentproc.normalise(f.read())
        except FileNotFoundError:
            return ""

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc.stderr.close()
        shutil.rmtree(self.work, ignore_errors=True)


def first_request(server, timeout=START_TIMEOUT):
    server.wait_for(lambda s: s.requests("active checks"), timeout, "the first list request")
    return server.requests("active checks")[0]


def values_of(server, key):
    return [v for v in server.values() if v.get("key") == key]


# The main agent: server A serves the checks, server B stalls at first.
A = B = MAIN = None
LISTEN_PORT = None
FIRST_LIST = {}


def setUpModule():
    global A, B, MAIN, LISTEN_PORT
    A = server_double.ServerDouble()
    B = server_double.ServerDouble()
    A.set_checks([check("agent.ping", 1, key_orig="ping.orig"),
                  check("agent.hostname", 30),
                  check("no.such.key", 1)] +
                 [check(k, 1) for k in BAD_LOG_KEYS])
    B.set_checks([check("agent.ping", 1)])
    B.set_mode(server_double.STALL)
    LISTEN_PORT = free_port()
    MAIN = RunningAgent(AGENT, [A, B], "StartAgents=1\nListenIP=127.0.0.1\nListenPort=%d\n"
                        "BufferSend=1\nRefreshActiveChecks=60\n" % LISTEN_PORT)
    try:
        FIRST_LIST["A"] = first_request(A)
        FIRST_LIST["B"] = first_request(B, 30)
    except AssertionError:
        tearDownModule()
        raise


def tearDownModule():
    if MAIN is not None:
        MAIN.stop()
    for s in (A, B):
        if s is not None:
            s.stop()


# The classes run in the order of their names: the refresh test changes the list that the
# earlier ones count on.
class T1Start(unittest.TestCase):
    def test_list_request_names_host_ip_and_port(self):
        expected = ('{\n\t"request":"active checks",\n\t"host":"e2e-active",\n\t"ip":"127.0.0.1",\n'
                    '\t"port":%d}' % LISTEN_PORT)
        self.assertEqual(FIRST_LIST["A"].raw.decode(), expected)
        self.assertEqual(FIRST_LIST["B"].raw.decode(), expected)

    def test_threads_are_numbered_after_the_listeners(self):
        log = MAIN.log()
        self.assertIn("agent #2 started [active checks]", log)
        self.assertIn("agent #3 started [active checks]", log)

    def test_checks_run_at_once_then_every_delay_and_documents_have_the_layout(self):
        A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= 4, 30, "four ping values")
        start = FIRST_LIST["A"].when
        pings = values_of(A, "ping.orig")
        self.assertTrue(all(v["value"] == "1" and v["host"] == "e2e-active" for v in pings))
        self.assertLess(pings[0]["clock"] - start, 3, "the first pass runs at once")
        hostname = values_of(A, "agent.hostname")
        self.assertEqual(hostname[0]["value"], "e2e-active")
        self.assertLess(hostname[0]["clock"] - start, 3)
        # A check is next due at the whole second of its run + delay, so the gaps between
        # runs are whole seconds apart even when two runs are milliseconds apart in time.
        seconds = [v["clock"] for v in pings[:4]]
        gaps = [b - a for a, b in zip(seconds, seconds[1:])]
        self.assertTrue(all(1 <= g <= 3 for g in gaps), gaps)
        self.assertFalse(values_of(A, "agent.ping"), "values go under key_orig")

        for record in A.requests("agent data"):
            self.assertIsNotNone(record.doc, record.raw)
            self.assertEqual(record.raw.decode(), render(record.doc))
            self.assertEqual(list(record.doc), ["request", "data", "clock", "ns"])
            for v in record.doc["data"]:
                self.assertEqual(list(v), ["host", "key", "value", "clock", "ns"])
                self.assertTrue(0 <= v["ns"] < 10 ** 9)

    def test_unsupported_item_is_sent_once(self):
        A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= 5, 30, "five ping values")
        sent = values_of(A, "no.such.key")
        self.assertEqual([v["value"] for v in sent], ["VLK_NOTSUPPORTED"])
        self.assertIn("Active check [no.such.key] is not supported. Disabled.", MAIN.log())

    def test_bad_log_parameters_disable_the_check_and_report_it(self):
        A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= 5, 30, "five ping values")
        for key in BAD_LOG_KEYS:
            with self.subTest(key=key):
                self.assertEqual([v["value"] for v in values_of(A, key)], ["VLK_NOTSUPPORTED"])
                self.assertIn("Active check [%s] is not supported. Disabled." % key, MAIN.log())

    def test_a_stalled_server_does_not_delay_the_other(self):
        # B held its thread for Timeout seconds from its list request; A's thread went on with
        # values every second meanwhile. A thread held with B's would run no check in that time
        # (one at most, at an edge).
        stall = (FIRST_LIST["B"].when, FIRST_LIST["B"].when + TIMEOUT)

        def ping_clocks(server):
            return [v["clock"] + v["ns"] / 1e9 for v in values_of(server, "ping.orig")]

        A.wait_for(lambda s: any(c > stall[1] for c in ping_clocks(s)), 30, "a ping value after B's stall")
        clocks = ping_clocks(A)
        during = [c for c in clocks if stall[0] <= c <= stall[1]]
        self.assertGreaterEqual(len(during), 2, (stall, clocks))
        self.assertFalse(B.requests("agent data"))


class T2Sending(unittest.TestCase):
    def unique_ping_clocks(self):
        clocks = [(v["clock"], v["ns"]) for v in values_of(A, "ping.orig")]
        self.assertEqual(len(clocks), len(set(clocks)), "a value was sent twice")
        return [c + n / 1e9 for c, n in clocks]

    def test_failed_connection_keeps_the_buffer(self):
        A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= 2, 30, "ping values")
        A.set_mode(server_double.REFUSE)
        refused_at = time.time()
        time.sleep(4)
        before = len(values_of(A, "ping.orig"))
        A.set_mode(server_double.NORMAL)
        A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= before + 4, 30, "the kept values")
        A.wait_for(lambda s: any(v["clock"] > refused_at + 5 for v in values_of(s, "ping.orig")), 30,
                   "a value after the outage")
        clocks = self.unique_ping_clocks()
        held = [c for c in clocks if refused_at + 0.5 < c < refused_at + 3.5]
        self.assertGreaterEqual(len(held), 2, "values of the outage arrive afterwards")
        # No hole around the outage (values dropped on a failed send); elsewhere a stalled
        # machine may leave one.
        around = [c for c in clocks if refused_at - 1 <= c <= refused_at + 5]
        gaps = [b - a for a, b in zip(around, around[1:])]
        self.assertLess(max(gaps), 2.5, (refused_at, around))

    def test_refused_or_unanswered_data_is_dropped_not_resent(self):
        for mode in (server_double.FAILED, server_double.CLOSE):
            with self.subTest(mode=mode):
                A.wait_for(lambda s: len(values_of(s, "ping.orig")) >= 2, 30, "ping values")
                A.set_mode(mode, data_only=True)
                count = len(A.requests("agent data"))
                A.wait_for(lambda s: len(s.requests("agent data")) >= count + 2, 30, "two refused sends")
                A.set_mode(server_double.NORMAL)
                A.wait_for(lambda s: len(s.requests("agent data")) >= count + 4, 30, "sends after")
                self.unique_ping_clocks()
        self.assertIn("NOT OK", MAIN.log())


class T3Refresh(unittest.TestCase):
    """Both 60-second waits, spent together: the failed refresh of B and the refresh of A."""

    def test_new_list_and_retry_after_failure(self):
        # The next list for A: the unsupported item is named again and hostname's delay changes.
        A.set_checks([check("agent.ping", 1, key_orig="ping.orig"),
                      check("agent.hostname", 31),
                      check("no.such.key", 1)])
        B.set_mode(server_double.NORMAL)

        first_a = FIRST_LIST["A"].when
        first_b = FIRST_LIST["B"].when
        timeout = RETRY_SECONDS + 40
        A.wait_for(lambda s: len(s.requests("active checks")) >= 2, timeout, "A's second list request")
        B.wait_for(lambda s: len(s.requests("active checks")) >= 2, timeout, "B's retry")
        second_a = A.requests("active checks")[1].when
        second_b = B.requests("active checks")[1].when
        self.assertGreater(second_a - first_a, RETRY_SECONDS - 2)
        # B's list failed (stalled for Timeout): asked again 60 s after, not at the RefreshActiveChecks rhythm.
        self.assertGreater(second_b - first_b, RETRY_SECONDS - 2)
        self.assertLess(second_b - first_b, RETRY_SECONDS + 3 + 5)

        # A changed delay makes the check due at once instead of 30 s after its last run.
        A.wait_for(lambda s: len(values_of(s, "agent.hostname")) >= 2, 10, "hostname after the new delay")
        self.assertLess(values_of(A, "agent.hostname")[1]["clock"] - second_a, 3)
        # The re-listed unsupported item runs (and is reported) once more.
        A.wait_for(lambda s: len(values_of(s, "no.such.key")) >= 2, 10, "the re-listed item")
        self.assertEqual(len(values_of(A, "no.such.key")), 2)
        # B now gets values.
        B.wait_for(lambda s: values_of(s, "agent.ping"), 10, "B's values")
        self.assertTrue(MAIN.alive())


class T4Batching(unittest.TestCase):
    def test_buffersend_batches_and_default_request(self):
        server = server_double.ServerDouble()
        server.set_checks([check("agent.ping", 1)])
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=3\n")
        try:
            request = first_request(server)
            self.assertEqual(request.raw.decode(), '{\n\t"request":"active checks",\n\t"host":"e2e-active"}')
            self.assertIn("agent #1 started [active checks]", agent.log())
            server.wait_for(lambda s: len(s.requests("agent data")) >= 3, 30, "three documents")
            docs = server.requests("agent data")[:3]
            gaps = [b.when - a.when for a, b in zip(docs, docs[1:])]
            # A send is due once three whole seconds have passed since the last one, counted
            # from whole seconds: a little over two seconds apart at the least, against about
            # one with every value sent at once.
            self.assertTrue(all(g > 1.5 for g in gaps), gaps)
            self.assertTrue(all(len(d.doc["data"]) >= 2 for d in docs[1:]), [d.raw for d in docs])
        finally:
            agent.stop()
            server.stop()


if __name__ == "__main__":
    known, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(known.agent, known.runner)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
