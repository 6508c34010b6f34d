"""log and logrt checks of the running agent against the monitoring-server double.

Usage: test_logfile.py --agent <binary> [--runner <wine-run.sh>]
                      [--soak [--seconds S] [--schemes a,b] [--paces p,q] [--line-pause P] [--keep K]
                              [--rate LINES_PER_SECOND] [--maxlines M]]

One agent serves every case of the main suite at once (a console run under Wine starts about
10 seconds late); a second start shows the resumption at the server's lastlogsize. With
--soak, only the rotation soak runs: writers append numbered lines while rotating their logs
(by rename or copy-truncate, at several paces), and every number must reach the server exactly once.
"""

import bisect
import collections
import math
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check  # noqa: E402
from test_active import RunningAgent, first_request  # noqa: E402

AGENT = None
# Read before the classes are defined: their skip decorators depend on it.
SOAK = "--soak" in sys.argv
WAIT = 40


def agent_path(path):
    """The path as the agent sees it: Wine maps the host's / to drive Z:."""
    if AGENT.is_windows:
        return "Z:" + path.replace("/", "\\")
    return path


def sep():
    return "\\" if AGENT.is_windows else "/"


def values_of(server, key):
    return [v for v in server.values() if v.get("key") == key]


def texts_of(server, key):
    return [v["value"] for v in values_of(server, key)]


def wait_texts(server, key, count, timeout=WAIT):
    server.wait_for(lambda s: len(values_of(s, key)) >= count, timeout, "%d values of %s" % (count, key))
    return texts_of(server, key)


def write(path, data, mode="ab"):
    with open(path, mode) as f:
        f.write(data)


# The main agent and its cases, all started together.
SERVER = MAIN = WORK = None
KEYS = {}


def key(name):
    return KEYS[name]


