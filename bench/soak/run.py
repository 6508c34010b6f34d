#!/usr/bin/env python3
"""Soak: one agent under steady passive and active load for a long time; does anything grow?

    bench/soak/run.py [--build-dir build/linux | build/win64] [--minutes 30] [--warmup M]
                      [--requests-per-second 5]

The agent (StartAgents=3, one ServerActive entry) runs against peers the script starts on
loopback:
- passive load: a client thread asks a mix of keys (files, network, counters, processes, user
  parameters, system.run, an unknown key) several times a second, one connection per request,
  and checks each reply against what the key must give;
- an active server of ours hands out twenty checks (two log and two logrt checks on files that
  writer threads fill and rotate, performance counters, user parameters, system.run, file items,
  TCP and HTTP items against an HTTP listener of ours), takes every "agent data" document and
  keeps the log positions it is sent, as a monitoring server does;
- every minute the agent's resident memory, open descriptors, threads, child processes and the
  CPU time of that minute are sampled.

For build/win64 the .exe runs under Wine through the build's wine/wine-run.sh (the build's wine
prefix and server; do not run the win64 tests at the same time). There the resident memory,
threads and CPU time are those of the Wine process that runs the agent (the Windows program
and the Wine code in it), and the handles are the entries of the system handle table that the
wine server keeps for the agent's process (bench/soak/win32/handle_count.exe, run each minute);
the Unix descriptors of that process are printed beside them but not judged (Wine opens and
caches them on its own account). Natively the agent's child processes are counted (live and
defunct); under Wine all processes of the prefix, where a command left behind would show.

Verdict (exit status 1 when any of these holds, 0 otherwise):
- growth: after the warm-up (default: the first fifth of the run), the samples are split in
  thirds; a figure grows when the median of the last third exceeds the maximum of the first
  third by more than its margin: resident memory 1 MiB + 2 %, CPU 0.5 points + 25 %, descriptors,
  handles, threads, children and processes 0;
- a check that gave no value in some minute from the second one on (a check that stops), or
  that answered "VLK_NOTSUPPORTED" (it was disabled);
- a passive reply that is not what its key gives, or a request without a reply;
- a log line lost or sent twice (every numbered line the writers wrote must arrive exactly once;
  for the filtered log, exactly the lines that match);
- the agent ending before the end of the run.

Loopback only; every loop is bounded by the run's length. The script ends only the processes
it started, by PID, and keeps the temporary folder (configuration, agent log) when the verdict
is not a pass.
"""

import argparse
import collections
import http.server
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import agentproc  # noqa: E402
from server_double import frame, read_message  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1024 * 1024
NOT_SUPPORTED = "VLK_NOTSUPPORTED"
# A console run under Wine starts about 10 seconds late.
START_TIMEOUT = 90


# -- peers -----------------------------------------------------------------------------------

class PageHandler(http.server.BaseHTTPRequestHandler):
    BODY = b"<html><body>soak page</body></html>\n"

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


