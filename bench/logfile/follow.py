#!/usr/bin/env python3
"""A busy log followed by a logrt check: a writer appends numbered lines at a fixed rate (20,000
a second by default) for a minute while renaming the log away every 2 seconds, and the agent,
with MaxLinesPerSecondLimit raised to the check's maxlines, must bring every line to the server
once. Prints the lines written, lost and repeated, how far apart the check's readings came, and
the agent's CPU time per line (its process tree, from /proc; under Wine the process that runs
the .exe, not the wine server's work for it). Ends with status 1 when a line is lost or repeated.

It is the rotation soak of tests/e2e/test_logfile.py at that rate:

    bench/logfile/follow.py --agent build/linux/bin/velkor_agentd
    bench/logfile/follow.py --agent build/win64/bin/velkor_agentd.exe --runner build/win64/wine/wine-run.sh
    bench/logfile/follow.py --agent ... --rate 20000 --seconds 60 --pace 2 --maxlines 100000
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOAK = os.path.join(HERE, "..", "..", "tests", "e2e", "test_logfile.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--rate", type=float, default=20000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--pace", type=float, default=2, help="seconds between renames")
    parser.add_argument("--maxlines", type=int, default=100000)
    args = parser.parse_args()
    command = [sys.executable, SOAK, "--agent", os.path.abspath(args.agent)]
    if args.runner:
        command += ["--runner", os.path.abspath(args.runner)]
    command += ["--soak", "--seconds", str(args.seconds), "--schemes", "numbered", "--paces", str(args.pace),
                "--rate", str(args.rate), "--maxlines", str(args.maxlines), "Soak"]
    # The soak works in the current folder; it is bounded by its writer's time and a wait of at
    # most 30 s for the agent to catch up.
    return subprocess.call(command, timeout=args.seconds + 300)


if __name__ == "__main__":
    sys.exit(main())
