"""A network namespace for tests that talk to real daemons: only lo, its own resolver and
hosts files (`localhost` is 127.0.0.1 alone there, whatever the machine's hosts file says).

Everything a test starts in it (daemons, doubles, the agent) sees only the namespace's
loopback network, so nothing the daemons look up or send leaves the machine. Needs root.

    with netns.TestNamespace("svc") as ns:
        port = netns.free_port_in(ns)
        daemon = ns.popen(["/usr/sbin/nginx", "-c", conf])
        ...
        ns.stop(daemon)

A Windows build runs inside the namespace through its own wine server: Wine creates a
program's sockets in the wine server, so the server itself must be started in the
namespace (a program run with 'ip netns exec' against a server outside still talks from
outside). wine_env() makes a prefix of its own (a copy of the build's prefix when the
build's wine-run.sh is given), starts its server inside the namespace and gives the
environment to run programs with; wine_runner is a script that runs a program with it,
in place of the build's wine-run.sh.
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Wine runs with the same settings as the build's runner.
WINE_SETTINGS = {
    "WINEDEBUG": "-all",
    "LC_ALL": "C.UTF-8",  # as the build's wine-run.sh: non-ASCII names need a UTF-8 locale
    "WINEDLLOVERRIDES": "winedbg.exe=d;mscoree=d;mshtml=d",
}
DEFAULT_WINE = "/usr/lib/wine/wine64"
DEFAULT_WINESERVER = "/usr/lib/wine/wineserver"


CLONE_NEWNET = 0x40000000


def _setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def _quiet(argv, check=True, timeout=60, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=check, timeout=timeout, **kw)


def _runner_settings(runner):
    """The prefix and the wine program that a build's wine-run.sh names."""
    with open(runner, encoding="utf-8") as f:
        text = f.read()
    prefix = re.search(r"WINEPREFIX='([^']*)'", text)
    wine = re.search(r"exec '([^']*)'", text)
    return (prefix.group(1) if prefix else None, wine.group(1) if wine else DEFAULT_WINE)