class HttpPeer:
    """A small HTTP server on loopback for web.page.*, net.tcp.port and net.tcp.service."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ActiveServer:
    """Hands out the check list (with the positions the agent last sent, as a monitoring
    server does), takes every "agent data" document and counts its values by key and minute."""

    def __init__(self, checks, log_keys):
        self.checks = checks            # [(key, delay)]
        self.log_keys = set(log_keys)
        self.lock = threading.Lock()
        self.positions = {}             # key -> (lastlogsize, mtime)
        self.start = time.monotonic()
        self.per_minute = collections.defaultdict(collections.Counter)   # minute -> key -> values
        self.totals = collections.Counter()
        self.last_value = {}            # key -> the last value text
        self.numbers = {k: collections.Counter() for k in log_keys}
        self.garbled = collections.Counter()
        self.unsupported = collections.Counter()
        self.documents = 0
        self.list_requests = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def list_reply(self):
        items = []
        with self.lock:
            for key, delay in self.checks:
                size, mtime = self.positions.get(key, (0, 0))
                items.append({"key": key, "delay": str(delay), "lastlogsize": str(size), "mtime": str(mtime)})
        return json.dumps({"response": "success", "data": items}).encode()

    def take(self, doc):
        minute = int((time.monotonic() - self.start) // 60)
        with self.lock:
            self.documents += 1
            for v in doc.get("data", []):
                key, text = v.get("key"), v.get("value", "")
                self.per_minute[minute][key] += 1
                self.totals[key] += 1
                self.last_value[key] = text
                if text == NOT_SUPPORTED:
                    self.unsupported[key] += 1
                if key in self.log_keys:
                    if "lastlogsize" in v:
                        self.positions[key] = (int(v["lastlogsize"]), int(v.get("mtime", 0)))
                    parts = text.split()
                    if len(parts) >= 2 and parts[0] == "n" and parts[1].isdigit():
                        self.numbers[key][int(parts[1])] += 1
                    else:
                        self.garbled[key] += 1

    def serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                raw = read_message(conn)
                if raw is None:
                    return
                doc = json.loads(raw.decode("utf-8"))
                if doc.get("request") == "active checks":
                    with self.lock:
                        self.list_requests += 1
                    conn.sendall(frame(self.list_reply()))
                elif doc.get("request") == "agent data":
                    self.take(doc)
                    n = len(doc.get("data", []))
                    conn.sendall(frame(('{"response":"success","info":"processed: %d; failed: 0; total: %d"}'
                                        % (n, n)).encode()))
            except (OSError, ValueError, UnicodeDecodeError):
                return

    def stop(self):
        self.running = False
        self.thread.join()
        self.listener.close()


class LogWriter(threading.Thread):
    """Appends numbered lines "n N <level>" to app.log in its own folder at a steady pace; with a
    scheme, rotates it every `rotate` seconds: "numbered" renames app.log to app.log.1 (older ones
    move up, five kept), "dated" renames it to a date-stamped name (five kept)."""

    KEEP = 5

    def __init__(self, directory, lines_per_second, scheme=None, rotate=60.0):
        super().__init__(daemon=True)
        self.directory = directory
        self.pause = 1.0 / lines_per_second
        self.scheme = scheme
        self.rotate_every = rotate
        self.written = 0
        self.rotations = 0
        self.stopping = threading.Event()
        os.makedirs(directory, exist_ok=True)
        open(self.path("app.log"), "ab").close()

    def path(self, name):
        return os.path.join(self.directory, name)

    @staticmethod
    def level(number):
        return "ERROR" if number % 3 == 0 else "info"

    def rotate(self, f):
        f.close()
        self.rotations += 1
        if self.scheme == "numbered":
            last = self.path("app.log.%d" % self.KEEP)
            if os.path.exists(last):
                os.remove(last)
            for i in range(self.KEEP - 1, 0, -1):
                if os.path.exists(self.path("app.log.%d" % i)):
                    os.rename(self.path("app.log.%d" % i), self.path("app.log.%d" % (i + 1)))
            os.rename(self.path("app.log"), self.path("app.log.1"))
        else:
            stamp = time.strftime("%Y%m%d-%H%M%S") + "-%05d" % self.rotations
            os.rename(self.path("app.log"), self.path("app.log." + stamp))
            dated = sorted(n for n in os.listdir(self.directory) if n.startswith("app.log.2"))
            for old in dated[:-self.KEEP]:
                os.remove(self.path(old))
        return open(self.path("app.log"), "ab")

    def run(self):
        f = open(self.path("app.log"), "ab")
        next_line = next_rotation = time.monotonic()
        next_rotation += self.rotate_every
        while not self.stopping.is_set():
            f.write(b"n %d %s soak line of the writer\n" % (self.written, self.level(self.written).encode()))
            f.flush()
            self.written += 1
            now = time.monotonic()
            if self.scheme and now >= next_rotation:
                f = self.rotate(f)
                next_rotation += self.rotate_every
            next_line += self.pause
            self.stopping.wait(max(0.0, next_line - time.monotonic()))
        f.close()

    def expected(self, filtered):
        return [n for n in range(self.written) if not filtered or self.level(n) == "ERROR"]


# -- the agent's figures ---------------------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def rss_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def children(pid):
    """Live and defunct processes whose parent is the agent."""
    count = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            count += 1
    return count


def windows_handles(runner, helper, image):
    """(handles, Windows threads, processes in the prefix) of the agent's Windows process, or
    (None, None, None)."""
    try:
        out = subprocess.run([runner, helper, image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=60).stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, None, None
    rows = [line.split() for line in out.splitlines() if len(line.split()) == 4]
    if len(rows) != 1:
        return None, None, None
    return int(rows[0][1]), int(rows[0][2]), int(rows[0][3])


# -- passive load ----------------------------------------------------------------------------

class PassiveLoad(threading.Thread):
    """Asks the agent `rate` keys a second, round-robin, and checks each reply: `exact` replies
    must be equal, the others must be neither empty nor "VLK_NOTSUPPORTED"."""

    def __init__(self, port, keys, rate, start):
        super().__init__(daemon=True)
        self.port = port
        self.keys = keys                # [(key, exact text or None)]
        self.pause = 1.0 / rate
        self.start_time = start
        self.stopping = threading.Event()
        self.requests = collections.Counter()     # minute -> requests
        self.faults = collections.Counter()       # minute -> wrong or missing replies
        self.examples = []

    def run(self):
        n = 0
        next_at = time.monotonic()
        while not self.stopping.is_set():
            key, exact = self.keys[n % len(self.keys)]
            n += 1
            reply = agentproc.ask_or_none(self.port, key, timeout=15)
            minute = int((time.monotonic() - self.start_time) // 60)
            self.requests[minute] += 1
            good = reply is not None and (reply == exact if exact is not None else reply not in ("", NOT_SUPPORTED))
            if not good:
                self.faults[minute] += 1
                if len(self.examples) < 10:
                    self.examples.append("%s -> %r" % (key, reply))
            next_at += self.pause
            self.stopping.wait(max(0.0, next_at - time.monotonic()))


# -- verdict ---------------------------------------------------------------------------------

def grows(samples, margin):
    """Whether the median of the last third exceeds the maximum of the first third by more than
    margin(maximum of the first third)."""
    if len(samples) < 3:
        return False
    third = len(samples) // 3
    first_max = max(samples[:third])
    return statistics.median(samples[-third:]) > first_max + margin(first_max)


MARGINS = {
    "rss": lambda m: 1 * MIB + 0.02 * m,
    "cpu": lambda m: 0.5 + 0.25 * m,
    "fds": lambda m: 0,
    "handles": lambda m: 0,
    "threads": lambda m: 0,
    "children": lambda m: 0,
    "processes": lambda m: 0,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/linux")
    parser.add_argument("--minutes", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=None, help="minutes not judged (default: a fifth of the run)")
    parser.add_argument("--requests-per-second", type=float, default=5.0)
    args = parser.parse_args()
    warmup = args.warmup if args.warmup is not None else max(1, args.minutes // 5)

    build = os.path.abspath(args.build_dir)
    windows = os.path.exists(os.path.join(build, "bin", "velkor_agentd.exe"))
    if windows:
        agent = os.path.join(build, "bin", "velkor_agentd.exe")
        runner = os.path.join(build, "wine", "wine-run.sh")
        helper = os.path.join(build, "bin", "handle_count.exe")
        subprocess.run([os.path.join(build, "wine", "wine-server.sh"), "start"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    else:
        agent = os.path.join(build, "bin", "velkor_agentd")
        runner = helper = None

    work = tempfile.mkdtemp(prefix="bench_soak_")

    def agent_path(path):
        # Wine maps the host's / to drive Z:.
        return "Z:" + path.replace("/", "\\") if windows else path

    sep = "\\" if windows else "/"

    http_peer = HttpPeer()
    writers = {
        "plain": LogWriter(os.path.join(work, "plain"), 20),
        "filtered": LogWriter(os.path.join(work, "filtered"), 20),
        "numbered": LogWriter(os.path.join(work, "numbered"), 20, "numbered", 60),
        "dated": LogWriter(os.path.join(work, "dated"), 20, "dated", 45),
    }
    static_file = os.path.join(work, "static.txt")
    with open(static_file, "w") as f:
        f.write("first line\nsoak marker 42\nlast line\n")
    plain_log = agent_path(os.path.join(writers["plain"].directory, "app.log"))
    log_keys = {
        "plain": "log[%s]" % plain_log,
        "filtered": "log[%s,ERROR,,100]" % agent_path(os.path.join(writers["filtered"].directory, "app.log")),
        "numbered": "logrt[%s]" % (agent_path(writers["numbered"].directory) + sep + "^app\\.log"),
        "dated": "logrt[%s,,,200]" % (agent_path(writers["dated"].directory) + sep + "^app\\.log"),
    }
    static = agent_path(static_file)
    hp = http_peer.port
    checks = [(k, 1) for k in log_keys.values()] + [(k, 1) for k in [
        "perf_counter[\\Processor(_Total)\\% Processor Time]",
        "perf_counter[\\System\\System Up Time]",
        "soak_cpu",
        # Wine's counters are fake and its processor statistics unsupported: the memory instead.
        "vm.memory.size[available]" if windows else "system.cpu.util[,,avg1]",
        "soak.echo[active]",
        "system.run[echo active]",
        "vfs.file.size[%s]" % plain_log,
        "vfs.file.exists[%s]" % static,
        "vfs.file.md5sum[%s]" % static,
        "vfs.file.regmatch[%s,marker]" % static,
        "vfs.file.contents[%s]" % static,
        "net.tcp.port[127.0.0.1,%d]" % hp,
        "web.page.get[127.0.0.1,soak,%d]" % hp,
        "web.page.perf[127.0.0.1,soak,%d]" % hp,
        "net.tcp.service[http,127.0.0.1,%d]" % hp,
        "proc.num[]",
    ]]
    passive_keys = [
        ("agent.ping", "1"),
        ("vm.memory.size[available]" if windows else "system.uptime", None),
        ("vm.memory.size[total]", None),
        ("vfs.file.size[%s]" % plain_log, None),
        ("vfs.file.md5sum[%s]" % static, None),
        ("vfs.file.regmatch[%s,marker]" % static, "1"),
        ("net.tcp.port[127.0.0.1,%d]" % hp, "1"),
        ("web.page.regexp[127.0.0.1,soak,%d,soak page]" % hp, "soak page"),
        ("perf_counter[\\System\\System Up Time]", None),
        ("proc.num[]", None),
        ("agent.version" if windows else "system.cpu.util[,,avg1]", None),
        ("soak_cpu", None),
        ("soak.echo[passive]", "passive"),
        ("system.run[echo passive]", "passive"),
        ("no.such.key", NOT_SUPPORTED),
        ("vfs.file.size[%s]" % agent_path(os.path.join(work, "missing")), NOT_SUPPORTED),
    ]

    server = ActiveServer(checks, log_keys.values())
    port = agentproc.free_port()
    with open(os.path.join(work, "agent.conf"), "w") as conf:
        conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=3\n"
                   "ServerActive=127.0.0.1:%d\nHostname=soak\nRefreshActiveChecks=60\nTimeout=5\n"
                   "DebugLevel=3\nLogFile=agent.log\nLogFileSize=16\nEnableRemoteCommands=1\n"
                   "UserParameter=soak.echo[*],echo $1\n"
                   "PerfCounter=soak_cpu,\"\\Processor(_Total)\\%% Processor Time\",30\n" % (port, server.port))
    command = ([runner] if windows else []) + [agent, "-c", "agent.conf"]
    proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    pid = proc.pid
    load = None
    verdict = []
    passed = False
    try:
        if agentproc.wait_for(lambda: agentproc.ask_or_none(port, "agent.ping") == "1" or proc.poll() is not None,
                              START_TIMEOUT) is not True or proc.poll() is not None:
            raise RuntimeError("the agent did not answer within %d s" % START_TIMEOUT)
        for w in writers.values():
            w.start()
        start = time.monotonic()
        server.start = start
        load = PassiveLoad(port, passive_keys, args.requests_per_second, start)
        load.start()

        print("soak of %s for %d minutes (warm-up %d), %d active checks, %.0f passive requests/s, work %s"
              % (agent, args.minutes, warmup, len(checks), args.requests_per_second, work), flush=True)
        header = ("minute  resident MiB  %s  threads  %s  CPU %%  values  passive  faults  silent checks"
                  % (("handles  unix fds", "processes") if windows else ("descriptors", "children")))
        print(header, flush=True)
        samples = []
        cpu_before = cpu_seconds(pid)
        t_before = time.monotonic()
        for minute in range(args.minutes):
            end_of_minute = start + 60 * (minute + 1)
            while time.monotonic() < end_of_minute and proc.poll() is None:
                time.sleep(min(1.0, max(0.0, end_of_minute - time.monotonic())))
            if proc.poll() is not None:
                verdict.append("the agent ended after %d minutes (status %s)" % (minute, proc.returncode))
                break
            cpu_now, t_now = cpu_seconds(pid), time.monotonic()
            s = {"rss": rss_bytes(pid), "threads": threads(pid), "fds": open_fds(pid),
                 "cpu": 100.0 * (cpu_now - cpu_before) / (t_now - t_before)}
            cpu_before, t_before = cpu_now, t_now
            if windows:
                s["handles"], s["win_threads"], s["processes"] = windows_handles(runner, helper,
                                                                                 os.path.basename(agent))
            else:
                s["children"] = children(pid)
            with server.lock:
                got = dict(server.per_minute[minute])
            silent = [k for k, _ in checks if got.get(k, 0) == 0]
            s["silent"] = silent
            samples.append(s)
            if windows:
                figures = "%7s  %8d" % ("?" if s["handles"] is None else s["handles"], s["fds"])
                threads_text = "%7s" % ("%d/%s" % (s["threads"], s["win_threads"]))
                kids = "%9s" % s["processes"]
            else:
                figures = "%11d" % s["fds"]
                threads_text = "%7d" % s["threads"]
                kids = "%8d" % s["children"]
            print("%6d  %12.2f  %s  %s  %s  %5.2f  %6d  %7d  %6d  %s" % (
                minute + 1, s["rss"] / MIB, figures, threads_text, kids, s["cpu"], sum(got.values()),
                load.requests[minute], load.faults[minute], len(silent) if silent else "-"), flush=True)

        # The end: stop the load and the writers, then let the agent catch up with the logs.
        load.stopping.set()
        load.join(30)
        for w in writers.values():
            w.stopping.set()
            w.join()
        wanted = {name: set(w.expected(name == "filtered")) for name, w in writers.items()}

        def caught_up():
            with server.lock:
                return all(wanted[n] <= set(server.numbers[log_keys[n]]) for n in writers)
        agentproc.wait_for(caught_up, 60, step=1.0)
        alive = proc.poll() is None
        if not alive and not any("ended" in v for v in verdict):
            verdict.append("the agent ended during the last phase (status %s)" % proc.returncode)

        print("\nper check: values, last value (first 40 characters)")
        with server.lock:
            for key, _ in checks:
                print("  %6d  %-60s %r" % (server.totals[key], key[:60], server.last_value.get(key, "")[:40]))
            print("active server: %d list requests, %d documents" % (server.list_requests, server.documents))
            print("\nlog lines: written (expected), arrived, lost, duplicated, other values")
            for name, w in writers.items():
                key = log_keys[name]
                seen = server.numbers[key]
                lost = len(wanted[name] - set(seen))
                duplicated = sum(c - 1 for c in seen.values() if c > 1)
                unwanted = len(set(seen) - wanted[name])
                print("  %-9s %7d (%7d)  %7d  %5d  %5d  %5d   %d rotations"
                      % (name, w.written, len(wanted[name]), sum(seen.values()), lost, duplicated,
                         server.garbled[key] + unwanted, w.rotations))
                if lost or duplicated or server.garbled[key] or unwanted:
                    verdict.append("log %s: %d lost, %d duplicated, %d values that are no expected line"
                                   % (name, lost, duplicated, server.garbled[key] + unwanted))

        total_requests = sum(load.requests.values())
        total_faults = sum(load.faults.values())
        print("\npassive: %d requests, %d wrong or missing replies" % (total_requests, total_faults))
        for e in load.examples:
            print("  " + e)
        if total_faults:
            verdict.append("%d passive replies wrong or missing" % total_faults)

        with server.lock:
            unsupported = dict(server.unsupported)
        for key, count in unsupported.items():
            verdict.append("%s: %d values %s" % (key, count, NOT_SUPPORTED))
        for s_index, s in enumerate(samples[1:], start=2):
            if s["silent"]:
                verdict.append("minute %d: no value from %s" % (s_index, ", ".join(s["silent"])))

        judged = samples[warmup:]
        figures = ["rss", "cpu", "threads"] + (["handles", "processes"] if windows else ["fds", "children"])
        print("\ngrowth after the %d-minute warm-up (%d samples; median of the last third against the "
              "maximum of the first third):" % (warmup, len(judged)))
        for name in figures:
            series = [s[name] for s in judged if s.get(name) is not None]
            if len(series) < 3:
                print("  %-8s too few samples" % name)
                verdict.append("%s: too few samples to judge" % name)
                continue
            third = len(series) // 3
            first_max, last_median = max(series[:third]), statistics.median(series[-third:])
            scale = MIB if name == "rss" else 1
            bad = grows(series, MARGINS[name])
            print("  %-8s first third max %10.2f, last third median %10.2f, margin %.2f: %s" % (
                name, first_max / scale, last_median / scale, MARGINS[name](first_max) / scale,
                "GROWS" if bad else "steady"))
            if bad:
                verdict.append("%s grows" % name)

        print("\nverdict: %s" % ("PASS" if not verdict else "FAIL"))
        for v in verdict:
            print("  " + v)
        passed = not verdict
        return 0 if passed else 1
    finally:
        if load is not None:
            load.stopping.set()
        for w in writers.values():
            w.stopping.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=60)
        server.stop()
        http_peer.stop()
        if windows:
            subprocess.run([os.path.join(build, "wine", "wine-server.sh"), "stop"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        if passed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
