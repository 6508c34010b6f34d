"""Performance counters, processor statistics, memory, swap and uptime of the running agent.

Usage: test_perf.py --agent <binary> [--runner <wine-run.sh>] [--slow]

--slow runs only the processor-load check: one busy process pinned to one CPU for 70 s,
compared with a reference taken from /proc/stat over the same minute (Linux only).
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import test_passive  # noqa: E402  (the running agent and the framed requests)

AGENT = None
SERVER = None
SLOW = False
STARTED_AT = None
FIRST_CPU_UTIL = None

UNSUPPORTED = "VLK_NOTSUPPORTED"
PERF_LINE = 'PerfCounter=cpu_total,"\\Processor(_Total)\\% Processor Time",60\n'


def ask(key):
    return test_passive.ask(SERVER.port, key)


def number(text):
    try:
        return float(text)
    except ValueError:
        raise AssertionError("not a number: %r" % text)


def wait_for(key, seconds=10):
    """The first supported answer to key within the time."""
    deadline = time.monotonic() + seconds
    while True:
        reply = ask(key)
        if reply != UNSUPPORTED or time.monotonic() >= deadline:
            return reply
        time.sleep(0.2)


def proc_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def cpu_times(line_prefix):
    """(busy, total) jiffies of one /proc/stat line ("cpu " or "cpuN ")."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith(line_prefix):
                fields = [int(v) for v in line.split()[1:]]
                idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
                total = sum(fields[:8])
                return total - idle, total
    raise AssertionError("no %r line in /proc/stat" % line_prefix)


def setUpModule():
    global SERVER, STARTED_AT, FIRST_CPU_UTIL
    STARTED_AT = time.monotonic()
    SERVER = test_passive.RunningAgent(AGENT, extra=PERF_LINE)
    # Asked at once: the processor counters need two samples a second apart first.
    FIRST_CPU_UTIL = (ask("system.cpu.util"), time.monotonic() - STARTED_AT)


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


class Everywhere(unittest.TestCase):
    """What the agent answers with real figures on both targets."""

    def test_memory_and_swap(self):
        total = int(ask("vm.memory.size"))
        self.assertGreater(total, 0)
        self.assertEqual(int(ask("vm.memory.size[total]")), total)
        # Other programs take and give back memory between two requests: "used" and "available"
        # are taken between two readings of "free", and must agree with them on one of many
        # readings in which free held still. A wrong figure misses on every one.
        for _ in range(200):
            before, used, available, free = (int(ask("vm.memory.size[%s]" % m))
                                             for m in ("free", "used", "available", "free"))
            if before == free and used + free == total and available == free:
                break
            time.sleep(0.02)
        self.assertEqual(before, free, "the free memory never held still for four requests")
        self.assertEqual(used + free, total, (used, free, total))
        self.assertEqual(available, free)
        self.assertTrue(0.0 <= number(ask("vm.memory.size[pused]")) <= 100.0)
        self.assertEqual(ask("vm.memory.size[Total]"), UNSUPPORTED)
        swap_total = int(ask("system.swap.size"))
        self.assertEqual(int(ask("system.swap.size[all,total]")), swap_total)
        self.assertLessEqual(int(ask("system.swap.size[all,free]")), swap_total)
        self.assertEqual(ask("system.swap.size[all,used]"), UNSUPPORTED)
        self.assertEqual(ask("system.swap.size[c:,free]"), UNSUPPORTED)
        if not AGENT.is_windows:
            with open("/proc/meminfo") as f:
                meminfo = {line.split(":")[0]: int(line.split()[1]) for line in f}
            self.assertEqual(total, meminfo["MemTotal"] * 1024)
            self.assertEqual(swap_total, meminfo["SwapTotal"] * 1024)

    def test_cpu_num(self):
        self.assertEqual(int(ask("system.cpu.num")), os.cpu_count())
        self.assertEqual(int(ask("system.cpu.num[online]")), os.cpu_count())
        self.assertEqual(ask("system.cpu.num[max]"), UNSUPPORTED)

    def test_refused_counters_and_bad_requests(self):
        for key in ("perf_counter[\\System\\NoSuchCounter]", "perf_counter[\\System\\NoSuchCounter,10]",
                    "perf_counter[\\System\\Processes,901]", "perf_counter[\\System\\Processes,abc]",
                    "perf_counter[a,b,c]", "__UserPerfCounter[other]", "system.cpu.util[,user]"):
            with self.subTest(key=key):
                self.assertEqual(ask(key), UNSUPPORTED)

    def test_collector_keeps_running(self):
        # A few rounds with counters the system may refuse must leave the agent answering.
        time.sleep(3)
        self.assertEqual(ask("agent.ping"), "1")
        log = SERVER.log()
        self.assertIn("agent #0 started [collector]", log)
        self.assertNotIn("collector stopped", log)
        # Wine 8 refuses the processor counters the processor items need (see WineCounters).
        for key, refused in (("system.cpu.util", AGENT.is_windows), ("system.cpu.load[percpu,avg5]", AGENT.is_windows),
                             ("cpu_total", False)):
            reply = ask(key)
            if refused:
                self.assertEqual(reply, UNSUPPORTED, key)
            else:
                self.assertGreaterEqual(number(reply), 0.0, key)


