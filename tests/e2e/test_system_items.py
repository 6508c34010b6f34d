"""System, process and service items of the running agent against the system's own tools.

Usage: test_system_items.py --agent <binary> [--runner <wine-run.sh>]

Natively: system.uname against `uname -a`, system.localtime[local] against `date` in the
agent's own TZ (two zones, one half an hour off the hour), system.users.num against `who`,
proc.num and proc_info against `pgrep` and `ps` for processes the test starts. Under Wine:
the process items for the agent itself, services and service_state against Wine's own
services (`sc query`, the registry), and system.uname with Wine set to report Windows 10.
"""

import contextlib
import ctypes
import datetime
import grp
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from test_passive import RunningAgent, ask  # noqa: E402

AGENT = None
SERVER = None
NS = "VLK_NOTSUPPORTED"
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
PR_SET_CHILD_SUBREAPER = 36
USER_PROCESS = 7


def run(*args, env=None):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=120)


def count(*args):
    """The number a counting tool prints (pgrep -c prints 0 and exits 1 when nothing matches)."""
    return int(run(*args).stdout.decode().strip() or "0")


def agent_with_env(**env):
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        return RunningAgent(AGENT)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def live_sessions():
    """Login records of live processes, as `who -u` lists them."""
    live = 0
    for line in run("who", "-u").stdout.decode().splitlines():
        pid = [f for f in line.split() if f.isdigit()]
        if pid and os.path.exists("/proc/" + pid[-1]):
            live += 1
    return live


def user_process_records():
    """PIDs of the USER_PROCESS records in /run/utmp (glibc's 384-byte x86-64 records: the
    type a short at offset 0, the PID an int at offset 4), live or not."""
    with open("/run/utmp", "rb") as f:
        data = f.read()
    records = (struct.unpack_from("<hxxi", data, at) for at in range(0, len(data) - 383, 384))
    return [pid for kind, pid in records if kind == USER_PROCESS]


@contextlib.contextmanager
def child_subreaper():
    """Orphans of this process's children come back to it (so a test can reap them itself)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    try:
        yield
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


@contextlib.contextmanager
def private_utmp():
    """Moves this process into a mount namespace of its own whose /run is an empty tmpfs
    holding an empty login-record file (the C library's _PATH_UTMP, /var/run/utmp, which is
    /run/utmp), owned as Debian makes it. Processes started inside share it; the machine's
    /run and its records are neither seen nor touched. Back in the machine's namespace at the end."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/mnt", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
        try:
            for args in ((b"none", b"/", None, MS_REC | MS_PRIVATE, None),
                         (b"tmpfs", b"/run", b"tmpfs", 0, b"mode=755")):
                if libc.mount(*args) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "mount %s: %s" % (args[1].decode(), os.strerror(err)))
            fd = os.open("/run/utmp", os.O_CREAT | os.O_WRONLY, 0o664)
            os.close(fd)
            try:
                os.chown("/run/utmp", 0, grp.getgrnam("utmp").gr_gid)
            except KeyError:
                pass
            yield
        finally:
            if libc.setns(home, CLONE_NEWNS) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the machine's mount namespace")
    finally:
        os.close(home)


def shared_program_folder():
    """A new folder, mode 755, on a file system that lets programs run (a temporary folder may be
    mounted noexec) and below folders every user may pass, so that `nobody` can run a program
    from it; None when there is none."""
    for base in (tempfile.gettempdir(), "/var/tmp", os.getcwd()):
        try:
            if os.statvfs(base).f_flag & os.ST_NOEXEC:
                continue
            path, reachable = os.path.realpath(base), True
            while reachable and path != "/":
                reachable = bool(os.stat(path).st_mode & 0o001)
                path = os.path.dirname(path)
            if not reachable:
                continue
            work = tempfile.mkdtemp(prefix="e2e_proc_", dir=base)
        except OSError:
            continue
        os.chmod(work, 0o755)
        return work
    return None


def setUpModule():
    global SERVER
    SERVER = RunningAgent(AGENT)


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


def q(key):
    return ask(SERVER.port, key)


