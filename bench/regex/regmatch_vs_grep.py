#!/usr/bin/env python3
"""vfs.file.regmatch against grep -E -q on a file of log lines whose only match is the last,
for the filter patterns of filter_vs_grep.py, in one run; with --before, the same item of a
second agent (an older build) on the same files too.

usage: regmatch_vs_grep.py [--agent build/linux/bin/velkor_agentd] [--before OTHER_AGENT]
                           [--runner build/win64/wine/wine-run.sh] [--lines 400000] [--rounds 3]

Each item is one `velkor_agentd -t` run with Timeout=30; the time of a `-t agent.ping` run is
taken off. grep runs in the C locale. The best of --rounds runs of each counts. The files are
made in a temporary folder that is deleted afterwards.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

# Pattern, and a last line that matches it. None of the lines before it matches any pattern:
# no error, warning or failure, no "c" and no "ab".
PATTERNS = [
    ("ERROR", "2024-03-09 23:59:59.999 [ERROR] http: request 1 from 10.0.0.1 user=bob took 1 ms"),
    (r"^2024-03-[0-9]{2} .*\[(ERROR|WARN)\]", "2024-03-09 23:59:59.999 [WARN] db: request 2 took 1 ms"),
    ("user=[a-z]+ .*failed", "2024-03-09 23:59:59.999 [INFO] auth: user=eve login failed"),
    ("(a|aa)*c", "2024-03-09 23:59:59.999 [INFO] http: aac"),
    ("(a+)+b", "2024-03-09 23:59:59.999 [INFO] http: aab"),
]


def quiet_lines(count):
    rnd = random.Random(400)
    parts = ["http", "db", "auth", "queue"]
    users = ["bob", "eve", "dave"]
    out = []
    for _ in range(count):
        seed = rnd.getrandbits(32)
        out.append("2024-03-%02u 12:%02u:%02u.%03u [%s] %s: request %u from 10.0.%u.%u user=%s took %u ms" % (
            1 + seed % 28, seed // 7 % 60, seed // 11 % 60, seed % 1000, "INFO" if seed % 3 else "DEBUG",
            parts[seed // 13 % 4], seed % 100000, seed // 17 % 256, seed // 19 % 256, users[seed % 3], seed % 900))
    return "\n".join(out) + "\n"


def timed(command, cwd):
    started = time.perf_counter()
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"))
    return time.perf_counter() - started, proc


def item_value(output):
    line = output.replace("\r\n", "\n").split("\n")[0]
    start = line.index(" [") + 4
    return line[start:line.rindex("]")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default="build/linux/bin/velkor_agentd")
    parser.add_argument("--before", default="")
    parser.add_argument("--runner", default="")
    parser.add_argument("--lines", type=int, default=400000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    agents = [("agent", os.path.abspath(args.agent))]
    if args.before:
        agents.append(("before", os.path.abspath(args.before)))
    prefix = [os.path.abspath(args.runner)] if args.runner else []
    windows = bool(args.runner)
    work = tempfile.mkdtemp(prefix="bench_regmatch_")
    try:
        with open(os.path.join(work, "agent.conf"), "w") as conf:
            conf.write("Timeout=30\nLogFile=agent.log\nDebugLevel=3\n")
        body = quiet_lines(args.lines - 1)
        files = []
        for i, (pattern, last) in enumerate(PATTERNS):
            path = os.path.join(work, "log%d.txt" % i)
            with open(path, "w") as out:
                out.write(body + last + "\n")
            files.append(path)
        size_mb = os.path.getsize(files[0]) / 1e6

        def best_of(command, check):
            best = None
            for _ in range(args.rounds):
                took, proc = timed(command, work)
                check(proc)
                best = took if best is None else min(best, took)
            return best

        starts = {}
        for name, agent in agents:
            starts[name] = best_of(prefix + [agent, "-c", "agent.conf", "-t", "agent.ping"], lambda p: None)
        print("%d lines (%.1f MB) a file, the only match on the last; best of %d; -t agent.ping taken off (%s)"
              % (args.lines, size_mb, args.rounds, ", ".join("%s %.3f s" % kv for kv in starts.items())))
        print("%-40s %10s %10s %8s%s" % ("pattern", "agent s", "grep -q s", "ratio",
                                         "   before s   before/grep" if args.before else ""))
        failed = False
        for (pattern, last), path in zip(PATTERNS, files):
            name = "Z:" + path.replace("/", "\\") if windows else path
            key = 'vfs.file.regmatch[%s,"%s"]' % (name, pattern.replace('"', '\\"'))
            times = {}
            for label, agent in agents:
                def check(proc):
                    nonlocal failed
                    value = item_value(proc.stdout.decode(errors="replace"))
                    if value != "1":
                        failed = True
                        print("%s %s gave %r" % (label, key, value), file=sys.stderr)
                times[label] = best_of(prefix + [agent, "-c", "agent.conf", "-t", key], check) - starts[label]

            def grep_check(proc):
                nonlocal failed
                if proc.returncode != 0:
                    failed = True
                    print("grep found no %r" % pattern, file=sys.stderr)
            grep_time = best_of(["grep", "-E", "-q", "--", pattern, path], grep_check)
            line = "%-40s %10.3f %10.3f %7.2fx" % (pattern, times["agent"], grep_time, times["agent"] / grep_time)
            if args.before:
                line += "   %8.3f   %9.1fx" % (times["before"], times["before"] / grep_time)
            print(line)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
