#!/usr/bin/env python3
"""Lines per second through the agent's log filter against grep -E -c, on the same files in
one run: the three typical patterns of bench_log_filter over generated service log lines, and
two patterns whose backtracking or start-by-start search is quadratic over 64 KiB lines. Each
row gives both counts of matching lines, which must be equal.

The filter figure is bench_log_filter --file (the file's lines read into memory first, then
regexp_filter_passes on every line, the filter held across them as a log check's pass holds
it; the best round over the file within --seconds); grep's is the best of --rounds runs of the whole process on the same file
(read from the page cache), so grep's figure carries its start and its reading.

usage: filter_vs_grep.py [--bench build/linux/bin/bench_log_filter] [--runner WINE_RUNNER]
                         [--lines 500000] [--seconds 2] [--rounds 5]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

TYPICAL = ["ERROR", r"^2024-03-[0-9]{2} .*\[(ERROR|WARN)\]", "user=[a-z]+ .*failed"]
QUADRATIC = ["(a|aa)*c", "(a+)+b"]
LONG = 65536  # bytes of a long line, line feed included


def service_lines(count):
    # The same shape as bench_log_filter's own lines: one in twenty an error.
    levels = ["INFO", "DEBUG", "INFO", "WARN", "INFO"]
    parts = ["http", "db", "auth", "cache", "queue"]
    rnd = random.Random(12345)
    out = []
    for i in range(count):
        seed = rnd.getrandbits(32)
        error = i % 20 == 7
        out.append("2024-03-%02u 12:%02u:%02u.%03u [%s] %s: request %u from 10.0.%u.%u user=%s took %u ms%s" % (
            1 + seed % 28, seed // 7 % 60, seed // 11 % 60, seed % 1000, "ERROR" if error else levels[seed % 5],
            parts[seed // 13 % 5], seed % 100000, seed // 17 % 256, seed // 19 % 256,
            "alice" if seed % 3 == 0 else "bob", seed % 900, " - connection failed: timeout" if error else ""))
    return "\n".join(out).encode() + b"\n"


def long_lines(count):
    # a...axc matches (a|aa)*c (the "c") but not (a+)+b; a...ab matches (a+)+b only; a...axb
    # matches neither.
    kinds = [b"a" * (LONG - 3) + b"xc", b"a" * (LONG - 2) + b"b", b"a" * (LONG - 3) + b"xb"]
    return b"\n".join(kinds[i % 3] for i in range(count)) + b"\n"


def grep_figure(pattern, path, lines, rounds):
    best = None
    count = None
    for _ in range(rounds):
        started = time.perf_counter()
        done = subprocess.run(["grep", "-E", "-c", "--", pattern, path], capture_output=True, text=True,
                              env=dict(os.environ, LC_ALL="C"))
        elapsed = time.perf_counter() - started
        count = int(done.stdout.strip() or "0")
        best = elapsed if best is None else min(best, elapsed)
    return lines / best, count, best


def filter_figures(args, path, patterns):
    cmd = ([args.runner] if args.runner else []) + [args.bench, "--file", os.path.basename(path),
                                                     str(args.seconds)] + patterns
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=os.path.dirname(path),
                          stdin=subprocess.DEVNULL, check=True)
    rows = {}
    for line in done.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 4:
            rows[fields[0]] = (float(fields[1]), int(fields[2]), float(fields[3]))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/linux/bin/bench_log_filter")
    parser.add_argument("--runner", default="")
    parser.add_argument("--lines", type=int, default=500000)
    parser.add_argument("--long-lines", type=int, default=96)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    args.bench = os.path.abspath(args.bench)
    if args.runner:
        args.runner = os.path.abspath(args.runner)

    with tempfile.TemporaryDirectory(prefix="filter_vs_grep_") as work:
        typical = os.path.join(work, "service.log")
        with open(typical, "wb") as f:
            f.write(service_lines(args.lines))
        longf = os.path.join(work, "long.log")
        with open(longf, "wb") as f:
            f.write(long_lines(args.long_lines))
        print("%s%s; %d service log lines (%.1f MB), %d lines of 64 KiB" % (
            os.path.basename(args.bench), " under " + os.path.basename(args.runner) if args.runner else "",
            args.lines, os.path.getsize(typical) / 1e6, args.long_lines))
        print("%-44s %14s %14s %7s %9s %9s %12s" % ("pattern", "filter lines/s", "grep lines/s", "ratio",
                                                  "filter n", "grep n", "best s/file"))
        failed = False
        for path, patterns, lines in ((typical, TYPICAL, args.lines), (longf, QUADRATIC, args.long_lines)):
            ours = filter_figures(args, path, patterns)
            for pattern in patterns:
                grep_rate, grep_count, _ = grep_figure(pattern, path, lines, args.rounds)
                rate, count, per_file = ours[pattern]
                failed |= count != grep_count
                print("%-44s %14.0f %14.0f %6.2fx %9d %9d %12.6f%s" % (
                    pattern, rate, grep_rate, rate / grep_rate, count, grep_count, per_file,
                    "" if count == grep_count else "  COUNTS DIFFER"))
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
