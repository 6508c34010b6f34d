"""The Windows service shell of the win64 build under Wine's real service control manager:
install, start, stop and removal with their messages, the service's registry configuration
and event source, the multiple-agents names, and the console run that follows a failed
dispatcher connection.

Usage: test_service.py --agent <velkor_agentd.exe> --runner <wine-run.sh>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from agentproc import wait_for, ask_or_none as ask, free_port  # noqa: E402

AGENT = None

SERVICE = "Velkor Agent"
HOST = "e2esvc01"
MULTI_SERVICE = "Velkor Agent [%s]" % HOST
SERVICES_KEY = "HKLM\\System\\CurrentControlSet\\Services\\"
EVENT_KEY = SERVICES_KEY + "EventLog\\System\\"
ATTENTION = "\t!!!ATTENTION!!! Velkor Agent started as a console application. !!!ATTENTION!!!"
STOPPED_LINE = re.compile(r"Velkor Agent stopped\. Velkor \d+(\.\d+)*(rc\d+)? \(revision \d+\)\.")


def dos_path(path):
    """The path Wine's Z: drive gives a host path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The folder holds no .exe, so Wine's own sc and reg are found.
        cls.work = tempfile.mkdtemp(prefix="e2e_service_", dir=os.getcwd())
        cls.port = free_port()
        cls.log = os.path.join(cls.work, "agent.log")
        cls.conf_name = "agent.conf"
        with open(os.path.join(cls.work, cls.conf_name), "w") as f:
            f.write("Server=127.0.0.1\nHostname=%s\nListenPort=%d\nLogFile=%s\nStartAgents=1\n"
                    % (HOST, cls.port, dos_path(cls.log)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def wine(self, *args):
        return subprocess.run([AGENT.runner] + list(args), cwd=self.work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def agent(self, *args):
        return AGENT.run("-c", self.conf_name, *args, cwd=self.work)

    def lines(self, result):
        prefix = re.compile(r"^%s \[\d+\]: " % re.escape(AGENT.program_name))
        out = []
        for line in result.stderr.splitlines():
            if prefix.match(line):
                out.append(prefix.sub("", line))
            elif line:
                out.append(line)
        return out

    def reg_values(self, key):
        """Values of a registry key as {name: (type, data)}; None when the key does not exist."""
        r = self.wine("reg", "query", key)
        if r.returncode != 0:
            return None
        values = {}
        for line in agentproc.normalise(r.stdout).splitlines():
            m = re.match(r"^    (\S.*?)    (REG_\w+)    (.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def service_state(self, name):
        r = agentproc.normalise(self.wine("sc", "query", name).stdout)
        m = re.search(r"STATE\s+:\s+(\d+)", r)
        return int(m.group(1)) if m else None

    def installed(self, name, multiple=False):
        """Installs a service and makes sure it is deleted again, also when the test fails."""
        self.addCleanup(self.force_remove, name)
        r = self.agent(*(["-m"] if multiple else []), "-i")
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.lines(r), ["service [%s] installed successfully" % name,
                                         "event source [%s] installed successfully" % name], r.describe())
        return r

    def force_remove(self, name):
        # An automatic-start service left behind would start at every later wine server start.
        if self.service_state(name) == 4:
            self.wine("sc", "stop", name)
            wait_for(lambda: self.service_state(name) in (1, None), 15)
        self.wine("sc", "delete", name)
        self.wine("reg", "delete", EVENT_KEY + name, "/f")

    # install, remove ------------------------------------------------------------------------

    def test_install_configures_the_service_and_its_event_source(self):
        self.installed(SERVICE)
        exe = dos_path(AGENT.path)
        config = dos_path(os.path.join(self.work, self.conf_name))
        service = self.reg_values(SERVICES_KEY + SERVICE)
        self.assertIsNotNone(service)
        # Both paths quoted and absolute: the relative -c became the full path.
        self.assertEqual(service["ImagePath"][1].lower(), ('"%s" --config "%s"' % (exe, config)).lower())
        self.assertEqual(service["DisplayName"], ("REG_SZ", SERVICE))
        self.assertEqual(service["Description"], ("REG_SZ", "Provides system monitoring"))
        self.assertEqual(service["Start"], ("REG_DWORD", "0x2"))
        self.assertEqual(service["Type"], ("REG_DWORD", "0x10"))
        self.assertEqual(service["ErrorControl"], ("REG_DWORD", "0x1"))
        event = self.reg_values(EVENT_KEY + SERVICE)
        self.assertEqual(event["TypesSupported"], ("REG_DWORD", "0x7"))
        self.assertEqual(event["EventMessageFile"][0], "REG_EXPAND_SZ")
        self.assertEqual(event["EventMessageFile"][1].lower(), exe.lower())

        r = self.agent("-i")
        self.assertEqual((r.status, self.lines(r)), (255, ["ERROR: service [%s] already exists" % SERVICE]),
                         r.describe())
        self.assertIsNotNone(self.reg_values(EVENT_KEY + SERVICE))

        r = self.agent("-d")
        self.assertEqual((r.status, self.lines(r)), (0, [
            "service [%s] uninstalled successfully" % SERVICE,
            "event source [%s] uninstalled successfully" % SERVICE]), r.describe())
        self.assertIsNone(self.reg_values(SERVICES_KEY + SERVICE))
        self.assertIsNone(self.reg_values(EVENT_KEY + SERVICE))

    def test_commands_on_a_missing_service_fail_to_open_it(self):
        for option in ("-d", "-s", "-x"):
            with self.subTest(option=option):
                r = self.agent(option)
                self.assertEqual(r.status, 255, r.describe())
                lines = self.lines(r)
                self.assertEqual(len(lines), 1, r.describe())
                self.assertTrue(lines[0].startswith("ERROR: cannot open service [%s]: [0x" % SERVICE), r.describe())

    def test_multiple_agents_names_both_the_service_and_the_event_source(self):
        self.installed(MULTI_SERVICE, multiple=True)
        image = self.reg_values(SERVICES_KEY + MULTI_SERVICE)["ImagePath"][1]
        self.assertRegex(image, r'^"[^"]+\.exe" --multiple-agents --config "[^"]+agent\.conf"$')
        self.assertIsNotNone(self.reg_values(EVENT_KEY + MULTI_SERVICE))
        self.assertIsNone(self.reg_values(SERVICES_KEY + SERVICE))
        # Without -m the commands look for the plain name.
        self.assertEqual(self.agent("-d").status, 255)
        r = self.agent("-m", "-d")
        self.assertEqual(r.status, 0, r.describe())
        self.assertIsNone(self.reg_values(SERVICES_KEY + MULTI_SERVICE))
        self.assertIsNone(self.reg_values(EVENT_KEY + MULTI_SERVICE))

    # a real service run ---------------------------------------------------------------------

    def item(self, key):
        """An item's value as a run with -t prints it."""
        r = self.agent("-t", key)
        m = re.search(r"\[\w\|(.*)\]$", r.stdout.strip())
        return m.group(1) if m else r.describe()

    def test_started_service_answers_and_stops_on_request(self):
        self.installed(SERVICE)
        # Installed, not started: stopped, by its key name (which is also its display name).
        self.assertEqual(self.item("service_state[%s]" % SERVICE), "6")
        self.assertEqual(self.item("service_state[nosuch %s]" % SERVICE), "255")
        r = self.agent("-s")
        if r.status != 0 and "[0x0000041D]" in r.stderr:
            # Wine's dispatcher sometimes cannot open a service that `sc` or the agent started
            # (its trace says "failed to open service"), so the start times out; the same
            # service started by the wine server itself runs. Nothing to stop in that case.
            self.assertTrue(self.lines(r)[0].startswith("ERROR: cannot start service [%s]: " % SERVICE))
            self.skipTest("Wine's service dispatcher did not take the start: " + r.stderr)
        self.assertEqual((r.status, self.lines(r)), (0, ["service [%s] started successfully" % SERVICE]),
                         r.describe())
        self.assertEqual(wait_for(lambda: ask(self.port, "agent.ping"), 30), "1")
        self.assertEqual(self.service_state(SERVICE), 4)
        self.assertEqual(ask(self.port, "agent.hostname"), HOST)
        # The running service reports itself.
        self.assertEqual(ask(self.port, "service_state[%s]" % SERVICE), "0")
        self.assertEqual(ask(self.port, "service_state[%s]" % SERVICE.upper()), "0")
        self.assertIn(SERVICE, ask(self.port, "services[automatic,running]").splitlines())

        r = self.agent("-x")
        self.assertEqual((r.status, self.lines(r)), (0, ["service [%s] stopped successfully" % SERVICE]),
                         r.describe())
        self.assertEqual(wait_for(lambda: self.service_state(SERVICE) == 1, 15), True)
        # The process ends a little later, when run_agent has seen the cleared flag.
        self.assertTrue(wait_for(lambda: ask(self.port, "agent.ping", 1) is None, 15))
        with open(self.log, errors="replace") as f:
            log = f.read()
        self.assertIn("Velkor Agent shutdown requested", log)
        requested = log.index("Velkor Agent shutdown requested")
        # The control handler's message, then the exit path's.
        self.assertGreaterEqual(len(STOPPED_LINE.findall(log[requested:])), 1, log)

        # A stopped service refuses a second stop.
        r = self.agent("-x")
        self.assertEqual(r.status, 255, r.describe())
        self.assertTrue(self.lines(r)[0].startswith("ERROR: cannot stop service [%s]: " % SERVICE), r.describe())

    # console fallback -----------------------------------------------------------------------

    def test_console_start_prints_the_attention_line_and_runs(self):
        err_path = os.path.join(self.work, "console.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([AGENT.runner, AGENT.path, "-c", self.conf_name], cwd=self.work,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            def stderr_text():
                with open(err_path, "rb") as f:
                    return agentproc.normalise(f.read())
            # Wine answers the dispatcher's connection attempt after about ten seconds.
            self.assertTrue(wait_for(lambda: ATTENTION in stderr_text(), 60), stderr_text())
            self.assertEqual(wait_for(lambda: ask(self.port, "agent.ping"), 30), "1", stderr_text())
            self.assertRegex(stderr_text(), r"%s \[\d+\]: \n\n%s\n" % (re.escape(AGENT.program_name),
                                                                      re.escape(ATTENTION)))
            self.assertIsNone(proc.poll())
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class FailureActions(unittest.TestCase):
    """-i tells the service manager to restart a dead agent. Wine's service manager accepts the
    failure actions but keeps none (QueryServiceConfig2W then fails with 124), and says so in a
    fixme line with the reset period it was given: that line, from a service manager of the
    test's own prefix started with that channel on, shows the call and its period. The actions
    themselves are checked natively (service_shell_test)."""

    def test_install_gives_the_service_manager_the_failure_actions(self):
        with open(AGENT.runner) as f:
            wine = re.search(r"exec '([^']+)'", f.read()).group(1)
        work = tempfile.mkdtemp(prefix="e2e_service_failure_", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, work, True)
        env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all,fixme+service",
                   LC_ALL="C.UTF-8", WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d")
        server = os.path.join(os.path.dirname(wine), "wineserver")
        self.addCleanup(subprocess.run, [server, "-k"], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        manager_log = os.path.join(work, "services.log")
        # The service manager that wineboot starts keeps wineboot's standard error.
        with open(manager_log, "wb") as out:
            subprocess.run([wine, "wineboot"], env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=out, timeout=240, check=True)
        with open(os.path.join(work, "agent.conf"), "w") as f:
            f.write("Server=127.0.0.1\nLogFile=agent.log\n")
        r = subprocess.run([wine, AGENT.path, "-c", "agent.conf", "-i"], env=dict(env, WINEDEBUG="-all"), cwd=work,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        stderr = agentproc.normalise(r.stderr)
        self.assertEqual(r.returncode, 0, stderr)
        self.assertIn("service [%s] installed successfully" % SERVICE, stderr)
        self.assertNotIn("failure actions update failed", stderr)

        def logged():
            with open(manager_log, "rb") as f:
                return agentproc.normalise(f.read())
        wait_for(lambda: "SERVICE_CONFIG_FAILURE_ACTIONS" in logged(), 15)
        self.assertIn("SERVICE_CONFIG_FAILURE_ACTIONS not implemented: period 86400 ", logged())


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner)
    if not AGENT.is_windows:
        print("the service shell is a Windows facility: nothing to test on this build")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