class Native(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if AGENT.is_windows:
            raise unittest.SkipTest("native sources")

    def test_uname_is_the_line_of_uname_a(self):
        self.assertEqual(q("system.uname"), run("uname", "-a").stdout.decode().strip())

    def test_localtime_in_the_agents_zone(self):
        now = time.time()
        for key in ("system.localtime", "system.localtime[utc]"):
            self.assertLessEqual(abs(int(q(key)) - now), 5, key)
        self.assertEqual(q("system.localtime[UTC]"), NS)
        self.assertEqual(q("system.localtime[local,,,]"), NS)

        # Zones as POSIX rules, which the C library reads without any zone files: one half an
        # hour east, one three and a half hours west with a daylight saving shift.
        for zone, offsets in (("<+0530>-5:30", ("+05:30",)),
                              ("NST3:30NDT,M3.2.0,M11.1.0", ("-03:30", "-02:30"))):
            with self.subTest(zone=zone):
                agent = agent_with_env(TZ=zone)
                try:
                    text = ask(agent.port, "system.localtime[local]")
                    date = run("date", "+%s %:z", env=dict(os.environ, TZ=zone)).stdout.decode().split()
                finally:
                    agent.stop()
                m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d),(\d\d):(\d\d):(\d\d)\.(\d{3}),([+-]\d\d:\d\d)", text)
                self.assertIsNotNone(m, text)
                self.assertEqual(m.group(8), date[1], text)
                self.assertIn(m.group(8), offsets, text)
                sign = -1 if date[1][0] == "-" else 1
                offset = sign * (int(date[1][1:3]) * 3600 + int(date[1][4:6]) * 60)
                local = datetime.datetime(*map(int, m.groups()[:6]), tzinfo=datetime.timezone(
                    datetime.timedelta(seconds=offset)))
                self.assertLessEqual(abs(local.timestamp() - int(date[0])), 5, (text, date))

    def test_users_num_counts_the_live_sessions_who_shows(self):
        # The session, `who` and an agent of its own share a login-record file that the test
        # makes, so the counts are exact and nothing depends on the machine's own records
        # (a machine where nobody ever logged in has no /run/utmp at all).
        if os.geteuid() != 0:
            self.skipTest("a private login-record file needs root (a mount namespace)")
        if not os.path.exists("/bin/login"):
            self.skipTest("no /bin/login to open a session with")
        import pty
        import signal
        with private_utmp(), child_subreaper():
            agent = RunningAgent(AGENT)
            try:
                self.assertEqual((live_sessions(), float(ask(agent.port, "system.users.num"))), (0, 0))
                # login on a pseudo-terminal writes the login record of the shell it starts.
                pid, fd = pty.fork()
                if pid == 0:
                    os.execv("/bin/login", ["login", "-f", "root"])

                def shell_of_the_session():
                    for line in run("who", "-u").stdout.decode().splitlines():
                        for field in line.split():
                            try:
                                with open("/proc/%s/stat" % field) as stat:
                                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                                        return int(field)
                            except (OSError, ValueError, IndexError):
                                pass
                    return None

                shell = None
                reaped = set()
                try:
                    shell = agentproc.wait_for(shell_of_the_session, 10)
                    self.assertIsNotNone(shell, "no login record for the session")
                    self.assertEqual((live_sessions(), float(ask(agent.port, "system.users.num"))), (1, 1))
                    # With login killed first nobody removes the record: once the shell is gone
                    # too, the record is stale and no longer counts.
                    for victim in (pid, shell):
                        os.kill(victim, signal.SIGKILL)
                        os.waitpid(victim, 0)  # the shell is ours to reap as the subreaper
                        reaped.add(victim)
                    self.assertIn(shell, user_process_records())  # `who` hides it
                    self.assertEqual(float(ask(agent.port, "system.users.num")), 0)
                finally:
                    os.close(fd)
                    for victim in (pid, shell):
                        if victim and victim not in reaped:
                            try:
                                os.kill(victim, signal.SIGKILL)
                                os.waitpid(victim, 0)
                            except (ProcessLookupError, ChildProcessError):
                                pass
            finally:
                agent.stop()

    def test_services_are_not_supported(self):
        for key in ("services", "services[automatic]", "service_state[sshd]"):
            self.assertEqual(q(key), NS, key)


