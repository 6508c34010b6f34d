"""The Debian package, installed for real on this machine with dpkg: lintian's verdict, the
installed files and user, the installed binary's -t and a foreground run on the installed
configuration (in a network namespace of the test's own, so its port 10050 is free whatever
the machine runs), then dpkg -r (the configuration stays) and dpkg -P (nothing stays). The
package is removed and purged again whatever happens, and no agent is left running. The
system user the package makes is removed again unless it was there before. Skipped when the
package is installed on this machine already (the test would replace it); runs of this test
from other build trees wait for each other.

Usage: test_deb.py --build-dir <build/linux> --script <scripts/build-deb.sh>
"""

import argparse
import fcntl
import grp
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import agentproc  # noqa: E402
import netns  # noqa: E402
from agentproc import wait_for, ask_or_none as ask  # noqa: E402

ARGS = None
PACKAGE = "velkor-agent"
BINARY = "/usr/sbin/velkor_agentd"
CONF = "/etc/velkor_agentd.conf"
UNIT = "/lib/systemd/system/velkor-agent.service"
LOG_DIR = "/var/log/velkor-agent"
WANTS = "/etc/systemd/system/multi-user.target.wants/velkor-agent.service"


def run(*args, **kwargs):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300, **kwargs)


def status():
    r = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return r.stdout if r.returncode == 0 else None


def running_agents():
    """PIDs of processes that run the installed binary."""
    # The link's text names the file as the reader's root sees it, and a process in another
    # mount namespace (the test's network namespace, inside a chroot) may show another path:
    # the file itself is compared too, while it is there.
    try:
        binary = os.stat(BINARY)
    except OSError:
        binary = None
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            exe = "/proc/%s/exe" % entry
            try:
                if os.readlink(exe).startswith(BINARY):
                    pids.append(int(entry))
                elif binary is not None:
                    st = os.stat(exe)
                    if (st.st_dev, st.st_ino) == (binary.st_dev, binary.st_ino):
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One run at a time on this machine, whichever build tree it comes from.
        cls.lock = open(os.path.join(tempfile.gettempdir(), "velkor-agent-deb-test.lock"), "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if status() is not None:
            cls.lock.close()
            raise unittest.SkipTest("%s is installed on this machine (%s): the test would replace it"
                                    % (PACKAGE, status()))
        cls.out = tempfile.mkdtemp(prefix="e2e_deb_")
        r = run(ARGS.script, ARGS.build_dir, cls.out)
        if r.returncode != 0:
            shutil.rmtree(cls.out)
            cls.lock.close()
            raise AssertionError(r.stdout)
        cls.deb = r.stdout.strip().splitlines()[-1]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)
        cls.lock.close()

    def setUp(self):
        self.user_existed = self.user_exists()
        self.addCleanup(self.purge)

    def user_exists(self):
        try:
            pwd.getpwnam("velkor")
            return True
        except KeyError:
            return False

    def purge(self):
        for pid in running_agents():
            os.kill(pid, signal.SIGKILL)
        if status() is not None:
            run("dpkg", "-P", PACKAGE)
        # Purge keeps the system user, as Debian keeps system users; the test made it, so
        # the test removes it.
        if not self.user_existed and self.user_exists():
            run("userdel", "velkor")
            try:
                grp.getgrnam("velkor")
                run("groupdel", "velkor")
            except KeyError:
                pass

    def test_package_version_is_the_agents(self):
        version = run(BINARY if os.path.exists(BINARY) else os.path.join(ARGS.build_dir, "bin", "velkor_agentd"),
                      "-V").stdout.split(" v", 1)[1].split(" ", 1)[0]
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Version").stdout.strip(), version.replace("rc", "~rc"))

    def test_lintian_has_no_errors_warnings_or_hardening_notes(self):
        # The hardening tags are lintian's notes (I:): the binary must give none of them.
        r = run("lintian", "--no-tag-display-limit", "-I", self.deb)
        problems = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:") or " hardening-" in line]
        self.assertEqual(problems, [], r.stdout)

    def test_install_run_remove_purge(self):
        self.assertIsNone(status())
        self.assertEqual(running_agents(), [])
        r = run("dpkg", "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(status(), "install ok installed")
        for path in (BINARY, CONF, UNIT):
            self.assertTrue(os.path.isfile(path), path)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
        self.assertIn(CONF + " ", conffiles)
        self.assertEqual(pwd.getpwnam("velkor").pw_shell, "/usr/sbin/nologin")
        log_dir = os.stat(LOG_DIR)
        self.assertEqual((pwd.getpwuid(log_dir.st_uid).pw_name, log_dir.st_mode & 0o777), ("velkor", 0o750))
        with open(UNIT) as f:
            self.assertIn("ExecStart=%s -c %s\n" % (BINARY, CONF), f.read())
        # Without a running systemd the install starts nothing.
        self.assertEqual(running_agents(), [])

        r = run(BINARY, "-t", "agent.ping")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertRegex(r.stdout, r"^agent\.ping +\[u\|1\]\n$")

        # The installed configuration as it is: port 10050 on loopback, the log in LOG_DIR.
        ns = self.enterContext(netns.TestNamespace("deb"))
        agent = ns.popen(["runuser", "-u", "velkor", "--", BINARY, "-c", CONF], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def ping():
            ns.enter()
            try:
                return ask(10050, "agent.ping")
            finally:
                ns.leave()
        try:
            self.assertEqual(wait_for(ping, 30), "1")
            pids = running_agents()
            self.assertEqual(len(pids), 1)
            self.assertEqual(os.stat("/proc/%d" % pids[0]).st_uid, pwd.getpwnam("velkor").pw_uid)
            with open(os.path.join(LOG_DIR, "velkor_agentd.log")) as f:
                self.assertIn("Starting Velkor Agent [", f.read())
            os.kill(pids[0], signal.SIGTERM)
            self.assertEqual(agent.wait(timeout=30), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
            agent.stdout.close()
        self.assertEqual(running_agents(), [])

        # Removal keeps the conffile; purge takes it, the log folder and the unit's state.
        r = run("dpkg", "-r", PACKAGE)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(status(), "deinstall ok config-files")
        self.assertFalse(os.path.exists(BINARY))
        self.assertFalse(os.path.exists(UNIT))
        self.assertTrue(os.path.isfile(CONF))
        r = run("dpkg", "-P", PACKAGE)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIsNone(status())
        for path in (CONF, LOG_DIR, WANTS):
            self.assertFalse(os.path.lexists(path), path)
        self.assertEqual(running_agents(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--script", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0 or not shutil.which("dpkg") or not shutil.which("lintian"):
        print("installing a package needs root, dpkg and lintian: skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
