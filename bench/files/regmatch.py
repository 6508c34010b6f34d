#!/usr/bin/env python3
"""vfs.file.regmatch over a large log whose only matching line is the last, beside
`grep -E -q` on the same file, in one run.

    bench/files/regmatch.py [--build-dir build/linux] [--lines 400000] [--rounds 5] [--long-lines 16]
                            [--runner build/win64/wine/wine-run.sh --agent build/win64/bin/velkor_agentd.exe]

For each pattern (the three log filters of bench/regex, then (a|aa)*c and (a+)+b) the script
writes a file of --lines service log lines that the pattern does not match and a last line that
it does (grep -E -c must count exactly 1, or the run stops), and asks one running agent for
vfs.file.regmatch[file,pattern] over loopback, taking turns with grep -E -q on the same file
in the page cache. It prints the median of --rounds of each, their ratio (agent / grep; grep's
time is that of the whole process) and the agent's answer, which must be 1. A second table does
the same for the two quadratic patterns over --long-lines lines of 64 KiB less one byte of "a"
and a last line of "a...axc" or "a...axb": the agent's answer shows whether the long match was
found. The agent runs with StartAgents=1, Timeout=30 and DebugLevel=3 from a temporary folder;
under Wine (--runner) it reads the files through drive Z:. The script ends only the agent it
started, by its PID, and deletes the folder unless something failed.
"""

import argparse
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PATTERNS = [
    "ERROR",
    r"^2024-03-[0-9]{2} .*\[(ERROR|WARN)\]",
    "user=[a-z]+ .*failed",
    "(a|aa)*c",
    "(a+)+b",
]
# What the filler lines must not hold for each pattern, and the letter put in its place.
AVOID = {"(a|aa)*c": ("c", "k"), "(a+)+b": ("b", "p")}
# Matched by every pattern: (a+)+b needs an a before a b.
LAST_LINE = ("2024-03-05 12:00:00.000 [ERROR] db: request 1 from 10.0.1.2 user=abby took 5 ms"
             " - connection failed: timeout\n")


def ask(port, key, timeout=120):
    payload = key.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"VLKD\x01" + struct.pack("<Q", len(payload)) + payload)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data[13:].decode(errors="replace")


def free_port():
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def filler_lines(count):
    """Service log lines as bench/regex makes them, none an error or a warning."""
    levels = ["INFO", "DEBUG", "INFO", "INFO", "DEBUG"]
    parts = ["http", "db", "auth", "cache", "queue"]
    seed = 12345
    out = []
    for _ in range(count):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out.append("2024-03-%02d 12:%02d:%02d.%03d [%s] %s: request %d from 10.0.%d.%d user=%s took %d ms\n" % (
            1 + seed % 28, seed // 7 % 60, seed // 11 % 60, seed % 1000, levels[seed % 5], parts[seed // 13 % 5],
            seed % 100000, seed // 17 % 256, seed // 19 % 256, "alice" if seed % 3 == 0 else "bob", seed % 900))
    return "".join(out)


def write_file(path, body, last):
    with open(path, "w", newline="\n") as out:
        out.write(body)
        out.write(last)


def grep_count(pattern, path):
    proc = subprocess.run(["grep", "-E", "-c", "--", pattern, path], stdout=subprocess.PIPE, check=False)
    return int(proc.stdout.decode().strip() or "0")


def timed(fn):
    started = time.perf_counter()
    value = fn()
    return time.perf_counter() - started, value


def measure(port, pattern, host_path, agent_path, rounds):
    key = "vfs.file.regmatch[%s,%s]" % (agent_path, pattern)
    ask(port, key)  # the file into the page cache, the pattern compiled once
    agent_times, grep_times, answers = [], [], set()
    for _ in range(rounds):
        took, answer = timed(lambda: ask(port, key))
        agent_times.append(took)
        answers.add(answer)
        took, _ = timed(lambda: subprocess.run(["grep", "-E", "-q", "--", pattern, host_path], check=False))
        grep_times.append(took)
    return statistics.median(agent_times), statistics.median(grep_times), ",".join(sorted(answers))


def print_row(label, agent, grep, answers):
    print("  %-42s %10.1f ms %10.1f ms %9.2fx   %s" % (label, agent * 1e3, grep * 1e3, agent / grep, answers))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--agent", default="")
    parser.add_argument("--runner", default="")
    parser.add_argument("--lines", type=int, default=400000)
    parser.add_argument("--long-lines", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    windows = bool(args.runner)
    name = "velkor_agentd.exe" if windows else "velkor_agentd"
    agent = os.path.abspath(args.agent or os.path.join(args.build_dir, "bin", name))
    work = tempfile.mkdtemp(prefix="bench_regmatch_")
    port = free_port()
    with open(os.path.join(work, "agent.conf"), "w") as conf:
        conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=1\nLogFile=agent.log\n"
                   "DebugLevel=3\nTimeout=30\n" % port)
    command = ([os.path.abspath(args.runner)] if windows else []) + [agent, "-c", "agent.conf"]
    proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ok = False
    try:
        def agent_path(path):
            return "Z:" + path.replace("/", "\\") if windows else path

        body = filler_lines(args.lines)
        deadline = time.monotonic() + 90
        while True:
            try:
                if ask(port, "agent.ping", timeout=2) == "1":
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the agent did not answer")
            time.sleep(0.2)

        print("vfs.file.regmatch and grep -E -q, %d lines of about %d bytes whose only match is the last; "
              "median of %d rounds" % (args.lines + 1, len(body) // max(args.lines, 1), args.rounds))
        print("  %-42s %13s %13s %10s   %s" % ("pattern", "agent", "grep", "ratio", "answer"))
        for n, pattern in enumerate(PATTERNS):
            avoid, instead = AVOID.get(pattern, ("", ""))
            path = os.path.join(work, "log%d.txt" % n)
            write_file(path, body.replace(avoid, instead) if avoid else body, LAST_LINE)
            matches = grep_count(pattern, path)
            if matches != 1:
                raise SystemExit("grep -E -c counts %d lines of %s for %s, not 1" % (matches, path, pattern))
            print_row(pattern, *measure(port, pattern, path, agent_path(path), args.rounds))
            os.unlink(path)

        if args.long_lines > 0:
            print("the same over %d lines of 65535 bytes of a, then a last line a...axc or a...axb" % args.long_lines)
            for pattern, last in (("(a|aa)*c", "a" * 65533 + "xc\n"), ("(a+)+b", "a" * 65533 + "xb\n")):
                path = os.path.join(work, "long.txt")
                write_file(path, ("a" * 65535 + "\n") * args.long_lines, last)
                print_row(pattern, *measure(port, pattern, path, agent_path(path), args.rounds))
                os.unlink(path)
        ok = True
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    main()
