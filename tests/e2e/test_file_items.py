"""vfs.file items of the running agent against real files.

Usage: test_file_items.py --agent <binary> [--runner <wine-run.sh>]

One agent answers every case (a console run under Wine starts about 10 seconds late); the
Windows build reaches the files through drive Z:. Digests and checksums are compared with
what the system's md5sum and cksum print for the same files.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from test_passive import RunningAgent, ask  # noqa: E402

AGENT = None
SERVER = None
WORK = None
# The agent's Timeout (RunningAgent writes Timeout=3).
TIMEOUT = 3
NS = "VLK_NOTSUPPORTED"
# The longest key the agent takes; a longer one is cut and so no longer a valid key.
MAX_KEY = 2047
MTIME = 1600000000
ATIME = 1500000000


def local(name):
    return os.path.join(WORK, name)


def agent_path(path):
    """The path as the agent sees it: Wine maps the host's / to drive Z:."""
    if AGENT.is_windows:
        return "Z:" + path.replace("/", "\\")
    return path


def f(name):
    return agent_path(local(name))


def write(name, data):
    with open(local(name), "wb") as out:
        out.write(data)


def long_file(total):
    """A file whose agent path is exactly `total` bytes long, in folders of 200-byte names."""
    base = agent_path(WORK)
    sep = "\\" if AGENT.is_windows else "/"
    parts = []
    room = total - len(base) - 1
    while room > 201:
        parts.append("d" * 200)
        room -= 201
    parts.append("f" * room)
    host = os.path.join(WORK, *parts)
    os.makedirs(os.path.dirname(host), exist_ok=True)
    with open(host, "wb") as out:
        out.write(b"long\n")
    path = base + sep + sep.join(parts)
    assert len(path) == total, (len(path), total)
    return path


def timed_ask(key):
    started = time.monotonic()
    value = ask(SERVER.port, key, timeout=TIMEOUT + 10)
    return value, time.monotonic() - started


def setUpModule():
    global SERVER, WORK
    WORK = tempfile.mkdtemp(prefix="e2e_file_items_", dir=os.getcwd())
    write("empty", b"")
    write("abc", b"abc")
    write("random", os.urandom(1 << 20))
    write("exact", b"x" * 65535 + b"\n")
    write("over", b"x" * 65536 + b"\n")
    write("only_line_ends", b"\r\n\n\r\r\n")
    write("lines", b"first line\nfonts=Arial  \r\nfonts again\nlast line\n")
    write("inner_ends", b"a\r\nb\n\nc\n")
    write("utf16", "h\u00e9llo\r\nw\u00f6rld\r\n".encode("utf-16-le"))
    write("utf16_ascii", "hi\r\nyo\r\n".encode("utf-16-le"))
    # A NUL inside a line neither ends it nor drops what follows.
    write("zero_bytes", b"a\0x\nb\0\0match  \n")
    os.mkdir(local("dir"))
    # Nothing reads this one, so that its access time stays as set.
    write("stamped", b"abc")
    os.utime(local("stamped"), (ATIME, MTIME))
    if not AGENT.is_windows:
        os.mkfifo(local("fifo"))
    SERVER = RunningAgent(AGENT)


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