class Counters(unittest.TestCase):
    """Counter figures: the Linux provider reads /proc; Wine's counters are fake or refused."""

    def setUp(self):
        if AGENT.is_windows:
            self.skipTest("Wine refuses or fakes these counters")

    def test_cpu_util_waits_for_the_second_sample(self):
        reply, elapsed = FIRST_CPU_UTIL
        if elapsed < 0.9:
            self.assertEqual(reply, UNSUPPORTED, "answered %.2f s after the start" % elapsed)
        value = number(wait_for("system.cpu.util", 10))
        self.assertTrue(0.0 <= value <= 100.0)
        # One value in the history: every window gives it, or a newer one meanwhile.
        for key in ("system.cpu.util[all,system,avg1]", "system.cpu.util[,,avg5]", "system.cpu.util[,,avg15]",
                    "system.cpu.util[0]", "system.cpu.util[ 0 ]"):
            self.assertTrue(0.0 <= number(ask(key)) <= 100.0, key)
        self.assertEqual(ask("system.cpu.util[%d]" % os.cpu_count()), UNSUPPORTED)
        self.assertEqual(ask("system.cpu.util[-1]"), UNSUPPORTED)

    def test_cpu_load_follows_runnable_threads(self):
        value = number(wait_for("system.cpu.load[all,avg1]", 10))
        self.assertGreaterEqual(value, 0.0)
        # With few samples in the window one collector round moves the average by a lot: the
        # per-processor figure counts only when read between two equal whole-system ones.
        for _ in range(50):
            before, percpu, after = (number(ask("system.cpu.load[%s,avg1]" % m)) for m in ("all", "percpu", "all"))
            if before == after:
                break
        self.assertEqual(before, after, "the load average moved during every reading")
        self.assertLess(abs(percpu * os.cpu_count() - after), 0.01, (percpu, after))

    def test_uptime(self):
        # The counter reads the boot-time clock that /proc/uptime shows to the hundredth; the
        # item keeps its whole seconds. Both lie between the readings taken around the request.
        before = proc_uptime()
        uptime = int(ask("system.uptime"))
        after = proc_uptime()
        self.assertTrue(int(before) <= uptime <= after + 0.01, (before, uptime, after))
        before = proc_uptime()
        counter = number(ask("perf_counter[\\2\\674]"))
        after = proc_uptime()
        self.assertTrue(before <= counter <= after + 0.01, (before, counter, after))

    def test_collected_counter_answers_from_the_ring(self):
        key = "perf_counter[\\System\\Processes,10]"
        added = 'PERF_COUNTER(): PerfCounter "\\System\\Processes" successfully added'
        first = number(ask(key))
        self.assertGreater(first, 0)
        log = SERVER.log()
        self.assertIn('In add_perf_counter() counter:"\\System\\Processes" interval:10', log)
        readings = log.count(added)
        # The value of a sample is logged just before it goes into the ring: the second line
        # shows the first sample stored.
        sampled = 'collect_perfstat() "\\System\\Processes" calculated value:'
        deadline = time.monotonic() + 15
        while SERVER.log().count(sampled) < 2:
            self.assertLess(time.monotonic(), deadline, "the collector took no two samples of the counter")
            time.sleep(0.2)
        second = number(ask(key))
        self.assertGreater(second, 0)
        # Answered by the collector's average: no further one-shot reading was made.
        self.assertEqual(SERVER.log().count(added), readings)

    def test_configured_counter_under_its_name(self):
        by_name = number(wait_for("cpu_total", 5))
        self.assertTrue(0.0 <= by_name <= 100.0)
        self.assertTrue(0.0 <= number(ask("__UserPerfCounter[cpu_total]")) <= 100.0)