class NativeProcesses(unittest.TestCase):
    """Processes the test starts, under names of its own, counted by the agent and by pgrep."""

    @classmethod
    def setUpClass(cls):
        if AGENT.is_windows:
            raise unittest.SkipTest("native sources")
        cls.work = shared_program_folder()
        if cls.work is None:
            raise unittest.SkipTest("no folder that allows running programs and that every user can reach "
                                    "(the temporary folder, /var/tmp and the working folder were tried)")
        tag = "%06d" % random.randrange(10 ** 6)
        cls.short = "vlkp" + tag            # within the kernel's 15 characters
        cls.long = "vlk_long_process_" + tag  # cut by the kernel to 15
        cls.procs = []
        sleep = shutil.which("sleep")
        for name in (cls.short, cls.long):
            shutil.copy(sleep, os.path.join(cls.work, name))
            os.chmod(os.path.join(cls.work, name), 0o755)
        cls.other_user = None
        if os.geteuid() == 0:
            import pwd
            try:
                cls.other_user = pwd.getpwnam("nobody")
            except KeyError:
                pass

        def start(name, user=None):
            preexec = None
            if user is not None:
                def preexec():
                    os.setgid(user.pw_gid)
                    os.setuid(user.pw_uid)
            cls.procs.append(subprocess.Popen([os.path.join(cls.work, name), "600"], preexec_fn=preexec,
                                              stdin=subprocess.DEVNULL))
        for _ in range(3):
            start(cls.short)
        for _ in range(2):
            start(cls.long)
        if cls.other_user is not None:
            for _ in range(2):
                start(cls.short, cls.other_user)
        time.sleep(0.3)  # until each has executed its program

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.kill()
            p.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_counts_by_name_and_user(self):
        me = __import__("pwd").getpwuid(os.geteuid()).pw_name
        mine = 3
        total = 5 if self.other_user is not None else 3
        self.assertEqual(count("pgrep", "-c", "-x", self.short), total)
        self.assertEqual(q("proc.num[%s]" % self.short), str(total))
        self.assertEqual(q("proc.num[%s]" % self.short.upper()), str(total))
        self.assertEqual(q("proc.num[%s,%s]" % (self.short, me)), str(count("pgrep", "-c", "-x", "-u", me, self.short)))
        self.assertEqual(q("proc.num[%s,%s]" % (self.short, me.upper())), str(mine))
        # The whole executable name, beyond the kernel's 15 characters.
        self.assertEqual(count("pgrep", "-c", "-f", "/" + self.long + " "), 2)
        self.assertEqual(q("proc.num[%s]" % self.long), "2")
        self.assertEqual(q("proc.num[%s]" % self.long[:15]), "0")
        self.assertEqual(q("proc.num[nosuch_process_name]"), "0")
        if self.other_user is not None:
            name = self.other_user.pw_name
            self.assertEqual(q("proc.num[%s,%s]" % (self.short, name)), "2")
            self.assertEqual(count("pgrep", "-c", "-x", "-u", name, self.short), 2)
        # Whole-system counts move while they are taken (other tests start and end processes):
        # the agent's count must lie within the independent counts taken just before and just
        # after it, on one of a few tries. pgrep counts neither itself nor the agent's answer
        # process, hence the margin of one.
        for key, tool in (("proc.num[,%s]" % me, ["pgrep", "-c", "-u", me]), ("proc.num", ["pgrep", "-c", ""])):
            seen = []
            for _ in range(10):
                before = count(*tool)
                ours = int(q(key))
                after = count(*tool)
                seen.append((before, ours, after))
                if min(before, after) - 1 <= ours <= max(before, after) + 1:
                    break
            before, ours, after = seen[-1]
            self.assertTrue(min(before, after) - 1 <= ours <= max(before, after) + 1, (key, seen))

    def test_info_aggregates_over_the_named_processes(self):
        def ps(field):
            out = run("ps", "-o", field + "=", "-C", self.short).stdout.decode().split()
            return [int(v) for v in out]
        rss, vsz = ps("rss"), ps("vsz")
        n = len(rss)
        self.assertEqual(n, 5 if self.other_user is not None else 3)
        self.assertAlmostEqual(float(q("proc_info[%s,wkset,sum]" % self.short)), sum(rss), delta=8 * n)
        self.assertAlmostEqual(float(q("proc_info[%s,wkset,avg]" % self.short)), sum(rss) / n, delta=8)
        self.assertEqual(float(q("proc_info[%s,vmsize,max]" % self.short)), max(vsz))
        self.assertEqual(float(q("proc_info[%s]" % self.short)), sum(vsz) / n)
        self.assertEqual(float(q("proc_info[%s,vmsize,min]" % self.short)), min(vsz))
        self.assertGreater(float(q("proc_info[%s,pf,sum]" % self.short)), 0)
        for attribute in ("ktime", "utime", "io_read_b", "io_read_op", "io_write_b", "io_write_op"):
            self.assertGreaterEqual(float(q("proc_info[%s,%s,sum]" % (self.short, attribute))), 0, attribute)
        for attribute in ("gdiobj", "userobj", "io_other_b", "io_other_op"):
            self.assertEqual(q("proc_info[%s,%s]" % (self.short, attribute)), NS, attribute)
            self.assertEqual(q("proc_info[nosuch_process_name,%s]" % attribute), "0.000000", attribute)
        for key in ("proc_info[]", "proc_info[%s,VMSIZE]" % self.short, "proc_info[%s,vmsize,median]" % self.short):
            self.assertEqual(q(key), NS, key)


