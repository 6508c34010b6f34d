"""The memory items and the memory counter read /proc/meminfo the same way.

Usage: test_memory_figures.py --agent <binary> [--runner <wine-run.sh>]

Each case puts a meminfo text of its own over /proc/meminfo (a bind mount in a private mount
namespace, so nothing else on the machine sees it) and asks the agent with -t for
vm.memory.size[available], the counter \\Memory\\Available Bytes, and the figures beside them.
Native builds only, as root; skipped otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402

AGENT = None
KIB = 1024
UNSUPPORTED = None

ITEM_AVAILABLE = "vm.memory.size[available]"
COUNTER_AVAILABLE = "perf_counter[\\Memory\\Available Bytes]"


def value(line):
    """The number of a -t line, or None when the item is not supported."""
    match = re.search(r"\[(u|d)\|([0-9.]+)\]", line)
    return None if match is None else float(match.group(2))


class MemoryFigures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vlk_meminfo_")
        cls.config = os.path.join(cls.work, "agent.conf")
        with open(cls.config, "w") as f:
            f.write("")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def ask(self, text, keys):
        """Each key's value with text in place of /proc/meminfo."""
        fake = os.path.join(self.work, "meminfo")
        with open(fake, "w") as f:
            f.write(text)
        script = 'mount --bind "$1" /proc/meminfo || exit 99; shift; config="$1"; shift; agent="$1"; shift\n' \
                 'for key in "$@"; do "$agent" -c "$config" -t "$key" || exit 98; done'
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                               fake, self.config, AGENT.path] + list(keys),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        lines = proc.stdout.decode().splitlines()
        self.assertEqual(len(lines), len(keys), lines)
        for line, key in zip(lines, keys):
            self.assertTrue(line.startswith(key + " "), (line, key))
        return [value(line) for line in lines]

    def test_item_and_counter_agree(self):
        cases = [
            # name, meminfo text, available bytes (None: not supported by either)
            ("kernel estimate",
             "MemTotal: 8000 kB\nMemFree: 100 kB\nMemAvailable: 5000 kB\nBuffers: 10 kB\nCached: 20 kB\n",
             5000 * KIB),
            ("kernel before 3.14", "MemTotal: 8000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n",
             130 * KIB),
            ("estimate above the total", "MemTotal: 1000 kB\nMemFree: 800 kB\nBuffers: 100 kB\nCached: 300 kB\n",
             1000 * KIB),
            ("no free memory figure", "MemTotal: 1000 kB\nBuffers: 300 kB\nCached: 900 kB\n", UNSUPPORTED),
        ]
        for name, text, available in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(text, [ITEM_AVAILABLE, COUNTER_AVAILABLE]), [available, available])

    def test_figures_beside_available(self):
        text = ("MemTotal: 8000 kB\nMemFree: 100 kB\nMemAvailable: 6000 kB\nBuffers: 10 kB\nCached: 20 kB\n"
                "SwapTotal: 4000 kB\nSwapFree: 3000 kB\n")
        keys = ["vm.memory.size", "vm.memory.size[used]", "vm.memory.size[pavailable]", "vm.memory.size[cached]",
                "system.swap.size[,total]", "system.swap.size[all,free]"]
        self.assertEqual(self.ask(text, keys), [8000 * KIB, 2000 * KIB, 75.0, 20 * KIB, 4000 * KIB, 3000 * KIB])
        # A figure missing from the text fails its own item only.
        self.assertEqual(self.ask("MemTotal: 8000 kB\nMemAvailable: 6000 kB\n", keys),
                         [8000 * KIB, 2000 * KIB, 75.0, None, None, None])


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner)
    if AGENT.is_windows:
        print("the Windows build asks the system for its memory, not /proc/meminfo", file=sys.stderr)
        sys.exit(77)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("needs root and unshare for a private mount over /proc/meminfo", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