class WineCounters(unittest.TestCase):
    """Under Wine most counters are refused: what depends on them is unsupported, the rest runs."""

    def setUp(self):
        if not AGENT.is_windows:
            self.skipTest("Wine only")

    def test_refused_counters_make_their_items_unsupported(self):
        # Wine 8 refuses the per-processor counters and those of the System object, and
        # accepts the processor total.
        time.sleep(2.5)
        self.assertEqual(ask("perf_counter[\\Processor(0)\\% Processor Time]"), UNSUPPORTED)
        # One refused processor counter ends the processor set-up: both items fail.
        self.assertIn("End of init_cpu_collector():FAIL", SERVER.log())
        for key in ("system.cpu.util", "system.cpu.util[all,system,avg5]", "system.cpu.load",
                    "perf_counter[\\System\\Processes]", "perf_counter[\\System\\Threads,10]"):
            self.assertEqual(ask(key), UNSUPPORTED, key)
        # The counter the configuration names is one Wine accepts; it answers under its name.
        self.assertTrue(0.0 <= number(wait_for("cpu_total", 5)) <= 100.0)
        self.assertEqual(ask("agent.ping"), "1")


class PinnedLoad(unittest.TestCase):
    """system.cpu.util[,,avg1] against /proc/stat while one CPU is kept busy."""

    LOAD_SECONDS = 70
    WINDOW = 60

    def setUp(self):
        if not SLOW:
            self.skipTest("only with --slow")
        if AGENT.is_windows:
            self.skipTest("needs /proc/stat")

    def test_one_busy_cpu(self):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        busy = subprocess.Popen([sys.executable, "-c",
                                 "import os,time\nos.sched_setaffinity(0,{%d})\nend=time.time()+%d\n"
                                 "while time.time()<end: pass\n" % (cpu, self.LOAD_SECONDS + 5)])
        try:
            time.sleep(self.LOAD_SECONDS - self.WINDOW)
            start = cpu_times("cpu ")
            time.sleep(self.WINDOW)
            end = cpu_times("cpu ")
            value = number(ask("system.cpu.util[,,avg1]"))
            one = number(ask("system.cpu.util[%d]" % cpu))
            load = number(ask("system.cpu.load[all,avg1]"))
        finally:
            busy.kill()
            busy.wait()
        reference = 100.0 * (end[0] - start[0]) / (end[1] - start[1])
        self.assertLess(abs(value - reference), 3.0, "agent %.2f, /proc/stat %.2f" % (value, reference))
        self.assertGreater(one, 90.0)
        # The busy process is runnable in every sample (the queue counts running threads too).
        self.assertGreaterEqual(load, 0.9)


def main():
    global AGENT, SLOW
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    if "--slow" in rest:
        rest.remove("--slow")
        SLOW = True
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    test_passive.AGENT = AGENT
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
