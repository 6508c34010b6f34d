"""eventlog checks of the running agent against the monitoring-server double.

Usage: test_eventlog.py --agent <binary> [--runner <wine-run.sh>] [--memory-source] [--readback]

Every build: a log that is not registered (and, natively, any log) is reported as not
supported once and disabled; under Wine a check on "Application" runs without a value, and a
check on an event channel goes through the real event API, which Wine 8 does not implement
(EvtOpenLog returns no handle and sets no error): it is reported as not supported once, with
a reason in the log, and the agent goes on. Reading a real channel's events needs Windows
(wine-gap: the unit test RealEventChannel.WineGapReadsTheSystemChannel).
With --memory-source (the test build of the agent, velkor_agentd_test, which honours
VLK_TEST_EVENTLOG) the agent reads a file
of records written here: records arrive once each, in order, with their severity codes and
lastlogsize; a restarted agent continues after the server's lastlogsize; a full buffer stops
the pass and resumes without loss or duplicates. The same for an event channel, whose record
numbers run past 2^32, whose severities come from levels and keywords, and which is cleared
while the agent reads it. --readback writes records through the
agent's own event source and reads them back with a check: it needs a real Windows event log
(Wine 8 accepts every record and keeps none), so it is run by hand on Windows, from a folder
holding the tests/e2e scripts, with Python 3 and the built .exe:

    python test_eventlog.py --agent velkor_agentd.exe --readback T3Readback
"""

import os
import sys
import tempfile
import shutil
import subprocess
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check  # noqa: E402
from test_active import RunningAgent, first_request  # noqa: E402

AGENT = None
MEMORY = "--memory-source" in sys.argv
READBACK = "--readback" in sys.argv
WAIT = 40
FALLBACK = ("The description for Event ID (%d) in Source (%s) cannot be found. The local computer may not have "
            "the necessary registry information or message DLL files to display messages from a remote computer.")


def values_of(server, key):
    return [v for v in server.values() if v.get("key") == key]


def wait_values(server, key, count, timeout=WAIT):
    server.wait_for(lambda s: len(values_of(s, key)) >= count, timeout, "%d values of %s" % (count, key))
    return values_of(server, key)


