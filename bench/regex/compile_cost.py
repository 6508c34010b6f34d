#!/usr/bin/env python3
"""Compile time and peak memory of refused patterns and of the largest accepted ones, through
the agent (estimate, then compile unless refused, then search) and through the engine alone
(what the agent did before it estimated). Each figure is one process of bench_regex_compile.

usage: compile_cost.py --bench build/linux/bin/bench_regex_compile
       compile_cost.py --bench build/win64/bin/bench_regex_compile.exe --runner build/win64/wine/wine-run.sh
       [--skip-engine-above-mib 4096]   (the engine alone on ((a{255}){255}){255} takes 3.35 GiB)
"""

import argparse
import subprocess


def alternation():
    pattern, i = "w0", 1
    while len(pattern) + len("|w%d" % i) <= 2047:
        pattern += "|w%d" % i
        i += 1
    return pattern


def run(args, *argv):
    command = ([args.runner] if args.runner else []) + [args.bench] + list(argv)
    out = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=600, check=True).stdout.decode()
    return out.strip().splitlines()[-1]


def fields(line):
    return dict(part.split("=", 1) for part in line.split()[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--runner", default="")
    parser.add_argument("--skip-engine-above-mib", type=float, default=1e9)
    args = parser.parse_args()

    largest = {t: run(args, "largest", t) for t in ("a{%d}", "(a?){%d}", "(a*)*{%d}", "((a{%d}){%d}){%d}")}
    nested_count = int(largest["((a{%d}){%d}){%d}"].split("{")[1].split("}")[0])
    rows = [
        ("refused", "((a{255}){255}){255}", "b"),
        ("refused", "(a{1000}){1000}q1", "b"),
        ("refused", "(a?){1000}", "b"),
        ("refused", "a{10000}", "a*10000"),
        ("largest", largest["a{%d}"], "a*%s" % largest["a{%d}"][2:-1]),
        ("largest", largest["(a?){%d}"], "b"),
        ("largest", largest["(a*)*{%d}"], "b"),
        ("largest", largest["((a{%d}){%d}){%d}"], "a*%d" % nested_count ** 3),
        ("largest", alternation()[:40] + "...(2047 bytes)", "w400"),
        ("typical", "^[0-9]{4}-[0-9]{2}-[0-9]{2} .*(ERROR|FATAL)", "2024-03-01 12:00:00 [ERROR] disk"),
    ]
    print("%-8s %-44s %11s %5s | %10s %10s | %10s %10s" % (
        "", "pattern", "estimate", "taken", "agent ms", "agent MiB", "engine ms", "engine MiB"))
    for kind, shown, text in rows:
        pattern = alternation() if shown.endswith("(2047 bytes)") else shown
        agent = fields(run(args, "agent", pattern, text))
        estimate_mib = int(agent["estimate_kib"]) / 1024
        if estimate_mib > args.skip_engine_above_mib:
            engine = {"ms": "skipped", "added_kib": None}
        else:
            engine = fields(run(args, "engine", pattern, text))
        print("%-8s %-44s %7.1f MiB %5s | %10.3f %10.1f | %10s %10s" % (
            kind, shown, estimate_mib, "yes" if agent["accepted"] == "1" else "no", float(agent["ms"]),
            int(agent["added_kib"]) / 1024, engine["ms"],
            "-" if engine["added_kib"] is None else "%.1f" % (int(engine["added_kib"]) / 1024)))
    print("(MiB: peak memory the search added to the process: peak resident size on Linux, peak committed"
          " memory on Windows; one process per figure)")


if __name__ == "__main__":
    main()
