"""What a regular expression may cost the running agent: patterns whose compiled form would
take gigabytes, a list of checks with 10,000 global regular expressions, and one whose
expression is longer than a key parameter can name.

Usage: test_regex_cost.py --agent <binary> [--runner <wine-run.sh>]

One agent serves every case (a console run under Wine starts about 10 seconds late). The
figures (answer times, resident memory, the gaps between agent.ping values) are printed.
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
WAIT = 90
LINES = 200

# 16.6 million copies of a letter once written out: the engine took 5.4 s and 3.35 GiB for it.
NESTED = "((a{255}){255}){255}|line"
SERVER = MAIN = WORK = None
PORT = None
KEYS = {}


def rule(name, expression, kind):
    return {"name": name, "expression": expression, "expression_type": str(kind), "exp_delimiter": "",
            "case_sensitive": "1"}


RULES = [
    rule("ok", "^line [0-9]+$", 3),
    rule("long", "x" * 3000, 0),
    rule("nested", NESTED, 3),
] + [rule("many", "line|q%d" % i, 3) for i in range(10000)]  # distinct, and each one passes


def agent_path(path):
    """The path as the agent sees it: Wine maps the host's / to drive Z:."""
    if AGENT.is_windows:
        return "Z:" + path.replace("/", "\\")
    return path


def texts_of(key):
    return [v["value"] for v in SERVER.values() if v.get("key") == key]


def resident_kib(pid, field="VmRSS"):
    """A memory figure of the agent's process (under Wine the runner execs into it)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def setUpModule():
    global SERVER, MAIN, WORK, PORT
    WORK = tempfile.mkdtemp(prefix="e2e_regex_cost_", dir=os.getcwd())
    with open(os.path.join(WORK, "lines.log"), "wb") as f:
        f.write(b"".join(b"line %d\n" % i for i in range(LINES)))
    log = agent_path(os.path.join(WORK, "lines.log"))
    KEYS.update({
        "ping": "agent.ping",
        "ok": "log[%s,@ok]" % log,
        "long": "log[%s,@long]" % log,
        "many": "log[%s,@many]" % log,
        "nested_rule": "log[%s,@nested]" % log,
        "nested_filter": "log[%s,%s]" % (log, NESTED),
    })
    SERVER = server_double.ServerDouble()
    SERVER.set_checks([check(k, 1) for k in KEYS.values()], regexps=RULES)
    PORT = agentproc.free_port()
    MAIN = RunningAgent(AGENT, [SERVER], "ListenPort=%d\nBufferSend=1\nRefreshActiveChecks=600\nLogFileSize=0\n"
                        % PORT)
    try:
        first_request(SERVER)
        SERVER.wait_for(lambda s: "1" in texts_of(KEYS["ping"]), WAIT, "agent.ping")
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


def sanitized():
    return bool(agentproc.sanitizers(MAIN.proc.pid))


class T1Passive(unittest.TestCase):
    def test_2_a_pattern_too_costly_to_compile_matches_nothing_at_once(self):
        key = "vfs.file.regexp[%s,%s]" % (agent_path(os.path.join(WORK, "lines.log")), NESTED)
        started = time.monotonic()
        answer = agentproc.ask_or_none(PORT, key, timeout=30)
        elapsed = time.monotonic() - started
        print("refused pattern %s: answered %r in %.3f s, resident %d KiB" % (
            NESTED, answer, elapsed, resident_kib(MAIN.proc.pid)), file=sys.stderr)
        # Refused as a pattern that does not compile; compiling it ran past Timeout (3 s).
        self.assertEqual(answer, "EOF")

    def test_1_costly_patterns_leave_no_memory_held(self):
        before = resident_kib(MAIN.proc.pid)
        started = time.monotonic()
        items = agent_path(os.path.join(WORK, "lines.log"))
        answers = [agentproc.ask_or_none(PORT, "vfs.file.regexp[%s,(a{1000}){1000}q%d]" % (items, i), timeout=30)
                   for i in range(20)]
        after = resident_kib(MAIN.proc.pid)
        print("20 patterns (a{1000}){1000}qN: %.3f s, resident %d KiB before, %d KiB after (peak %d KiB)" % (
            time.monotonic() - started, before, after, resident_kib(MAIN.proc.pid, "VmHWM")), file=sys.stderr)
        self.assertEqual(answers, ["EOF"] * 20)
        # Compiled and cached, these 20 held 1.97 GiB.
        self.assertLess(after - before, 512 * 1024)


class T2ListOfChecks(unittest.TestCase):
    def test_checks_and_agent_ping_beside_10000_global_expressions(self):
        ok_last = "line %d" % (LINES - 1)
        agentproc.wait_for(lambda: ok_last in texts_of(KEYS["ok"]) and all(
            "VLK_NOTSUPPORTED" in texts_of(KEYS[name]) for name in ("long", "many")), WAIT)
        # Keep the checks running for a while beside the big list before reading the schedule.
        time.sleep(8)
        clocks = sorted(int(v["clock"]) for v in SERVER.values() if v.get("key") == KEYS["ping"])
        gaps = [b - a for a, b in zip(clocks, clocks[1:])]
        print("agent.ping beside 10,000 global expressions: %d values over %d s, gaps of %s s (max %d)" % (
            len(clocks), clocks[-1] - clocks[0], sorted(set(gaps)), max(gaps) if gaps else -1), file=sys.stderr)

        self.assertEqual(texts_of(KEYS["ok"]), ["line %d" % i for i in range(LINES)])
        for name in ("long", "many"):
            self.assertEqual(texts_of(KEYS[name]), ["VLK_NOTSUPPORTED"], name)
        # A pattern refused for its size matches no line, as a filter and as a global rule.
        self.assertEqual(texts_of(KEYS["nested_rule"]), [])
        self.assertEqual(texts_of(KEYS["nested_filter"]), [])
        # Compiling all 10,000 for every line held it for 45 s. A sanitized build runs its work
        # several times slower and gets more room.
        self.assertTrue(gaps and max(gaps) <= (15 if sanitized() else 4), clocks)

        log = MAIN.log()
        self.assertEqual(log.count('global regular expression "long" not used: its expression is longer than'
                                   ' 2047 bytes'), 1, log[-4000:])
        self.assertEqual(log.count("9002 of the 10003 global regular expressions of the list of checks are past"
                                   " the limits"), 1)
        for name in ("long", "many"):
            self.assertIn('Active check [%s] names the global regular expression "%s", which is not used'
                          % (KEYS[name], name), log)
        # Logged once for the active checks thread (the rule and the filter) and once by the
        # listener that answered the passive request.
        refused = log.count("regular expression '%s' is refused" % NESTED)
        self.assertGreaterEqual(refused, 1)
        self.assertLessEqual(refused, 2)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
