"""Files deep in a real folder tree, named by paths of about 600 characters (beyond Windows'
classic limit of 260): read by every vfs.file key, followed by a log and a logrt check, written
as the agent's own LogFile and reached by Include; the folder's volume measured by
vfs.fs.size. Under Wine the same tree is also reached as a network path (\\\\server\\share\\...,
a share of the test's own in the prefix's dosdevices/unc folder) and through paths with "/",
"." and ".." in them, which the agent must resolve before it gives Windows the long form.

Usage: test_long_paths.py --agent <binary> [--runner <wine-run.sh>]
"""

import hashlib
import os
import re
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
from test_passive import START_TIMEOUT, ask  # noqa: E402

AGENT = None
WORK = DEEP = None
SERVER = PROC = None
PORT = None
UNC_LINK = None
NS = "VLK_NOTSUPPORTED"
# The length of the data file's path as the agent is given it.
PATH_LENGTH = 600
DATA = b"first line\nsecond 42\n"


def sep():
    return "\\" if AGENT.is_windows else "/"


def agent_path(path):
    """The path as the agent sees it: Wine maps the host's / to drive Z:."""
    if AGENT.is_windows:
        return "Z:" + path.replace("/", "\\")
    return path


def deep(name):
    """A file of the deep folder, as the agent names it."""
    return agent_path(DEEP) + sep() + name


def odd(name):
    """The same file by a path with "/", "." and ".." in it (x exists, so Linux resolves it too)."""
    base = agent_path(WORK)
    rest = deep(name)[len(base):]
    return base + "/" + rest[1:rest.rindex(sep())] + sep() + "." + sep() + "x" + sep() + ".." + "/" + name


def make_tree():
    """Folders of 100-character names under WORK, so that deep("data.txt") is PATH_LENGTH long."""
    global DEEP
    room = PATH_LENGTH - len(agent_path(WORK)) - len(sep() + "data.txt")
    parts = []
    while room > 0:
        n = min(100, room - 1)
        parts.append(chr(ord("a") + len(parts)) * n)
        room -= n + 1
    DEEP = os.path.join(WORK, *parts)
    os.makedirs(os.path.join(DEEP, "x"))
    assert len(deep("data.txt")) == PATH_LENGTH, len(deep("data.txt"))


def wine_prefix():
    with open(AGENT.runner) as f:
        return re.search(r"WINEPREFIX='([^']+)'", f.read()).group(1)


def share_unc():
    """The tree's WORK folder as the share \\\\server\\share of the prefix (Wine resolves network
    paths through dosdevices/unc/<server>/<share>); None natively."""
    global UNC_LINK
    if not AGENT.is_windows:
        return None
    server = "vlklong%d" % os.getpid()
    folder = os.path.join(wine_prefix(), "dosdevices", "unc", server)
    os.makedirs(folder, exist_ok=True)
    UNC_LINK = folder
    os.symlink(WORK, os.path.join(folder, "share"))
    return "\\\\%s\\share" % server