class Cases(unittest.TestCase):
    def check_table(self, cases):
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(ask(SERVER.port, key), expected)

    def test_size_time_exists(self):
        self.check_table([
            ("vfs.file.size[%s]" % f("abc"), "3"),
            ("vfs.file.size[%s]" % f("empty"), "0"),
            ("vfs.file.size[%s]" % f("missing"), NS),
            ("vfs.file.size[%s,b]" % f("abc"), NS),
            ("vfs.file.time[%s]" % f("stamped"), str(MTIME)),
            ("vfs.file.time[%s,]" % f("stamped"), str(MTIME)),
            ("vfs.file.time[%s,modify]" % f("stamped"), str(MTIME)),
            ("vfs.file.time[%s,access]" % f("stamped"), str(ATIME)),
            # The mode is compared exactly; one of 8 or more characters cannot be read and
            # counts as empty.
            ("vfs.file.time[%s,Modify]" % f("stamped"), NS),
            ("vfs.file.time[%s,birth]" % f("stamped"), NS),
            ("vfs.file.time[%s,modifyxx]" % f("stamped"), str(MTIME)),
            ("vfs.file.time[%s]" % f("missing"), NS),
            ("vfs.file.time[%s,modify,x]" % f("stamped"), NS),
            ("vfs.file.exists[%s]" % f("abc"), "1"),
            ("vfs.file.exists[%s]" % f("empty"), "1"),
            ("vfs.file.exists[%s]" % f("dir"), "0"),
            ("vfs.file.exists[%s]" % f("missing"), "0"),
            ("vfs.file.exists[]", "0"),
            ("vfs.file.exists[%s,x]" % f("abc"), NS),
        ])
        # The status-change time: when the test made the file (creation time on Windows, but
        # Wine's C runtime gives the modification time there).
        change = int(ask(SERVER.port, "vfs.file.time[%s,change]" % f("stamped")))
        if not (AGENT.is_windows and change == MTIME):
            self.assertLess(abs(change - time.time()), 3600)
        # A directory has a status like any file.
        self.assertTrue(ask(SERVER.port, "vfs.file.size[%s]" % f("dir")).isdigit())

    def test_contents(self):
        self.check_table([
            ("vfs.file.contents[%s]" % f("exact"), "x" * 65535),
            ("vfs.file.contents[%s]" % f("over"), NS),
            ("vfs.file.contents[%s]" % f("empty"), "EOF"),
            ("vfs.file.contents[%s]" % f("only_line_ends"), "EOF"),
            ("vfs.file.contents[%s]" % f("inner_ends"), "a\r\nb\n\nc"),
            ("vfs.file.contents[%s]" % f("abc"), "abc"),
            ("vfs.file.contents[%s,UTF-16]" % f("utf16"), "h\u00e9llo\r\nw\u00f6rld"),
            # Encoding names are upper-cased first.
            ("vfs.file.contents[%s,utf-16]" % f("utf16"), "h\u00e9llo\r\nw\u00f6rld"),
            # UTF-16LE splits lines in two-byte units but is no code page: each line is copied
            # without its zero bytes.
            ("vfs.file.contents[%s,UTF-16LE]" % f("utf16_ascii"), "hi\r\nyo"),
            # NUL bytes are left out of the value, the rest of their lines kept.
            ("vfs.file.contents[%s]" % f("zero_bytes"), "ax\nbmatch  "),
            ("vfs.file.contents[%s]" % f("missing"), NS),
            ("vfs.file.contents[%s]" % f("dir"), NS),
            ("vfs.file.contents[%s,UTF-8,x]" % f("abc"), NS),
        ])

    def test_regexp_and_regmatch(self):
        lines = f("lines")
        self.check_table([
            # The whole first matching line, without its trailing blanks and line end.
            ("vfs.file.regexp[%s,fonts]" % lines, "fonts=Arial"),
            ("vfs.file.regmatch[%s,fonts]" % lines, "1"),
            ("vfs.file.regexp[%s,^last]" % lines, "last line"),
            ("vfs.file.regexp[%s,Fonts]" % lines, "EOF"),
            ("vfs.file.regmatch[%s,Fonts]" % lines, "0"),
            ("vfs.file.regexp[%s,ar[i]al$]" % lines, "EOF"),
            # A pattern that does not compile matches no line.
            ("vfs.file.regexp[%s,(]" % lines, "EOF"),
            ("vfs.file.regmatch[%s,(]" % lines, "0"),
            ("vfs.file.regexp[%s,w.*rld,UTF-16]" % f("utf16"), "w\u00f6rld"),
            ("vfs.file.regmatch[%s,w.*rld,UTF-16]" % f("utf16"), "1"),
            ("vfs.file.regexp[%s,x]" % f("empty"), "EOF"),
            ("vfs.file.regexp[%s,match]" % f("zero_bytes"), "bmatch"),
            ("vfs.file.regmatch[%s,x$]" % f("zero_bytes"), "1"),
            ("vfs.file.regmatch[%s,x]" % f("empty"), "0"),
            # No size limit: the line of 65536 x is found.
            ("vfs.file.regmatch[%s,^x+$]" % f("over"), "1"),
            ("vfs.file.regexp[%s,x]" % f("missing"), NS),
            ("vfs.file.regmatch[%s,x]" % f("dir"), NS),
            ("vfs.file.regexp[%s,fonts,,x]" % lines, NS),
            ("vfs.file.regmatch[%s,fonts,,x]" % lines, NS),
        ])

    def test_md5sum_and_cksum_equal_the_system_tools(self):
        for name in ("empty", "abc", "random"):
            with self.subTest(file=name):
                md5 = subprocess.run(["md5sum", local(name)], check=True, capture_output=True, text=True)
                cksum = subprocess.run(["cksum", local(name)], check=True, capture_output=True, text=True)
                self.assertEqual(ask(SERVER.port, "vfs.file.md5sum[%s]" % f(name)), md5.stdout.split()[0])
                self.assertEqual(ask(SERVER.port, "vfs.file.cksum[%s]" % f(name)), cksum.stdout.split()[0])
        self.check_table([
            ("vfs.file.md5sum[%s]" % f("empty"), "d41d8cd98f00b204e9800998ecf8427e"),
            ("vfs.file.cksum[%s]" % f("empty"), "4294967295"),
            ("vfs.file.cksum[%s]" % f("abc"), "1219131554"),
            ("vfs.file.md5sum[%s]" % f("missing"), NS),
            ("vfs.file.cksum[%s]" % f("dir"), NS),
            ("vfs.file.md5sum[%s,x]" % f("abc"), NS),
            ("vfs.file.cksum[%s,x]" % f("abc"), NS),
        ])

    def test_path_lengths(self):
        # The longest path a key can carry reaches the file; a path of 2047 or 2048 bytes
        # makes the key itself too long.
        room = MAX_KEY - len("vfs.file.md5sum[]")
        longest = long_file(room)
        self.assertEqual(ask(SERVER.port, "vfs.file.exists[%s]" % longest), "1")
        self.assertEqual(ask(SERVER.port, "vfs.file.md5sum[%s]" % longest), "0f92c08458d44aebc2cb419604be833b")
        for length in (2047, 2048):
            with self.subTest(length=length):
                self.assertEqual(ask(SERVER.port, "vfs.file.exists[%s]" % ("a" * length)), NS)


