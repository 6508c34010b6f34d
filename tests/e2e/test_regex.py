"""Regular expressions of the running agent: log filters, the server's global regular
expressions of every kind, vfs.file.regexp, and patterns built to be slow.

Usage: test_regex.py --agent <binary> [--runner <wine-run.sh>]

One agent serves every case (a console run under Wine starts about 10 seconds late). The lines
are chosen so that POSIX extended syntax and other regular-expression dialects disagree on them.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import server_double  # noqa: E402
from server_double import check  # noqa: E402
from test_active import RunningAgent, first_request  # noqa: E402

AGENT = None
WAIT = 60
LONG = 65535  # a full log line

SERVER = MAIN = WORK = None
PORT = None
KEYS = {}
STARTED = None


def agent_path(path):
    """The path as the agent sees it: Wine maps the host's / to drive Z:."""
    if AGENT.is_windows:
        return "Z:" + path.replace("/", "\\")
    return path


def local(name):
    return os.path.join(WORK, name)


def write(name, lines):
    with open(local(name), "wb") as f:
        f.write(b"".join(line + b"\n" for line in lines))


def texts_of(key):
    return [v["value"] for v in SERVER.values() if v.get("key") == key]


def wait_text(key, text, timeout=WAIT):
    SERVER.wait_for(lambda s: text in texts_of(key), timeout, "%r from %s" % (text, key))


GLOBAL_LINES = [b"err one", b"WARN two", b"debug three", b"xx", b"x{,3}", b"value 42", b"Ready", b"fine end"]
# One rule of each kind; the last two are regular expressions.
RULES = [
    {"name": "k0", "expression": "err", "expression_type": "0", "exp_delimiter": "", "case_sensitive": "1"},
    {"name": "k1", "expression": "warn,fail", "expression_type": "1", "exp_delimiter": ",", "case_sensitive": "0"},
    {"name": "k2", "expression": "debug", "expression_type": "2", "exp_delimiter": "", "case_sensitive": "1"},
    {"name": "k3", "expression": "^x{,3}$", "expression_type": "3", "exp_delimiter": "", "case_sensitive": "1"},
    {"name": "k4", "expression": "\\d", "expression_type": "4", "exp_delimiter": "", "case_sensitive": "1"},
]
GLOBAL_EXPECTED = {
    "k0": ["err one"],
    "k1": ["WARN two"],
    "k2": ["err one", "WARN two", "xx", "x{,3}", "value 42", "Ready", "fine end"],
    "k3": ["xx"],                                             # x{,3}: none to three x
    "k4": ["err one", "WARN two", "xx", "x{,3}", "value 42"],  # \d is the letter d
}
SLOW_END = "aac ab END"


def setUpModule():
    global SERVER, MAIN, WORK, PORT, STARTED
    WORK = tempfile.mkdtemp(prefix="e2e_regex_", dir=os.getcwd())
    write("digits.log", [b"count 1234", b"1234", b"done"])
    write("words.log", [b"swordfish", b"a word here"])
    write("global.log", GLOBAL_LINES)
    write("items.txt", [b"count 1234", b"done", b"swordfish", b"a word here", b"x{,3}z", b"xxz", b"ERROR"])
    a = b"a" * (LONG - 2)
    write("slow.log", [a + b"xc", a + b"xb"] * 3 + [b"a" * LONG] * 2 + [SLOW_END.encode()])

    p = lambda name: agent_path(local(name))  # noqa: E731
    KEYS.update({
        "digits": "log[%s,\\d]" % p("digits.log"),
        "words": "log[%s,\\<word\\>]" % p("words.log"),
        "ping": "agent.ping",
        "slow_alt": "log[%s,(a|aa)*c]" % p("slow.log"),
        "slow_plus": "log[%s,(a+)+b]" % p("slow.log"),
        "slow_backref": "log[%s,(a)\\1*b]" % p("slow.log"),
    })
    for rule in RULES:
        KEYS[rule["name"]] = "log[%s,@%s]" % (p("global.log"), rule["name"])
    SERVER = server_double.ServerDouble()
    SERVER.set_checks([check(k, 1) for k in KEYS.values()], regexps=RULES)
    PORT = agentproc.free_port()
    MAIN = RunningAgent(AGENT, [SERVER], "ListenPort=%d\nBufferSend=1\nRefreshActiveChecks=600\nLogFileSize=0\n" % PORT)
    try:
        first_request(SERVER)
        STARTED = time.monotonic()
        wait_text(KEYS["ping"], "1")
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


