"""Runs the agent binary under test: natively, or a Windows build through the Wine runner.

Both ways give the same view of a run: the exit status folded to its low 8 bits (Wine passes
only those on, so status -1 is 255 either way) and the two output streams as text with the
Windows CR LF line ends turned into LF.
"""

import argparse
import os
import random
import socket
import struct
import subprocess
import time


class Result:
    def __init__(self, args, status, stdout, stderr):
        self.args = args
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def describe(self):
        return "args %r, status %d\n--- stdout\n%s--- stderr\n%s" % (
            self.args, self.status, self.stdout, self.stderr)


def normalise(data):
    return data.replace(b"\r\n", b"\n").decode("utf-8", errors="replace")


class Agent:
    def __init__(self, path, runner=None, timeout=300):
        self.path = os.path.abspath(path)
        self.runner = runner or None
        self.timeout = timeout

    @property
    def program_name(self):
        """The name the agent reports itself under: its file name, as invoked."""
        return os.path.basename(self.path)

    @property
    def is_windows(self):
        return self.runner is not None

    def run(self, *args, cwd=None, prefix=()):
        command = list(prefix) + ([self.runner] if self.runner else []) + [self.path] + list(args)
        proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=self.timeout)
        if proc.returncode < 0:
            # Killed by a signal: no exit status to fold, and never a pass.
            raise AssertionError("agent %r died of signal %d\n%s" % (
                list(args), -proc.returncode, normalise(proc.stderr)))
        return Result(list(args), proc.returncode % 256, normalise(proc.stdout), normalise(proc.stderr))


def add_arguments(parser):
    parser.add_argument("--agent", required=True, help="the agent binary under test")
    parser.add_argument("--runner", default="", help="wrapper that runs a Windows binary (wine-run.sh)")
    parser.add_argument("--native-agent", default="", help="a native build to compare outputs with")


def parse_known_args(argv):
    parser = argparse.ArgumentParser(add_help=False)
    add_arguments(parser)
    return parser.parse_known_args(argv)


def sanitizers(pid):
    """The sanitizer runtimes ("asan", "tsan") that the process has loaded."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return set()
    return {name for name in ("asan", "tsan") if "lib%s" % name in maps}


_IPV6_LOOPBACK = None
NO_IPV6_LOOPBACK = "no IPv6 loopback address (::1) on this machine"


def ipv6_loopback():
    """Whether ::1 can be bound here (a kernel without IPv6, or with it disabled, has none)."""
    global _IPV6_LOOPBACK
    if _IPV6_LOOPBACK is None:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", 0))
            _IPV6_LOOPBACK = True
        except OSError:
            _IPV6_LOOPBACK = False
    return _IPV6_LOOPBACK


def free_port():
    """A loopback port that ListenPort accepts (1024 to 32767) and that nobody uses now."""
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def ask_or_none(port, key, timeout=3.0):
    """One framed passive request; the reply's text, or None while nobody answers."""
    payload = key.encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"VLKD\x01" + struct.pack("<Q", len(payload)) + payload)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    if data[:5] == b"VLKD\x01" and len(data) >= 13:
        return data[13:13 + struct.unpack("<Q", data[5:13])[0]].decode(errors="replace")
    return data.decode(errors="replace")


def wait_for(condition, timeout, step=0.25):
    """condition() until it gives a true value or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()