def setUpModule():
    global SERVER, MAIN, WORK
    if SOAK:
        return
    WORK = tempfile.mkdtemp(prefix="e2e_logfile_", dir=os.getcwd())
    p = lambda name: os.path.join(WORK, name)  # noqa: E731
    os.mkdir(p("rt"))

    write(p("basic.log"), b"first line\r\nsecond line  \n")
    write(p("skip.log"), b"old 1\nold 2\n")
    write(p("skipknown.log"), b"old 1\nold 2\n")     # a known check (lastlogsize 6) in skip mode
    write(p("trunc.log"), b"t1\nt2\nt3\n")
    write(p("long.log"), b"x" * 70000 + b"\nshort\n")
    write(p("u16le.log"), "Привет\r\nмир\n".encode("utf-16-le"))
    write(p("u16be.log"), "ab\ncd\n".encode("utf-16-be"))
    write(p("cp1251.log"), "Привет\n".encode("cp1251"))
    write(p("cp1251name.log"), "мир\n".encode("cp1251"))
    write(p("unknown.log"), "héllo\n".encode("utf-8"))
    write(p("latin1.log"), b"caf\xe9 \xff\xfe!\n")  # copied unconverted, so not UTF-8
    write(p("bom.log"), b"\xef\xbb\xbfbom line\nplain\n")
    write(p("binary.log"), bytes(range(1, 256)) * 4 + b"\n")
    write(p("crs.log"), b"\r" * 5)
    write(p("zero_bytes.log"), b"a\0b\nc\0\0\n\0\n")
    write(p("rt/app.log.1"), b"r1\nr2\n")
    os.utime(p("rt/app.log.1"), (time.time() - 100, time.time() - 100))
    write(p("rt/app.log"), b"r3\n")

    a = lambda name: agent_path(p(name))  # noqa: E731
    KEYS.update({
        "basic": "log[%s]" % a("basic.log"),
        "skip": "log[%s,,,,skip]" % a("skip.log"),
        "skipknown": "log[%s,,,,skip]" % a("skipknown.log"),
        "trunc": "log[%s]" % a("trunc.log"),
        "long": "log[%s]" % a("long.log"),
        "u16le": "log[%s,,UTF-16]" % a("u16le.log"),
        "u16be": "log[%s,,UTF-16BE]" % a("u16be.log"),
        "cp1251": "log[%s,,1251]" % a("cp1251.log"),
        "cp1251name": "log[%s,,windows-1251]" % a("cp1251name.log"),  # upper-cased by the check
        "unknown": "log[%s,,NO-SUCH-ENCODING]" % a("unknown.log"),
        "latin1": "log[%s,,NO-SUCH-ENCODING]" % a("latin1.log"),
        "bom": "log[%s,,UTF-8]" % a("bom.log"),
        "binary": "log[%s]" % a("binary.log"),
        "crs": "log[%s]" % a("crs.log"),
        "zero_bytes": "log[%s]" % a("zero_bytes.log"),
        "longenc": "log[%s,,%s]" % (a("basic.log"), "E" * 31),  # too long: no encoding at all
        "filtered": "log[%s,second]" % a("basic.log"),
        "logrt": "logrt[%s]" % (a("rt") + sep() + "app\\.log"),
        "missing": "log[%s]" % a("missing.log"),
        "nomatch": "logrt[%s]" % (a("rt") + sep() + "nothing\\.log"),
        "badregex": "logrt[%s]" % (a("rt") + sep() + "app(\\.log"),
        # A directory part beyond 260 bytes; a key beyond 2047 bytes never makes it into the list.
        "longpath": "logrt[%s]" % (a("rt") + sep() + "d" * 1900 + sep() + "x"),
        "toolong": "logrt[%s]" % (a("rt") + sep() + "d" * 2048 + sep() + "x"),
    })
    checks = [check(k, 1, lastlogsize=6 if name == "skipknown" else 0) for name, k in KEYS.items()]
    SERVER = server_double.ServerDouble()
    SERVER.set_checks(checks)
    MAIN = RunningAgent(AGENT, [SERVER], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n")
    try:
        first_request(SERVER)
        wait_texts(SERVER, key("basic"), 2)
    except AssertionError:
        tearDownModule()
        raise


def tearDownModule():
    if MAIN is not None:
        MAIN.stop()
    if SERVER is not None:
        SERVER.stop()
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


def work(name):
    return os.path.join(WORK, name)


@unittest.skipIf(SOAK, "soak run")
class T1Reading(unittest.TestCase):
    def test_lines_arrive_trimmed_with_their_lastlogsize(self):
        sent = values_of(SERVER, key("basic"))[:2]
        self.assertEqual([(v["value"], int(v["lastlogsize"])) for v in sent],
                         [("first line", 12), ("second line", 26)])
        self.assertNotIn("mtime", sent[0])
        write(work("basic.log"), b"third\n")
        self.assertEqual(wait_texts(SERVER, key("basic"), 3), ["first line", "second line", "third"])
        self.assertEqual(int(values_of(SERVER, key("basic"))[2]["lastlogsize"]), 32)
        self.assertEqual(texts_of(SERVER, key("filtered")), ["second line"])

    def test_skip_starts_at_the_end_only_for_a_new_check(self):
        write(work("skip.log"), b"new 1\n")
        write(work("skipknown.log"), b"new 1\n")
        self.assertEqual(wait_texts(SERVER, key("skip"), 1), ["new 1"])
        self.assertEqual(wait_texts(SERVER, key("skipknown"), 2), ["old 2", "new 1"])

    def test_a_truncated_file_is_read_again_from_its_start(self):
        self.assertEqual(wait_texts(SERVER, key("trunc"), 3), ["t1", "t2", "t3"])
        write(work("trunc.log"), b"n1\n", "wb")
        self.assertEqual(wait_texts(SERVER, key("trunc"), 4), ["t1", "t2", "t3", "n1"])
        self.assertEqual(int(values_of(SERVER, key("trunc"))[3]["lastlogsize"]), 3)

    def test_long_lines_arrive_in_pieces(self):
        sent = wait_texts(SERVER, key("long"), 3)
        self.assertEqual([len(t) for t in sent], [65536, 70000 - 65536, 5])
        self.assertEqual(sent[2], "short")

    def test_rotated_files_are_read_oldest_first(self):
        self.assertEqual(wait_texts(SERVER, key("logrt"), 3), ["r1", "r2", "r3"])
        self.assertIn("mtime", values_of(SERVER, key("logrt"))[2])
        os.rename(work("rt/app.log"), work("rt/app.log.2"))
        # The new file must not share the old one's mtime second (see the soak for why).
        time.sleep(1.1)
        write(work("rt/app.log"), b"r4\n")
        self.assertEqual(wait_texts(SERVER, key("logrt"), 4), ["r1", "r2", "r3", "r4"])


@unittest.skipIf(SOAK, "soak run")
class T2Encodings(unittest.TestCase):
    def test_encodings(self):
        cases = [
            ("u16le", ["Привет", "мир"]),
            # Split at two-byte line ends; the name is not in the code-page table, so the bytes
            # are copied unconverted, without their zero bytes.
            ("u16be", ["ab", "cd"]),
            # A NUL is left out of the line, and what follows it is kept.
            ("zero_bytes", ["ab", "c", ""]),
            ("cp1251", ["Привет"]),
            ("cp1251name", ["мир"]),
            ("unknown", ["héllo"]),
            # Bytes that are not UTF-8 arrive as U+FFFD in a document a strict reader accepts.
            ("latin1", ["caf\ufffd \ufffd\ufffd!"]),
            ("bom", ["\ufeffbom line", "plain"]),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(wait_texts(SERVER, key(name), len(expected)), expected)
        self.assertEqual([int(v["lastlogsize"]) for v in values_of(SERVER, key("u16be"))], [6, 12])


@unittest.skipIf(SOAK, "soak run")
class T3BadInput(unittest.TestCase):
    def test_unreadable_or_unmatched_disables_the_check(self):
        for name in ("missing", "nomatch", "badregex", "longpath"):
            with self.subTest(name=name):
                self.assertEqual(wait_texts(SERVER, key(name), 1), ["VLK_NOTSUPPORTED"])
        time.sleep(2)
        for name in ("missing", "nomatch", "badregex", "longpath"):
            self.assertEqual(len(values_of(SERVER, key(name))), 1, "reported once, then disabled")
        self.assertIn("there are no files matching 'nothing\\.log'", MAIN.log())
        self.assertEqual(values_of(SERVER, key("toolong")), [])

    def test_odd_contents_and_parameters_are_read_without_harm(self):
        # Bytes 1 to 255 hold LF and CR: 9 lines whose sizes add up to the file's.
        self.assertEqual(len(wait_texts(SERVER, key("binary"), 9)), 9)
        self.assertEqual(int(values_of(SERVER, key("binary"))[-1]["lastlogsize"]), 255 * 4 + 1)
        # Every lone CR ends a line of its own.
        self.assertEqual(wait_texts(SERVER, key("crs"), 5), [""] * 5)
        self.assertEqual(wait_texts(SERVER, key("longenc"), 2)[:2], ["first line", "second line"])
        self.assertTrue(MAIN.alive())


@unittest.skipIf(SOAK, "soak run")
class T4Restart(unittest.TestCase):
    def test_a_restarted_agent_resumes_at_the_servers_lastlogsize(self):
        global MAIN
        if len(texts_of(SERVER, key("basic"))) < 3:
            write(work("basic.log"), b"third\n")
        wait_texts(SERVER, key("basic"), 3)
        last = values_of(SERVER, key("basic"))[-1]
        self.assertEqual((last["value"], int(last["lastlogsize"])), ("third", 32))
        MAIN.stop()
        MAIN = None
        write(work("basic.log"), b"while stopped\n")
        server = server_double.ServerDouble()
        server.set_checks([check(key("basic"), 1, lastlogsize=32)])
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\n")
        try:
            first_request(server)
            wait_texts(server, key("basic"), 1)
            time.sleep(2)
            self.assertEqual([(v["value"], int(v["lastlogsize"])) for v in values_of(server, key("basic"))],
                             [("while stopped", 46)])
        finally:
            agent.stop()
            server.stop()


@unittest.skipIf(SOAK, "soak run")
class T5SpecialFiles(unittest.TestCase):
    """A log path that is no regular file fails the check and leaves the thread's other checks alone."""

    def test_fifo_and_device_fail_and_the_other_checks_go_on(self):
        if AGENT.is_windows:
            self.skipTest("no FIFOs or /dev on Windows; devices are refused in the unit tests under Wine")
        work_dir = tempfile.mkdtemp(prefix="e2e_logspecial_", dir=os.getcwd())
        fifo = os.path.join(work_dir, "fifo.log")
        os.mkfifo(fifo)
        canary = os.path.join(work_dir, "canary.log")
        write(canary, b"c1\n")
        # The FIFO and the device come first in the list, so a check that blocks or never ends
        # holds up the canary behind it.
        keys = {"fifo": "log[%s]" % fifo, "zero": "log[/dev/zero]", "canary": "log[%s]" % canary}
        server = server_double.ServerDouble()
        server.set_checks([check(keys[n], 1) for n in ("fifo", "zero", "canary")])
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n")
        try:
            first_request(server)
            self.assertEqual(wait_texts(server, keys["canary"], 1), ["c1"])
            write(canary, b"c2\n")
            self.assertEqual(wait_texts(server, keys["canary"], 2), ["c1", "c2"])
            time.sleep(2)
            for name in ("fifo", "zero"):
                self.assertEqual(texts_of(server, keys[name]), ["VLK_NOTSUPPORTED"], name)
            self.assertIn("cannot open '%s'" % fifo, agent.log())
            self.assertTrue(agent.alive())
        finally:
            agent.stop()
            server.stop()
            shutil.rmtree(work_dir, ignore_errors=True)


@unittest.skipIf(SOAK, "soak run")
class T6NoReply(unittest.TestCase):
    """A server that takes "agent data" and closes without replying loses no log line."""

    def test_lines_sent_without_a_reply_are_sent_again(self):
        work_dir = tempfile.mkdtemp(prefix="e2e_noreply_", dir=os.getcwd())
        path = os.path.join(work_dir, "app.log")
        write(path, b"", "wb")
        log_key = "log[%s,,,1000]" % agent_path(path)
        server = server_double.ServerDouble()
        server.set_checks([check(log_key, 1), check("agent.ping", 1)])
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nRefreshActiveChecks=600\n")
        try:
            first_request(server)
            server.wait_for(lambda s: values_of(s, "agent.ping"), WAIT, "a first value")
            server.set_mode(server_double.CLOSE, data_only=True)
            written = 0
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                write(path, b"n %d\n" % written)
                written += 1
                time.sleep(0.02)
            unreplied = len([r for r in server.requests("agent data") if not r.replied])
            server.set_mode(server_double.NORMAL, data_only=True)

            def replied_numbers(s):
                return [v["value"] for r in s.requests("agent data") if r.replied and r.doc
                        for v in r.doc.get("data", []) if v.get("key") == log_key]

            try:
                server.wait_for(lambda s: len(set(replied_numbers(s))) >= written, WAIT, "every line")
            except AssertionError:
                pass
            got = collections.Counter(replied_numbers(server))
            everywhere = collections.Counter(texts_of(server, log_key))
            lost = sum(1 for i in range(written) if got["n %d" % i] == 0)
            twice_answered = sum(c - 1 for c in got.values() if c > 1)
            twice = sum(c - 1 for c in everywhere.values() if c > 1)
            print("\nno reply for 10 s: %d lines, %d documents without a reply, %d lost, "
                  "%d sent again, %d twice in answered documents" % (written, unreplied, lost, twice,
                                                                     twice_answered), flush=True)
            self.assertGreater(unreplied, 0)
            self.assertEqual(lost, 0)
            self.assertEqual(twice_answered, 0)
            # The ordinary values of the unanswered documents are given up, as before.
            self.assertTrue(agent.alive())
        finally:
            agent.stop()
            server.stop()
            shutil.rmtree(work_dir, ignore_errors=True)


# -- the rotation soak ---------------------------------------------------------------------

class Writer(threading.Thread):
    """Appends a numbered line every few milliseconds to app.log and rotates it every `pause`
    seconds, keeping five rotated files or as many as two seconds of rotations make: by rename
    to numbered names (app.log.1 newest), by rename to date-stamped names, or as a
    copy-truncate rotation does it: a rotator of its own copies app.log to app.log.1 block by
    block and then truncates app.log through its own descriptor, while the writer goes on
    appending. The lines written between the end of the copy and the truncation are in no file
    (the rotation itself drops them); every copy is read back to tell them from what the agent
    lost."""

    LINE_PAUSE = 0.004
    # Lines a second when set: written in bursts every BURST seconds instead of one per pause.
    RATE = None
    BURST = 0.005
    KEEP = 5
    COPY_BLOCK = 1024

    def __init__(self, directory, scheme, seconds, pause):
        super().__init__(daemon=True)
        self.directory = directory
        self.scheme = scheme
        self.seconds = seconds
        self.pause = pause
        # Each rotated file lives at least two seconds, however fast the pace.
        self.keep = max(self.KEEP, math.ceil(2.0 / pause))
        self.written = 0
        self.rotations = 0
        # The first number after each rotation and the rotation's time since the start.
        self.cuts = []
        # When each line was written (wall clock, as the agent stamps what it reads), and when
        # the file holding each generation (the lines between two rotations) was removed.
        self.times = []
        self.kept = []
        self.removed = {}
        # The numbers that some file held (None: every number written was in a file).
        self.in_files = set() if scheme == "copytruncate" else None

    def path(self, name):
        return os.path.join(self.directory, name)

    def shift_numbered(self):
        last = self.path("app.log.%d" % self.keep)
        if os.path.exists(last):
            os.remove(last)
        for i in range(self.keep - 1, 0, -1):
            if os.path.exists(self.path("app.log.%d" % i)):
                os.rename(self.path("app.log.%d" % i), self.path("app.log.%d" % (i + 1)))

    def forget_oldest(self):
        self.kept.insert(0, self.rotations)
        while len(self.kept) > self.keep:
            self.removed[self.kept.pop()] = time.time()
        self.rotations += 1

    def rotate(self, f):
        """Rotates app.log by renaming it; returns the file to go on writing to."""
        self.forget_oldest()
        f.close()
        if self.scheme == "numbered":
            self.shift_numbered()
            os.rename(self.path("app.log"), self.path("app.log.1"))
        else:
            # A counter after the stamp, as several rotations may fall in one second.
            stamp = time.strftime("%Y%m%d-%H%M%S") + "-%05d" % self.rotations
            os.rename(self.path("app.log"), self.path("app.log." + stamp))
            dated = sorted(n for n in os.listdir(self.directory) if n.startswith("app.log.2"))
            for old in dated[:-self.keep]:
                os.remove(self.path(old))
        return open(self.path("app.log"), "ab")

    @staticmethod
    def numbers_in(path):
        with open(path, "rb") as f:
            return [int(line.split()[1]) for line in f.read().splitlines() if line.startswith(b"n ")]

    def copy_truncate(self, start):
        """The rotations of a copy-truncate set-up, every `pause` seconds while the writer runs."""
        next_rotation = start + self.pause
        while True:
            delay = next_rotation - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if time.monotonic() - start >= self.seconds:
                break
            self.forget_oldest()
            self.shift_numbered()
            with open(self.path("app.log"), "rb") as src, open(self.path("app.log.1"), "wb") as dst:
                while True:
                    block = src.read(self.COPY_BLOCK)
                    if not block:
                        break
                    dst.write(block)
                    dst.flush()
            with open(self.path("app.log"), "r+b") as log:
                log.truncate(0)
            copied = self.numbers_in(self.path("app.log.1"))
            self.in_files.update(copied)
            first = max(copied) + 1 if copied else (self.cuts[-1][0] if self.cuts else 0)
            self.cuts.append((first, time.monotonic() - start))
            next_rotation += self.pause

    def run(self):
        f = open(self.path("app.log"), "ab")
        self.started = time.time()
        start = time.monotonic()
        rotator = None
        if self.scheme == "copytruncate":
            rotator = threading.Thread(target=self.copy_truncate, args=(start,), daemon=True)
            rotator.start()
        next_rotation = start + self.pause
        number = 0
        while time.monotonic() - start < self.seconds:
            # Opened for appending: after a truncation the next line goes to offset 0.
            now = time.time()
            # At a rate, as many lines as are due by now, in one write.
            count = 1 if self.RATE is None else int((time.monotonic() - start) * self.RATE) - number
            if count > 0:
                self.times.extend([now] * count)
                f.write(b"".join(b"n %d\n" % n for n in range(number, number + count)))
                f.flush()
                number += count
                self.written = number
            if rotator is None and time.monotonic() >= next_rotation:
                f = self.rotate(f)
                self.cuts.append((number, time.monotonic() - start))
                next_rotation += self.pause
            time.sleep(self.LINE_PAUSE if self.RATE is None else self.BURST)
        f.close()
        if rotator is not None:
            rotator.join()
            self.in_files.update(self.numbers_in(self.path("app.log")))


def agent_readings(server, writers):
    """For each writer, the numbers its check read, each with the time stamp of its first
    reading: the agent's value clock, which keeps to the system clock."""
    readings = {}
    for w in writers:
        read_at = readings[w] = {}
        for v in values_of(server, w.key):
            parts = v["value"].split()
            if len(parts) == 2 and parts[0] == "n" and parts[1].isdigit() and int(parts[1]) < w.written:
                read_at.setdefault(int(parts[1]), v.get("clock", 0) + v.get("ns", 0) / 1e9)
    return readings


# How far before the writing of its line a value's time stamp may lie: the value clock parts
# from the system clock by at most a millisecond.
STAMP_MARGIN = 0.002


def stamped_early(writer, read_at):
    """The lines whose value carries a time before the line was written, and the earliest."""
    early = [writer.times[n] - c for n, c in read_at.items() if c < writer.times[n] - STAMP_MARGIN]
    return len(early), max(early, default=0.0)


def documents_stamped_late(server):
    """The "agent data" documents whose time stamp (taken before they were sent) lies after
    their arrival, out of all of them, and by how much at most."""
    late = []
    docs = [r for r in server.requests("agent data") if isinstance(r.doc, dict) and "clock" in r.doc]
    for r in docs:
        stamp = int(r.doc["clock"]) + int(r.doc.get("ns", 0)) / 1e9
        if stamp > r.when + STAMP_MARGIN:
            late.append(stamp - r.when)
    return len(late), len(docs), max(late, default=0.0)


def agent_passes(readings):
    """The agent's passes over its checks as (first, last) reading times: the readings of all
    checks, cut where none came for half a second (the checks come round every second)."""
    times = sorted(c for read_at in readings.values() for c in read_at.values())
    passes = []
    for c in times:
        if passes and c - passes[-1][1] < 0.5:
            passes[-1][1] = c
        else:
            passes.append([c, c])
    return passes


# Room (seconds) for a listing just before a pass's first reading or just after its last one,
# and for the error of the agent's lag.
PASS_MARGIN = 0.05


def soak_counts(server, writer, read_at, passes):
    """Lost numbers, numbers read more than once, values that are no whole line of the
    writer's, lost numbers that the agent had no chance to read: no whole pass over the
    checks (`passes`, from agent_passes) fell between their writing and the removal of the
    rotated file that held them, and lost numbers that no file held (a copy-truncate rotation
    drops what is written between its copy and its truncation)."""
    numbers = []
    garbled = 0
    for t in texts_of(server, writer.key):
        parts = t.split()
        if len(parts) == 2 and parts[0] == "n" and parts[1].isdigit():
            numbers.append(int(parts[1]))
        else:
            garbled += 1
    seen = collections.Counter(numbers)
    firsts = [c[0] for c in writer.cuts]
    lost = unread = dropped = 0
    for n in range(writer.written):
        if seen[n] > 0:
            continue
        if writer.in_files is not None and n not in writer.in_files:
            dropped += 1
            continue
        removed = writer.removed.get(bisect.bisect_right(firsts, n))
        if removed is not None and not any(writer.times[n] + PASS_MARGIN < first and last < removed - PASS_MARGIN
                                           for first, last in passes):
            unread += 1
            continue
        lost += 1
    duplicated = sum(c - 1 for c in seen.values() if c > 1)
    return lost, duplicated, garbled, unread, dropped


def longest_pause(writer, read_at):
    """The longest time (seconds) between two readings of the check while the writer ran."""
    clocks = sorted(c for c in read_at.values() if c <= writer.started + writer.seconds)
    return max((b - a for a, b in zip(clocks, clocks[1:])), default=0.0)


def lost_ranges(writer, read_at):
    """The runs of numbers that never arrived, each with the rotations that fell in it and the
    times (since the writer's start) at which the agent read the lines on either side of it."""
    runs = []
    i = 0
    missing = lambda n: n not in read_at and (writer.in_files is None or n in writer.in_files)  # noqa: E731
    while i < writer.written:
        if not missing(i):
            i += 1
            continue
        j = i
        while j + 1 < writer.written and missing(j + 1):
            j += 1
        cuts = ["%d at %.2f s" % c for c in writer.cuts if i <= c[0] <= j + 1]
        runs.append("%d-%d (rotations %s; read before %.2f s, after %.2f s)" % (
            i, j, ", ".join(cuts) or "none", read_at.get(i - 1, float("nan")) - writer.started,
            read_at.get(j + 1, float("nan")) - writer.started))
        i = j + 1
    return runs


SOAK_SCHEMES = ["numbered", "dated", "copytruncate"]
SOAK_PACES = [5.0, 1.1, 0.4, 0.3, 0.1]
SOAK_SECONDS = 60.0
# maxlines of the soak's checks; above 1000 the agent gets MaxLinesPerSecondLimit to match.
SOAK_MAXLINES = 1000


def tree_cpu_seconds(pid):
    """CPU time (user + system) of a process and its descendants, from /proc: the agent, or
    under Wine the runner's process that holds the .exe (the wine server is not counted)."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    pending = [pid]
    while pending:
        p = pending.pop()
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pending.extend(int(c) for c in f.read().split())
        except (OSError, IndexError, ValueError):
            continue
    return total


@unittest.skipUnless(SOAK, "only with --soak")
class Soak(unittest.TestCase):
    def test_rotation(self):
        work_dir = tempfile.mkdtemp(prefix="e2e_soak_", dir=os.getcwd())
        server = server_double.ServerDouble()
        writers = {}
        for scheme in SOAK_SCHEMES:
            for pause in SOAK_PACES:
                d = os.path.join(work_dir, "%s-%s" % (scheme, pause))
                os.mkdir(d)
                open(os.path.join(d, "app.log"), "wb").close()
                w = Writer(d, scheme, SOAK_SECONDS, pause)
                w.key = "logrt[%s,,,%d]" % (agent_path(d) + sep() + "^app\\.log", SOAK_MAXLINES)
                writers[(scheme, pause)] = w
        server.set_checks([check(w.key, 1) for w in writers.values()])
        limit = "MaxLinesPerSecondLimit=%d\n" % SOAK_MAXLINES if SOAK_MAXLINES > 1000 else ""
        agent = RunningAgent(AGENT, [server], "StartAgents=0\nBufferSend=1\nBufferSize=65535\n"
                             "MaxLinesPerSecond=1000\nDebugLevel=3\n" + limit)
        try:
            first_request(server)
            time.sleep(2)
            cpu_start = tree_cpu_seconds(agent.proc.pid)
            for w in writers.values():
                w.start()
            for w in writers.values():
                w.join()
            # Every line written is read once the agent has caught up with the last file; lines
            # whose files were removed unread never come, so the wait also ends once nothing
            # more has come for five seconds (the agent sends every second).
            wanted = sum(w.written for w in writers.values())
            deadline = time.monotonic() + 30
            count, still_since = -1, time.monotonic()
            while time.monotonic() < deadline and time.monotonic() - still_since < 5:
                now_count = sum(len(values_of(server, w.key)) for w in writers.values())
                if now_count >= wanted:
                    break
                if now_count != count:
                    count, still_since = now_count, time.monotonic()
                time.sleep(0.2)
            time.sleep(3)
            cpu = tree_cpu_seconds(agent.proc.pid) - cpu_start
            report = []
            results = {}
            readings = agent_readings(server, writers.values())
            passes = agent_passes(readings)
            for (scheme, pause), w in writers.items():
                results[(scheme, pause)] = soak_counts(server, w, readings[w], passes)
                early = stamped_early(w, readings[w])
                report.append("%s every %.1f s: %d rotations, %d lines, %d lost, %d duplicated, %d garbled, "
                              "%d gone before the agent came round, %d dropped by the rotation; "
                              "readings at most %.2f s apart; %d stamped before they were written "
                              "(by up to %.3f s)" % (
                                  (scheme, pause, w.rotations, w.written) + results[(scheme, pause)] +
                                  (longest_pause(w, readings[w]),) + early))
                results[(scheme, pause)] += early[:1]
                report.extend("    lost " + r for r in lost_ranges(w, readings[w]))
            lines = sum(w.written for w in writers.values())
            elapsed = max(w.seconds for w in writers.values())
            report.append("%d lines at %.0f a second written; the agent's CPU %.2f s, %.2f us per line" % (
                lines, lines / elapsed, cpu, cpu * 1e6 / max(lines, 1)))
            late = documents_stamped_late(server)
            report.append("%d of %d \"agent data\" documents stamped after they arrived (by up to %.3f s)" % late)
            print("\nrotation soak:\n  " + "\n  ".join(report), flush=True)
            self.assertTrue(agent.alive())
            self.assertEqual(late[0], 0, report[-1])
            # Each rotated file lives at least two seconds, longer than a 1-second check
            # takes to come round: every line arrives exactly once. A line whose file was
            # removed before the agent made any pass over its checks after its writing (an
            # agent held up for longer than that) is reported, and counts as no fault of the
            # reading; a pass that left the check behind does. No value carries a time before
            # its line was written.
            for name, (lost, duplicated, garbled, _, _, early) in results.items():
                self.assertEqual((lost, duplicated, garbled, early), (0, 0, 0, 0), "%s: %s" % (name, report))
        finally:
            agent.stop()
            server.stop()
            shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    known, rest = agentproc.parse_known_args(sys.argv[1:])
    if "--soak" in rest:
        rest.remove("--soak")
    for option in ("--seconds", "--schemes", "--paces", "--line-pause", "--keep", "--rate", "--maxlines"):
        if option in rest:
            i = rest.index(option)
            value = rest[i + 1]
            del rest[i:i + 2]
            if option == "--seconds":
                SOAK_SECONDS = float(value)
            elif option == "--line-pause":
                Writer.LINE_PAUSE = float(value)
            elif option == "--keep":
                Writer.KEEP = int(value)
            elif option == "--rate":
                Writer.RATE = float(value)
            elif option == "--maxlines":
                SOAK_MAXLINES = int(value)
            elif option == "--schemes":
                SOAK_SCHEMES = value.split(",")
            else:
                SOAK_PACES = [float(x) for x in value.split(",")]
    AGENT = agentproc.Agent(known.agent, known.runner)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