class GrowingFile(unittest.TestCase):
    def test_file_that_grows_while_it_is_read(self):
        """A writer appends while the agent reads: every answer comes within Timeout + 3 s and
        is a real prefix of what was written, or a failure."""
        write("growing", b"")
        stop = threading.Event()
        grown = threading.Event()
        chunk = b"0123456789abcde\n" * 4096  # 64 KiB
        cap = 256 << 20

        def writer():
            written = 0
            with open(local("growing"), "ab") as out:
                while not stop.is_set() and written < cap:
                    out.write(chunk)
                    out.flush()
                    written += len(chunk)
                    if written >= 1 << 20:
                        grown.set()

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            # The requests begin once the file is past every size limit: on a loaded machine the
            # writer may otherwise not have run yet and the agent reads an empty file.
            self.assertTrue(grown.wait(60), "the writer did not get going")
            for key in ("vfs.file.md5sum[%s]", "vfs.file.cksum[%s]", "vfs.file.regmatch[%s,nowhere]",
                        "vfs.file.contents[%s]"):
                with self.subTest(key=key):
                    value, took = timed_ask(key % f("growing"))
                    # The slow digests and regmatch run into the deadline itself, and a busy
                    # machine adds to it; an agent that read on past the deadline would take
                    # far longer, regmatch over 256 MiB alone well over half a minute.
                    self.assertLess(took, TIMEOUT + 3, value)
                    if key.startswith("vfs.file.md5sum"):
                        self.assertTrue(value == NS or len(value) == 32, value)
                    elif key.startswith("vfs.file.cksum"):
                        self.assertTrue(value == NS or value.isdigit(), value)
                    elif key.startswith("vfs.file.regmatch"):
                        self.assertIn(value, (NS, "0"))
                    else:
                        # Too large long ago: refused by its status or by the bytes counted.
                        self.assertEqual(value, NS)
        finally:
            stop.set()
            thread.join()
            os.unlink(local("growing"))

    def test_contents_of_a_file_that_crosses_the_limit_while_read(self):
        # Starts just under the limit and grows past it: whatever the agent read, it never
        # hands on more than 65536 bytes.
        for _ in range(5):
            write("crossing", b"y" * 65500 + b"\n")
            stop = threading.Event()

            def writer():
                with open(local("crossing"), "ab") as out:
                    for _ in range(2000):
                        if stop.is_set():
                            break
                        out.write(b"z" * 40 + b"\n")
                        out.flush()

            thread = threading.Thread(target=writer)
            thread.start()
            try:
                value, took = timed_ask("vfs.file.contents[%s]" % f("crossing"))
            finally:
                stop.set()
                thread.join()
            self.assertLess(took, TIMEOUT + 1)
            if value != NS:
                self.assertLessEqual(len(value.encode()), 65536)
                self.assertTrue(value.startswith("y" * 65500), value[:80])