class RecordFile:
    """The file the agent's in-memory event log is read from; records are numbered from 1."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "events.tsv")
        self.count = 0
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("log\tApp\nfiles\tApp\tDisk\tdisk.dll\n"
                    "template\tdisk.dll\t1073741840\tdisk %1 full%3\\n\n")

    def add(self, event_type, eventid, source, *strings, timestamp=1700000000):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write("\t".join(["record", "App", str(event_type), str(eventid), str(timestamp), source] +
                              list(strings)) + "\n")
        self.count += 1
        return self.count


class ChannelFile(RecordFile):
    """A record file holding an event channel whose records are numbered from 2^32 - 1."""

    NAME = "Vlk-Test/Operational"
    FIRST = 2 ** 32 - 1

    def __init__(self, directory):
        super().__init__(directory)
        self.first = self.FIRST
        with open(self.path, "a", encoding="utf-8") as f:
            f.write("channel\t%s\t%d\npublisher\tTasks\t201\tTask %%1 finished with %%2.\\n\n"
                    % (self.NAME, self.FIRST))

    def event(self, level, keywords, eventid, provider, *strings, timestamp=1700000000):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write("\t".join(["event", self.NAME, str(level), hex(keywords), str(eventid), str(timestamp),
                               provider] + list(strings)) + "\n")
        self.count += 1
        return self.first + self.count - 1

    def clear(self):
        """Cleared: the next events are numbered from 1."""
        with open(self.path, "a", encoding="utf-8") as f:
            f.write("channel\t%s\t1\n" % self.NAME)
        self.first = 1
        self.count = 0


def start_agent(server, events, extra=""):
    os.environ["VLK_TEST_EVENTLOG"] = events.path
    try:
        return RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n" + extra)
    finally:
        del os.environ["VLK_TEST_EVENTLOG"]


class T1NotSupported(unittest.TestCase):
    def test_unregistered_log_is_disabled_once(self):
        server = server_double.ServerDouble()
        channel = "eventlog[Microsoft-Windows-TaskScheduler/Operational]"
        keys = ["eventlog[NoSuchLog_Vlk]", "eventlog[Application]", "eventlog[Application,,,,,,skip]"]
        server.set_checks([check(k, 1) for k in keys + [channel]])
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n")
        try:
            first_request(server)
            wait_values(server, keys[0], 1)
            wait_values(server, channel, 1)
            time.sleep(5)  # several passes of the 1-second checks
            self.assertTrue(agent.alive())
            for k in (keys[0], channel):
                self.assertEqual([v["value"] for v in values_of(server, k)], ["VLK_NOTSUPPORTED"], k)
                self.assertIn("Active check [%s] is not supported. Disabled." % k, agent.log())
            if AGENT.is_windows:
                self.assertIn("cannot open eventlog 'NoSuchLog_Vlk': ", agent.log())
                # The event API's open fails once, with a reason even where it gives none.
                line = [ln for ln in agent.log().splitlines()
                        if "cannot open eventlog 'Microsoft-Windows-TaskScheduler/Operational': " in ln]
                self.assertEqual(len(line), 1, agent.log())
                self.assertNotIn("[0x00000000]", line[0])
                # Wine's logs hold no records: the checks run and send nothing.
                for k in keys[1:]:
                    self.assertEqual(values_of(server, k), [], k)
                    self.assertNotIn("Active check [%s] is not supported" % k, agent.log())
            else:
                # Linux has no event log: every eventlog check is disabled.
                for k in keys[1:]:
                    self.assertEqual([v["value"] for v in values_of(server, k)], ["VLK_NOTSUPPORTED"], k)
        finally:
            agent.stop()
            server.stop()


@unittest.skipUnless(MEMORY, "needs a test build and --memory-source")
class T2Records(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="e2e_eventlog_", dir=os.getcwd())
        self.events = RecordFile(self.work)
        self.server = server_double.ServerDouble()
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            agent.stop()
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_records_arrive_once_in_order_and_a_restart_continues(self):
        key = "eventlog[App]"
        types = [(0, 1), (1, 4), (2, 2), (4, 1), (8, 8), (16, 7)]
        for event_type, _ in types:
            self.events.add(event_type, 100 + event_type, "Svc", "s%d" % event_type)
        self.events.add(4, 0x40000010, "Disk", "C:")  # message from its file, qualifiers dropped
        self.server.set_checks([check(key, 1)])
        agent = start_agent(self.server, self.events)
        self.agents.append(agent)
        first_request(self.server)
        got = wait_values(self.server, key, 7)
        self.assertEqual([v["lastlogsize"] for v in got], list(range(1, 8)))
        self.assertEqual([v["severity"] for v in got[:6]], [code for _, code in types])
        self.assertEqual([v["eventid"] for v in got], [100 + t for t, _ in types] + [16])
        self.assertEqual(got[0]["value"], FALLBACK % (100, "Svc") +
                         " The following information is part of the event: s0")
        self.assertEqual(got[6]["value"], "disk C: full")
        self.assertEqual(got[6]["source"], "Disk")
        self.assertEqual(got[6]["timestamp"], 1700000000)

        # Records written while it runs arrive once each, after the others.
        self.events.add(1, 5, "Svc")
        self.events.add(2, 6, "Svc")
        got = wait_values(self.server, key, 9)
        time.sleep(3)
        got = values_of(self.server, key)
        self.assertEqual([v["lastlogsize"] for v in got], list(range(1, 10)))
        agent.stop()
        self.agents.remove(agent)

        # A new agent given the server's lastlogsize goes on after it.
        self.events.add(1, 7, "Svc")
        self.server.clear()
        self.server.set_checks([check(key, 1, lastlogsize=got[-1]["lastlogsize"])])
        again = start_agent(self.server, self.events)
        self.agents.append(again)
        first_request(self.server)
        resumed = wait_values(self.server, key, 1)
        time.sleep(3)
        resumed = values_of(self.server, key)
        self.assertEqual([(v["lastlogsize"], v["eventid"]) for v in resumed], [(10, 7)])

    def test_channel_records_arrive_once_in_order_and_a_restart_continues(self):
        events = ChannelFile(self.work)
        key = "eventlog[%s]" % ChannelFile.NAME
        audit_failure, audit_success = 0x10000000000000, 0x20000000000000
        # (level, keywords, severity code)
        table = [(1, 0, 4), (2, 0, 4), (3, 0, 2), (4, 0, 1), (5, 0, 1), (0, audit_failure, 7),
                 (0, audit_success, 8)]
        for i, (level, keywords, _) in enumerate(table):
            events.event(level, keywords, 300 + i, "Svc", "a%d" % i, "b")
        events.event(4, 0x8000000000000000, 201, "Tasks", "backup", "0", timestamp=1700000123)
        self.server.set_checks([check(key, 1)])
        agent = start_agent(self.server, events)
        self.agents.append(agent)
        first_request(self.server)
        got = wait_values(self.server, key, 8)
        first = ChannelFile.FIRST
        self.assertEqual([v["lastlogsize"] for v in got], list(range(first, first + 8)))
        self.assertEqual([v["severity"] for v in got[:7]], [code for _, _, code in table])
        self.assertEqual([v["eventid"] for v in got], [300 + i for i in range(7)] + [201])
        self.assertEqual(got[0]["value"], FALLBACK % (300, "Svc") +
                         " The following information is part of the event: a0; b")
        self.assertEqual(got[0]["source"], "Svc")
        self.assertEqual(got[7]["value"], "Task backup finished with 0.")
        self.assertEqual(got[7]["source"], "Tasks")
        self.assertEqual(got[7]["timestamp"], 1700000123)

        # Events written while it runs arrive once each, after the others.
        events.event(2, 0, 400, "Svc")
        events.event(3, 0, 401, "Svc")
        wait_values(self.server, key, 10)
        time.sleep(3)
        got = values_of(self.server, key)
        self.assertEqual([v["lastlogsize"] for v in got], list(range(first, first + 10)))
        agent.stop()
        self.agents.remove(agent)

        # A new agent given the server's lastlogsize goes on after it.
        events.event(4, 0, 402, "Svc")
        self.server.clear()
        self.server.set_checks([check(key, 1, lastlogsize=got[-1]["lastlogsize"])])
        again = start_agent(self.server, events)
        self.agents.append(again)
        first_request(self.server)
        wait_values(self.server, key, 1)
        time.sleep(3)
        self.assertEqual([(v["lastlogsize"], v["eventid"]) for v in values_of(self.server, key)],
                         [(first + 10, 402)])

        # Cleared while the agent reads it: its new events, numbered from 1, arrive.
        events.clear()
        events.event(2, 0, 500, "Svc")
        events.event(2, 0, 501, "Svc")
        wait_values(self.server, key, 3)
        time.sleep(3)
        self.assertEqual([(v["lastlogsize"], v["eventid"]) for v in values_of(self.server, key)],
                         [(first + 10, 402), (1, 500), (2, 501)])
        self.assertTrue(again.alive())

    def test_a_full_buffer_stops_the_pass_and_resumes_without_loss(self):
        key = "eventlog[App,,,Svc]"
        self.server.set_checks([check(key, 1)])
        agent = start_agent(self.server, self.events, "BufferSize=4\n")
        self.agents.append(agent)
        first_request(self.server)
        # No server for the values: two persistent values fill half the buffer.
        self.server.set_mode(server_double.REFUSE)
        for i in range(1, 13):
            self.events.add(4, i, "Svc", "n%d" % i)
        deadline = time.monotonic() + WAIT
        while "buffer is full, cannot store persistent value" not in agent.log():
            self.assertLess(time.monotonic(), deadline, "the buffer never filled")
            time.sleep(0.2)
        time.sleep(3)
        self.server.set_mode(server_double.NORMAL)
        got = wait_values(self.server, key, 12)
        time.sleep(2)
        got = values_of(self.server, key)
        self.assertEqual([v["eventid"] for v in got], list(range(1, 13)))
        self.assertEqual([v["lastlogsize"] for v in got], list(range(1, 13)))


@unittest.skipUnless(READBACK, "Windows only, with --readback")
class T3Readback(unittest.TestCase):
    def test_records_of_the_agents_own_source_are_read_back(self):
        if AGENT.runner:
            self.skipTest("Wine 8 keeps no event log records: run this on Windows")
        server = server_double.ServerDouble()
        key = "eventlog[Application,agent,,Velkor Agent]"
        server.set_checks([check(key, 1)])
        # No LogFile: the agent's own messages go to the event log under its source.
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n")
        agent.proc.kill()
        agent.proc.wait(timeout=30)
        agent.proc.stderr.close()
        conf = os.path.join(agent.work, "agent.conf")
        with open(conf) as f:
            text = f.read().replace("LogFile=agent.log\n", "")
        with open(conf, "w") as f:
            f.write(text)
        command = ([AGENT.runner] if AGENT.runner else []) + [AGENT.path, "-c", "agent.conf"]
        agent.proc = subprocess.Popen(command, cwd=agent.work, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            first_request(server)
            got = wait_values(server, key, 1, 30)
            self.assertIn("started", got[0]["value"])
        finally:
            agent.stop()
            server.stop()


if __name__ == "__main__":
    known, rest = agentproc.parse_known_args(sys.argv[1:])
    for flag in ("--memory-source", "--readback"):
        if flag in rest:
            rest.remove(flag)
    AGENT = agentproc.Agent(known.agent, known.runner)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