def setUpModule():
    global WORK, SERVER, PROC, PORT
    WORK = tempfile.mkdtemp(prefix="e2e_long_paths_", dir=os.getcwd())
    make_tree()
    for name, data in (("data.txt", DATA), ("single.log", b"one\ntwo\n"), ("rt.log.1", b"r1\n"),
                       ("rt.log", b"r2\n"), ("include.conf", b"Alias=long.include:agent.ping\n")):
        with open(os.path.join(DEEP, name), "wb") as f:
            f.write(data)
    past = time.time() - 100
    os.utime(os.path.join(DEEP, "rt.log.1"), (past, past))

    SERVER = server_double.ServerDouble()
    SERVER.set_checks([check("log[%s]" % deep("single.log"), 1),
                       check("logrt[%s]" % (agent_path(DEEP) + sep() + "rt\\.log"), 1)])
    PORT = agentproc.free_port()
    with open(os.path.join(WORK, "agent.conf"), "w") as conf:
        conf.write("Server=127.0.0.1\nListenPort=%d\nServerActive=127.0.0.1:%d\nHostname=e2e-long\n"
                   "StartAgents=2\nBufferSend=1\nTimeout=3\nLogFile=%s\nInclude=%s\n"
                   % (PORT, SERVER.port, deep("agent.log"), deep("include.conf")))
    command = ([AGENT.runner] if AGENT.runner else []) + [AGENT.path, "-c", "agent.conf"]
    PROC = subprocess.Popen(command, cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + START_TIMEOUT
    while agentproc.ask_or_none(PORT, "agent.ping") != "1":
        if PROC.poll() is not None or time.monotonic() > deadline:
            stderr = agentproc.normalise(PROC.stderr.read()) if PROC.poll() is not None else ""
            tearDownModule()
            raise AssertionError("the agent did not start on its configuration\n" + stderr)
        time.sleep(0.2)


def tearDownModule():
    if PROC is not None:
        if PROC.poll() is None:
            PROC.kill()
            PROC.wait(timeout=30)
        PROC.stderr.close()
    if SERVER is not None:
        SERVER.stop()
    if UNC_LINK is not None:
        shutil.rmtree(UNC_LINK, ignore_errors=True)
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


def file_answers(path):
    """What every vfs.file key answers for the data file at `path`."""
    return {key: ask(PORT, key % path) for key in (
        "vfs.file.exists[%s]", "vfs.file.size[%s]", "vfs.file.contents[%s]", "vfs.file.regexp[%s,second]",
        "vfs.file.regmatch[%s,42]", "vfs.file.md5sum[%s]", "vfs.file.cksum[%s]")}


EXPECTED = {
    "vfs.file.exists[%s]": "1",
    "vfs.file.size[%s]": str(len(DATA)),
    "vfs.file.contents[%s]": DATA.decode().rstrip("\n"),
    "vfs.file.regexp[%s,second]": "second 42",
    "vfs.file.regmatch[%s,42]": "1",
    "vfs.file.md5sum[%s]": hashlib.md5(DATA).hexdigest(),
    # What the system's cksum prints for the same bytes.
    "vfs.file.cksum[%s]": subprocess.run(["cksum"], input=DATA, check=True, capture_output=True).stdout.split()[0].decode(),
}


class LongPaths(unittest.TestCase):
    def test_every_file_key_reads_the_deep_file(self):
        self.assertEqual(file_answers(deep("data.txt")), EXPECTED)
        mtime = int(os.stat(os.path.join(DEEP, "data.txt")).st_mtime)
        self.assertEqual(ask(PORT, "vfs.file.time[%s,modify]" % deep("data.txt")), str(mtime))
        # A folder deep in the tree has a status too, and a missing file there has none.
        self.assertTrue(ask(PORT, "vfs.file.size[%s]" % agent_path(DEEP)).isdigit())
        self.assertEqual(ask(PORT, "vfs.file.exists[%s]" % deep("missing.txt")), "0")
        self.assertEqual(ask(PORT, "vfs.file.md5sum[%s]" % deep("missing.txt")), NS)

    def test_separators_and_dots_are_resolved(self):
        path = odd("data.txt")
        self.assertIn("/", path)
        self.assertIn(sep() + ".." + "/", path)
        self.assertEqual(file_answers(path), EXPECTED)

    def test_a_network_path_reaches_the_same_file(self):
        if not AGENT.is_windows:
            self.skipTest("network paths are a Windows form")
        share = share_unc()
        path = share + deep("data.txt")[len(agent_path(WORK)):]
        self.assertGreater(len(path), 260)
        self.assertEqual(file_answers(path), EXPECTED)
        self.assertEqual(file_answers(share + odd("data.txt")[len(agent_path(WORK)):]), EXPECTED)

    def test_the_folder_volume_is_measured(self):
        self.assertEqual(ask(PORT, "vfs.fs.size[%s,total]" % agent_path(DEEP)),
                         ask(PORT, "vfs.fs.size[%s,total]" % agent_path(WORK)))

    def test_log_and_logrt_checks_follow_the_deep_files(self):
        def texts(key):
            return [v["value"] for v in SERVER.values() if v.get("key") == key]

        log_key = "log[%s]" % deep("single.log")
        logrt_key = "logrt[%s]" % (agent_path(DEEP) + sep() + "rt\\.log")
        SERVER.wait_for(lambda s: len(texts(log_key)) >= 2 and len(texts(logrt_key)) >= 2, 60,
                        "the values of both checks")
        self.assertEqual(texts(log_key), ["one", "two"])
        self.assertEqual(texts(logrt_key), ["r1", "r2"])

    def test_the_log_file_and_the_included_file(self):
        self.assertEqual(ask(PORT, "long.include"), "1")
        with open(os.path.join(DEEP, "agent.log"), "rb") as f:
            self.assertIn("Starting Velkor Agent [e2e-long]", agentproc.normalise(f.read()))


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