class BadPaths(unittest.TestCase):
    KEYS = ["vfs.file.size[%s]", "vfs.file.time[%s]", "vfs.file.exists[%s]", "vfs.file.contents[%s]",
            "vfs.file.regexp[%s,x]", "vfs.file.regmatch[%s,x]", "vfs.file.md5sum[%s]", "vfs.file.cksum[%s]"]
    # The items that read the file refuse whatever is no regular file.
    READERS = ("vfs.file.contents", "vfs.file.regexp", "vfs.file.regmatch", "vfs.file.md5sum", "vfs.file.cksum")

    def bad_paths(self):
        if AGENT.is_windows:
            return ["NUL", "CON", "\\\\.\\pipe\\velkor_no_such_pipe", "\\\\.\\pipe\\", "Z:\\dev\\zero",
                    "Z:\\dev\\urandom", f("dir")]
        return [local("fifo"), "/dev/zero", "/dev/urandom", "/dev/null", local("dir")]

    def test_answer_within_timeout_and_the_agent_keeps_answering(self):
        requests = [key % path for path in self.bad_paths() for key in self.KEYS]
        pings = []

        def pinger(done):
            while not done.is_set():
                started = time.monotonic()
                pings.append((ask(SERVER.port, "agent.ping", timeout=TIMEOUT + 10), time.monotonic() - started))
                time.sleep(0.05)

        done = threading.Event()
        ping_thread = threading.Thread(target=pinger, args=(done,))
        ping_thread.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                answers = list(pool.map(timed_ask, requests))
        finally:
            done.set()
            ping_thread.join()

        for request, (value, took) in zip(requests, answers):
            with self.subTest(request=request):
                self.assertLess(took, TIMEOUT + 1, value)
                name = request.split("[")[0]
                if name in self.READERS:
                    self.assertEqual(value, NS)
                elif name == "vfs.file.exists":
                    self.assertEqual(value, "0")
                else:
                    # A status, when the system gives one, or a failure.
                    self.assertTrue(value == NS or value.isdigit(), value)
        self.assertTrue(pings)
        for value, took in pings:
            self.assertEqual(value, "1")
            self.assertLess(took, TIMEOUT + 1)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