def _copy_prefix(source, target):
    """A prefix of its own: directories made anew, the registry files copied (the wine server
    rewrites them), everything else hard-linked (Wine only reads the installed files)."""
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dest = os.path.join(target, rel) if rel != "." else target
        os.makedirs(dest, exist_ok=True)
        for name in dirs + files:
            src = os.path.join(root, name)
            dst = os.path.join(dest, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
                if name in dirs:
                    dirs.remove(name)  # not followed: dosdevices point at drive_c and at /
            elif name in files:
                if rel == "." or name.endswith(".reg"):
                    shutil.copy2(src, dst)
                else:
                    try:
                        os.link(src, dst)
                    except OSError:
                        shutil.copy2(src, dst)


class TestNamespace:
    def __init__(self, tag):
        self.name = "vlk-%s-%d" % (tag, os.getpid())
        self.etc_dir = os.path.join("/etc/netns", self.name)
        self._procs = []
        self._tmp = None
        self._wine = None  # (env, wineserver) once started
        self.wine_runner = None
        self._home = None  # the thread's own namespace while it is inside this one

    # --- life cycle

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _create(self):
        # A namespace left by an earlier run of this same PID (a crash) goes first.
        _quiet(["ip", "netns", "delete", self.name], check=False)
        _quiet(["ip", "netns", "add", self.name])
        _quiet(["ip", "-n", self.name, "link", "set", "lo", "up"])
        os.makedirs(self.etc_dir, exist_ok=True)
        with open(os.path.join(self.etc_dir, "resolv.conf"), "w", encoding="ascii") as f:
            f.write("nameserver 127.0.0.1\n")
        with open(os.path.join(self.etc_dir, "hosts"), "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n")
        self._tmp = tempfile.mkdtemp(prefix=self.name + "-")

    def close(self):
        """Ends every process started here, the wine server, and removes the namespace and files."""
        self.leave()
        for proc in reversed(self._procs):
            self.stop(proc)
        self._procs = []
        if self._wine:
            env, wineserver = self._wine
            self._wine = None
            full = dict(os.environ, **env)
            for flag in ("-k", "-w"):
                try:
                    subprocess.run([wineserver, flag], env=full, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
                except subprocess.TimeoutExpired:
                    pass
        _quiet(["ip", "netns", "delete", self.name], check=False)
        shutil.rmtree(self.etc_dir, ignore_errors=True)
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    @property
    def tmp(self):
        """A directory of this namespace's own, removed at exit."""
        return self._tmp

    # --- processes

    def command(self, argv):
        """argv prefixed so that it runs in the namespace, with the namespace's resolv.conf."""
        return ["ip", "netns", "exec", self.name] + list(argv)

    def popen(self, argv, **kw):
        proc = subprocess.Popen(self.command(argv), **kw)
        self._procs.append(proc)
        return proc

    def run(self, argv, **kw):
        return subprocess.run(self.command(argv), **kw)

    def stop(self, proc, grace=5.0):
        """Ends a process started by popen, by its PID: terminate, kill after the grace."""
        if proc in self._procs:
            self._procs.remove(proc)
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=30)
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def enter(self):
        """Moves the calling thread into the namespace: the sockets it opens from then on,
        the threads and the processes it starts, are the namespace's. leave() goes back."""
        if self._home is None:
            self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(os.path.join("/run/netns", self.name), os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)

    def leave(self):
        if self._home is not None:
            _setns(self._home)
            os.close(self._home)
            self._home = None

    # --- addresses

    def add_dropped_address(self, address="10.77.0.1"):
        """An address in the namespace whose packets are dropped: a connect to it gets no
        answer at all (no reset, no unreachable), as with a host behind a silent firewall."""
        _quiet(["ip", "-n", self.name, "addr", "add", address + "/32", "dev", "lo"])
        rules = ("table inet vlkdrop {\n  chain input {\n    type filter hook input priority 0;\n"
                 "    ip daddr %s drop\n  }\n}\n" % address)
        subprocess.run(["ip", "netns", "exec", self.name, "nft", "-f", "-"], input=rules.encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=60)
        return address

    # --- Wine

    def wine_env(self, base_env=None, runner=None):
        """Environment for running an .exe inside the namespace, with a wine server of its
        own running in the namespace (started on the first call, stopped at exit)."""
        if self._wine is None:
            self._start_wine(runner)
        env = dict(os.environ if base_env is None else base_env)
        env.update(self._wine[0])
        return env

    def _start_wine(self, runner):
        source, wine = (None, DEFAULT_WINE)
        if runner:
            source, wine = _runner_settings(runner)
        wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        if not os.path.exists(wineserver):
            wineserver = shutil.which("wineserver") or DEFAULT_WINESERVER
        prefix = os.path.join(self._tmp, "wineprefix")
        if source and os.path.isdir(source):
            _copy_prefix(source, prefix)
        else:
            os.makedirs(prefix)
        env = dict(WINE_SETTINGS, WINEPREFIX=prefix)
        full = dict(os.environ, **env)
        # The server persists until told to stop; every program of this prefix then talks
        # through it, so their sockets are the namespace's. It keeps its output streams
        # open for its whole life, so they go to a log file, not to a pipe.
        self._wine = (env, wineserver)
        with open(os.path.join(self._tmp, "wine-server.log"), "ab") as log:
            subprocess.run(self.command([wineserver, "-p"]), env=full, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, check=True, timeout=60)
            if not (source and os.path.isdir(source)):
                subprocess.run(self.command([wine, "wineboot"]), env=full, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, timeout=300)
        runner_path = os.path.join(self._tmp, "wine-run.sh")
        with open(runner_path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
            for key, value in sorted(env.items()):
                f.write("export %s='%s'\n" % (key, value))
            f.write("exec '%s' \"$@\" </dev/null\n" % wine)
        os.chmod(runner_path, 0o755)
        self.wine_runner = runner_path


_PORT_PROBE = r"""
import random, socket, sys
for port in random.sample(range(20000, 32000), 200):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        sys.exit(0)
sys.exit(1)
"""


def free_port_in(ns):
    """A TCP port on 127.0.0.1 that nobody in the namespace uses now, in the range the
    agent's ListenPort accepts."""
    out = ns.run([sys.executable, "-c", _PORT_PROBE], stdout=subprocess.PIPE, check=True, timeout=30)
    return int(out.stdout)


def wait_port_in(ns, port, timeout=30.0, host="127.0.0.1"):
    """Waits until something in the namespace accepts connections on host:port."""
    probe = ("import socket,sys,time\n"
             "end=time.monotonic()+%f\n"
             "while time.monotonic()<end:\n"
             "    try:\n"
             "        socket.create_connection((%r,%d),timeout=1).close(); sys.exit(0)\n"
             "    except OSError: time.sleep(0.1)\n"
             "sys.exit(1)\n" % (timeout, host, port))
    return ns.run([sys.executable, "-c", probe], timeout=timeout + 30).returncode == 0