class T1Filters(unittest.TestCase):
    def test_log_filters_are_posix(self):
        # Lines arrive in order, so once the last expected one is there the rest were dropped.
        wait_text(KEYS["digits"], "done")
        self.assertEqual(texts_of(KEYS["digits"]), ["done"])
        wait_text(KEYS["words"], "a word here")
        self.assertEqual(texts_of(KEYS["words"]), ["a word here"])

    def test_global_regular_expressions_of_each_kind(self):
        for name, expected in GLOBAL_EXPECTED.items():
            wait_text(KEYS[name], expected[-1])
        # Lines after the last expected one are read in the same pass; give a late one time.
        time.sleep(2)
        for name, expected in GLOBAL_EXPECTED.items():
            with self.subTest(rule=name):
                self.assertEqual(texts_of(KEYS[name]), expected)

    def test_file_regexp_item(self):
        items = agent_path(local("items.txt"))
        cases = [
            ("vfs.file.regexp[%s,\\d]" % items, "done"),
            ("vfs.file.regexp[%s,\\<word\\>]" % items, "a word here"),
            ("vfs.file.regexp[%s,\"^x{,3}z$\"]" % items, "xxz"),
            ("vfs.file.regexp[%s,(?i)error]" % items, "EOF"),  # does not compile
            ("vfs.file.regexp[%s,(a)\\1]" % items, "EOF"),     # back-references are refused
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(agentproc.ask_or_none(PORT, key, timeout=10), expected)


class T2SlowPatterns(unittest.TestCase):
    def test_other_checks_keep_their_schedule(self):
        # Passive requests are answered while the slow lines are searched.
        answers = [agentproc.ask_or_none(PORT, "agent.ping", timeout=10) for _ in range(5)]
        self.assertEqual(answers, ["1"] * 5)
        for key in (KEYS["slow_alt"], KEYS["slow_plus"]):
            wait_text(key, SLOW_END)
        lines = 9
        elapsed = time.monotonic() - STARTED
        print("slow patterns: %d lines of 64 KiB through 3 slow filters in %.1f s since the list"
              " (%.0f ms per line and filter at most)" % (lines, elapsed, elapsed * 1000 / (3 * lines)),
              file=sys.stderr)
        # Every line gets its true answer, in time linear in it: (a|aa)*c matches the "c" of
        # each "a...axc" line, (a+)+b matches no "a...axb" line, both match the short last one.
        alt = texts_of(KEYS["slow_alt"])
        self.assertEqual(alt[-1], SLOW_END)
        self.assertEqual(len(alt), 4)
        self.assertTrue(all(t.endswith("xc") for t in alt[:-1]))
        self.assertEqual(texts_of(KEYS["slow_plus"]), [SLOW_END])
        self.assertEqual(texts_of(KEYS["slow_backref"]), [])
        # agent.ping (delay 1) kept coming on its schedule the whole time. A search quadratic
        # in the line would hold it for about four seconds a line natively and far longer in a
        # sanitized build, which runs all of its work several times slower and so gets more
        # room.
        clocks = sorted(int(v["clock"]) for v in SERVER.values() if v.get("key") == KEYS["ping"])
        gaps = [b - a for a, b in zip(clocks, clocks[1:])]
        self.assertTrue(gaps and max(gaps) <= (15 if agentproc.sanitizers(MAIN.proc.pid) else 4), clocks)
        # No filter needed the engine's cut-off.
        self.assertNotIn("took too long", MAIN.log())


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