class Windows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not AGENT.is_windows:
            raise unittest.SkipTest("Windows calls")
        cls.work = tempfile.mkdtemp(prefix="e2e_sysitems_", dir=os.getcwd())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def wine(self, *args):
        r = subprocess.run([AGENT.runner] + list(args), cwd=self.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return agentproc.normalise(r.stdout)

    def sc_state(self, name):
        m = re.search(r"STATE\s+:\s+(\d+)", self.wine("sc", "query", name))
        return int(m.group(1)) if m else None

    def start_type(self, name):
        out = self.wine("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + name, "/v", "Start")
        m = re.search(r"REG_DWORD\s+0x([0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def test_process_items_see_the_agent(self):
        self.assertGreaterEqual(int(q("proc.num[velkor_agentd.exe]")), 1)
        self.assertEqual(q("proc.num[VELKOR_AGENTD.EXE]"), q("proc.num[velkor_agentd.exe]"))
        self.assertGreater(float(q("proc_info[velkor_agentd.exe,wkset]")), 0)
        self.assertGreater(float(q("proc_info[velkor_agentd.exe,vmsize,sum]")), 0)
        self.assertEqual(q("proc.num[nosuch.exe]"), "0")
        self.assertEqual(q("proc_info[nosuch.exe,ktime,max]"), "0.000000")
        self.assertGreaterEqual(int(q("proc.num")), int(q("proc.num[velkor_agentd.exe]")))

    def test_uname_and_cached_memory(self):
        self.assertRegex(q("system.uname"), r"^Windows \S+ \d+\.\d+\.\d+ Microsoft Windows .* x64$")
        # GetPerformanceInfo is found now that the agent imports PSAPI.DLL.
        self.assertRegex(q("vm.memory.size[cached]"), r"^\d+$")

    def test_uname_reports_the_true_version(self):
        # Wine set to Windows 10 for this program answers GetVersionExW with 6.2, as Windows
        # does for a program without a compatibility manifest.
        key = "HKCU\\Software\\Wine\\AppDefaults\\velkor_agentd.exe"
        self.wine("reg", "add", key, "/v", "Version", "/d", "win10", "/f")
        try:
            r = AGENT.run("-c", "nosuch.conf", "-t", "system.uname", cwd=self.work)
        finally:
            self.wine("reg", "delete", key, "/f")
        self.assertRegex(r.stdout, r"\[s\|Windows \S+ 10\.0\.\d+ Microsoft Windows 10 x64\]", r.describe())

    def test_services_list_and_filters(self):
        listed = q("services")
        self.assertTrue(listed.endswith("\n"), listed)
        names = listed.splitlines()
        for own in ("PlugPlay", "RpcSs", "Spooler"):
            self.assertIn(own, names)
        auto, manual = q("services[automatic]").splitlines(), q("services[manual]").splitlines()
        self.assertTrue(auto and manual)
        # Wine's device hosts are made at run time and have no registry key of their own.
        for names_of_type, start in ((auto, 2), (manual, 3)):
            known = {name: self.start_type(name) for name in names_of_type}
            self.assertEqual({n: t for n, t in known.items() if t is not None},
                             {n: start for n, t in known.items() if t is not None})
            self.assertTrue(any(t is not None for t in known.values()), known)
        running, stopped = q("services[,running]").splitlines(), q("services[,stopped]").splitlines()
        for name in running[:5]:
            self.assertEqual(self.sc_state(name), 4, name)
        for name in stopped[:5]:
            self.assertEqual(self.sc_state(name), 1, name)
        self.assertEqual(sorted(running + stopped), sorted(names))
        self.assertEqual(sorted(q("services[,started]").splitlines()), sorted(running))
        self.assertEqual(q("services[automatic,running]").splitlines(), [n for n in auto if n in running])
        self.assertEqual(q("services[disabled,paused]"), "0")
        excluded = q('services[all,all,"Spooler,PlugPlay,plugplay"]').splitlines()
        self.assertEqual(sorted(excluded), sorted(n for n in names if n not in ("Spooler", "PlugPlay")))
        for key in ("services[auto]", "services[,run]", "services[,started,Spooler,PlugPlay]"):
            self.assertEqual(q(key), NS, key)

    def test_service_state_by_key_and_display_name(self):
        self.assertEqual(self.sc_state("PlugPlay"), 4)
        self.assertEqual(q("service_state[PlugPlay]"), "0")
        self.assertEqual(q("service_state[plugplay]"), "0")
        self.assertEqual(q("service_state[Plug and Play Service]"), "0")
        stopped = q("services[,stopped]").splitlines()[0]
        self.assertEqual(q("service_state[%s]" % stopped), "6")
        self.assertEqual(q("service_state[nosuch]"), "255")
        for key in ("service_state[]", "service_state[a,b]"):
            self.assertEqual(q(key), NS, key)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
