#!/usr/bin/env python3
"""File item benchmark: vfs.file.md5sum and vfs.file.cksum against the system's md5sum and
cksum on one 512 MiB file, and lines per second of vfs.file.regexp on a large text file.

    bench/files/run.py [--build-dir build/linux] [--size-mib 512] [--lines 400000] [--rounds 3]
                       [--runner build/win64/wine/wine-run.sh --agent build/win64/bin/velkor_agentd.exe]

Each item is one `velkor_agentd -t` run with Timeout=30; the time of a `-t agent.ping` run (a
few milliseconds natively, seconds under Wine) is taken off. The agent and the tool take turns
on the same file, already in the page cache, and the best of --rounds runs of each counts. The
files live in a temporary folder that is deleted afterwards.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHUNK = 1 << 20


def agent_path(path, windows):
    return "Z:" + path.replace("/", "\\") if windows else path


def timed(command, cwd):
    started = time.perf_counter()
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - started, proc.stdout.decode(errors="replace")


def item_value(output):
    """The value of a `-t` line: "key<padding> [u|123]"."""
    line = output.replace("\r\n", "\n").split("\n")[0]
    start = line.index(" [") + 4
    return line[start:line.rindex("]")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--agent", default="")
    parser.add_argument("--runner", default="")
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--lines", type=int, default=400000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    agent = os.path.abspath(args.agent or os.path.join(args.build_dir, "bin", "velkor_agentd"))
    prefix = [os.path.abspath(args.runner)] if args.runner else []
    windows = bool(args.runner)
    work = tempfile.mkdtemp(prefix="bench_files_")
    try:
        with open(os.path.join(work, "agent.conf"), "w") as conf:
            conf.write("Timeout=30\nLogFile=agent.log\nDebugLevel=3\n")

        data = os.path.join(work, "data.bin")
        with open(data, "wb") as out:
            for _ in range(args.size_mib):
                out.write(os.urandom(CHUNK))
        text = os.path.join(work, "lines.txt")
        with open(text, "w") as out:
            for n in range(args.lines):
                out.write("%08d the quick brown fox jumps over the lazy dog, line of the log\n" % n)
            out.write("the end marker\n")
        subprocess.run(["cat", data, text], stdout=subprocess.DEVNULL, check=True)

        def agent_item(key):
            return prefix + [agent, "-c", "agent.conf", "-t", key]

        # What a -t run costs by itself (under Wine: seconds), taken off the agent's times.
        start = min(timed(agent_item("agent.ping"), work)[0] for _ in range(args.rounds))
        size_mb = args.size_mib * CHUNK / 1e6
        print("file of %d MiB (%.0f MB), best of %d rounds; a -t run of agent.ping takes %.3f s, "
              "taken off the agent's times" % (args.size_mib, size_mb, args.rounds, start))
        for item, tool in (("vfs.file.md5sum", "md5sum"), ("vfs.file.cksum", "cksum")):
            best_agent = best_tool = None
            for _ in range(args.rounds):
                took, out = timed(agent_item("%s[%s]" % (item, agent_path(data, windows))), work)
                best_agent = took if best_agent is None else min(best_agent, took)
                got = item_value(out)
                took, out = timed([tool, data], work)
                best_tool = took if best_tool is None else min(best_tool, took)
                expected = out.split()[0]
                if got != expected:
                    print("%s gave %s, %s %s" % (item, got, tool, expected), file=sys.stderr)
                    return 1
            print("%-16s %8.0f MB/s   %-7s %8.0f MB/s   ratio %.2f" % (
                item, size_mb / (best_agent - start), tool, size_mb / best_tool, best_tool / (best_agent - start)))

        key = "vfs.file.regexp[%s,end marker$]" % agent_path(text, windows)
        best = None
        for _ in range(args.rounds):
            took, out = timed(agent_item(key), work)
            best = took if best is None else min(best, took)
            if item_value(out) != "the end marker":
                print("vfs.file.regexp gave %r" % out, file=sys.stderr)
                return 1
        print("%-16s %8.0f lines/s (%d lines, the match on the last)" % (
            "vfs.file.regexp", (args.lines + 1) / (best - start), args.lines + 1))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
