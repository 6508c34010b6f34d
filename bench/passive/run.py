#!/usr/bin/env python3
"""Passive-check benchmark: agent.ping, one connection per request.

Starts, in one run and on loopback only:
  - the built agent with a temporary configuration (StartAgents listener threads),
  - the reference server of bench/passive with as many threads,
  - Debian's NRPE daemon (/usr/sbin/nrpe, without TLS, command "ping" = /bin/echo 1) when it is
    installed,
then drives each of them with load_client at 1, 8 and 64 concurrent clients (interleaved, so
that a busy machine hurts all of them alike), and finally samples CPU time and resident memory
of the idle processes over --idle-seconds. Prints the figures and the agent/reference ratios.
Benchmarks report; nothing here passes or fails on speed.

    bench/passive/run.py [--build-dir build/linux] [--seconds 5] [--idle-seconds 60]
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NRPE_DAEMON = "/usr/sbin/nrpe"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    """A free loopback port below the ephemeral range (the agent's ListenPort allows 1024-32767)."""
    for _ in range(200):
        port = random.randint(20000, 32767)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port found in 20000-32767")


def wait_for_port(port, proc, what, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %d before listening" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not listen on port %d after %.0f s" % (what, port, seconds))


def stop(proc):
    """Ends one process we started, by its own PID: SIGTERM, then SIGKILL after 10 s."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def proc_cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces; the fields after it start at its closing parenthesis.
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)


def proc_status(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def parse_client_line(line):
    figures = {}
    for item in line.split():
        key, _, value = item.partition("=")
        figures[key] = float(value)
    return figures


class Target:
    def __init__(self, name, proc, port, mode, key, expected):
        self.name, self.proc, self.port = name, proc, port
        self.mode, self.key, self.expected = mode, key, expected
        self.results = {}
        self.rss_start_kb = proc_status(proc.pid, "VmRSS")
        self.threads_start = proc_status(proc.pid, "Threads")


def start_agent(agent, workdir, start_agents):
    port = free_port()
    conf = os.path.join(workdir, "velkor_agentd.conf")
    with open(conf, "w") as f:
        f.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=%d\n"
                "LogFile=%s\nDebugLevel=3\nHostname=bench-passive\n"
                % (port, start_agents, os.path.join(workdir, "velkor_agentd.log")))
    proc = subprocess.Popen([agent, "-c", conf], cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(workdir, "agent.out"), "w"), stderr=subprocess.STDOUT)
    wait_for_port(port, proc, "agent")
    return Target("agent", proc, port, "framed", "agent.ping", "1")


def start_reference(server, threads):
    proc = subprocess.Popen([server, "-a", "127.0.0.1", "-p", "0", "-t", str(threads)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        stop(proc)
        raise RuntimeError("reference server did not start: %r" % line)
    port = int(line.rsplit(":", 1)[1])
    return Target("reference", proc, port, "framed", "agent.ping", "1")


def start_nrpe(workdir):
    port = free_port()
    conf = os.path.join(workdir, "nrpe.cfg")
    with open(conf, "w") as f:
        f.write("server_address=127.0.0.1\nserver_port=%d\nallowed_hosts=127.0.0.1\n"
                "pid_file=%s\nlog_file=%s\ndisable_syslog=1\ndebug=0\n"
                "dont_blame_nrpe=0\ncommand_timeout=10\nconnection_timeout=30\n"
                "command[ping]=/bin/echo 1\n"
                % (port, os.path.join(workdir, "nrpe.pid"), os.path.join(workdir, "nrpe.log")))
        if os.geteuid() == 0:
            f.write("nrpe_user=nobody\nnrpe_group=nogroup\n")
    os.chmod(workdir, 0o755)
    # -f: stay in the foreground, so that the PID we hold is the daemon's; -n: no TLS.
    proc = subprocess.Popen([NRPE_DAEMON, "-n", "-c", conf, "-f"], cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(workdir, "nrpe.out"), "w"), stderr=subprocess.STDOUT)
    wait_for_port(port, proc, "nrpe")
    return Target("nrpe", proc, port, "nrpe", "ping", "1")


def run_load(client, target, clients, seconds):
    command = [client, "-a", "127.0.0.1", "-p", str(target.port), "-c", str(clients), "-d", str(seconds),
               "-m", target.mode, "-k", target.key, "-e", target.expected]
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("load_client failed: %s" % proc.stderr.strip())
    if proc.stderr.strip():
        print("  %s, %d clients: %s" % (target.name, clients, proc.stderr.strip()), file=sys.stderr)
    return parse_client_line(proc.stdout.strip())


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each load run")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--clients", default="1,8,64")
    parser.add_argument("--start-agents", type=int, default=8)
    parser.add_argument("--no-nrpe", action="store_true", help="leave NRPE out even when it is installed")
    args = parser.parse_args()

    bindir = os.path.join(os.path.abspath(args.build_dir), "bin")
    agent = os.path.join(bindir, "velkor_agentd")
    client = os.path.join(bindir, "load_client")
    reference = os.path.join(bindir, "reference_server")
    for path in (agent, client, reference):
        if not os.access(path, os.X_OK):
            sys.exit("run.py: %s is missing; build the agent and the bench programs first" % path)
    client_counts = [int(c) for c in args.clients.split(",")]

    workdir = tempfile.mkdtemp(prefix="vlk-bench-passive-")
    targets = []
    keep_workdir = True
    try:
        targets.append(start_agent(agent, workdir, args.start_agents))
        targets.append(start_reference(reference, args.start_agents))
        if not args.no_nrpe and os.access(NRPE_DAEMON, os.X_OK):
            targets.append(start_nrpe(workdir))
        elif not args.no_nrpe:
            print("NRPE daemon not installed (%s): left out" % NRPE_DAEMON)

        print("agent.ping, one connection per request, %.0f s per run, StartAgents=%d "
              "(reference server: %d threads)" % (args.seconds, args.start_agents, args.start_agents))
        print("%-10s %7s %9s %7s %10s %8s %8s %8s" % ("target", "clients", "requests", "errors", "req/s",
                                                     "p50 ms", "p99 ms", "max ms"))
        for clients in client_counts:
            for target in targets:
                r = run_load(client, target, clients, args.seconds)
                target.results[clients] = r
                print("%-10s %7d %9d %7d %10.1f %8.3f %8.3f %8.3f" % (
                    target.name, clients, r["requests"], r["errors"], r["rate"], r["p50_ms"], r["p99_ms"],
                    r["max_ms"]), flush=True)

        agent_t, reference_t = targets[0], targets[1]
        print("\nratio agent/reference")
        print("%7s %8s %8s %8s %8s" % ("clients", "req/s", "p50", "p99", "max"))
        for clients in client_counts:
            a, r = agent_t.results[clients], reference_t.results[clients]
            print("%7d %8.2f %8.2f %8.2f %8.2f" % (clients, ratio(a["rate"], r["rate"]),
                                                  ratio(a["p50_ms"], r["p50_ms"]),
                                                  ratio(a["p99_ms"], r["p99_ms"]),
                                                  ratio(a["max_ms"], r["max_ms"])))
        if 8 in agent_t.results:
            a, r = agent_t.results[8], reference_t.results[8]
            print("\ntarget at 8 clients: rate >= half the reference: %s (%.2f); worst case < 50 ms: %s (%.3f ms)"
                  % ("met" if a["rate"] >= 0.5 * r["rate"] else "NOT met", ratio(a["rate"], r["rate"]),
                     "met" if a["max_ms"] < 50.0 else "NOT met", a["max_ms"]))

        # All targets idle side by side over the same window.
        print("\nidle for %.0f s ..." % args.idle_seconds, flush=True)
        start_ticks = {t.name: proc_cpu_ticks(t.proc.pid) for t in targets}
        start_time = time.monotonic()
        time.sleep(args.idle_seconds)
        elapsed = time.monotonic() - start_time
        print("%-10s %8s %9s %14s %13s %8s" % ("target", "cpu %", "cpu ms", "RSS start kB", "RSS end kB",
                                               "threads"))
        for t in targets:
            ticks = proc_cpu_ticks(t.proc.pid) - start_ticks[t.name]
            cpu_seconds = ticks / CLOCK_TICKS
            print("%-10s %8.3f %9.0f %14d %13d %8d" % (t.name, 100.0 * cpu_seconds / elapsed, 1000 * cpu_seconds,
                                                    t.rss_start_kb, proc_status(t.proc.pid, "VmRSS"),
                                                    proc_status(t.proc.pid, "Threads")))
        print("(CPU from /proc/<pid>/stat utime+stime at %d ticks/s; RSS from /proc/<pid>/status VmRSS; "
              "RSS start is right after start-up, RSS end after the load runs and the idle window)" % CLOCK_TICKS)
        keep_workdir = False
    finally:
        for t in reversed(targets):
            stop(t.proc)
        if targets and targets[0].name == "agent" and targets[0].proc.returncode != 0:
            print("agent exited with status %d" % targets[0].proc.returncode, file=sys.stderr)
            keep_workdir = True
        if keep_workdir:
            print("configurations, outputs and logs are kept in %s" % workdir, file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
