"""User parameters, aliases and system.run through the agent's test mode (-c <conf> -t <key>).

Usage: test_userparams.py --agent <binary> [--runner <wine-run.sh>]
"""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402

AGENT = None
PRINTER = None  # the test program that keeps printing
PLANTED = None  # win64: a test program that must never run as cmd.exe

KEY_WIDTH = 45
UNSUPPORTED = "[m|VLK_NOTSUPPORTED]"
TIMEOUT = 3


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The agent runs inside this folder, so configuration files and files the commands
        # write are named relative to it, the same way natively and under Wine.
        cls.work = tempfile.mkdtemp(prefix="e2e_userparams_", dir=os.getcwd())
        win = AGENT.is_windows
        cls.shell = {
            "empty": "cmd /c rem" if win else "true",
            # A blank and a tab, then the line end, after the value; the configuration
            # reader trims the line, so the blanks must come from the command.
            "trailing": "echo 42 &rem" if win else "printf '42 \\t\\r\\n'",
            "slow": "ping -n 10 127.0.0.1" if win else "sleep 10",
            # 11 bytes every 5 milliseconds for 20 s, never a pause in the output.
            "chatty": "%s 4000 5" % (("Z:" + PRINTER.replace("/", "\\")) if win else PRINTER),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def conf(self, text):
        name = "%s.conf" % self.id().rsplit(".", 1)[-1]
        with open(os.path.join(self.work, name), "w") as f:
            f.write(text)
        return name

    def run_agent(self, conf, key):
        return AGENT.run("-c", conf, "-t", key, cwd=self.work)

    def value(self, conf, key):
        """The result part of the one line -t prints, e.g. "[t|test]"."""
        result = self.run_agent(conf, key)
        self.assertEqual(result.status, 0, result.describe())
        start = key.ljust(KEY_WIDTH) + " "
        self.assertTrue(result.stdout.startswith(start) and result.stdout.endswith("\n"), result.describe())
        return result.stdout[len(start):-1], result

    def assertValues(self, conf, cases):
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(self.value(conf, key)[0], expected)

    def assertStops(self, conf, key, message):
        result = self.run_agent(conf, key)
        self.assertEqual(result.status, 255, result.describe())
        self.assertEqual(result.stdout, "", result.describe())
        self.assertIn(message, result.stderr)

    # system.run -----------------------------------------------------------------------------

    def test_system_run_needs_remote_commands(self):
        for setting, expected in (("", UNSUPPORTED), ("EnableRemoteCommands=0\n", UNSUPPORTED),
                                  ("EnableRemoteCommands=1\n", "[t|test]")):
            with self.subTest(setting=setting):
                conf = self.conf(setting)
                self.assertEqual(self.value(conf, "system.run[echo test]")[0], expected)

    def test_system_run_modes_and_parameters(self):
        conf = self.conf("EnableRemoteCommands=1\n")
        self.assertValues(conf, [
            ("system.run[echo test,wait]", "[t|test]"),
            ("system.run[echo test,later]", UNSUPPORTED),
            ("system.run[echo test,nowait,x]", UNSUPPORTED),
            ("system.run[]", UNSUPPORTED),
        ])

    def test_nowait_answers_at_once_and_the_command_runs(self):
        conf = self.conf("EnableRemoteCommands=1\n")
        marker = os.path.join(self.work, "nowait.txt")
        self.assertEqual(self.value(conf, "system.run[echo started> nowait.txt,nowait]")[0], "[u|1]")
        # The shell creates the file before it writes to it: wait for the words, not the file.
        deadline = time.monotonic() + 20
        content = None
        while content != "started" and time.monotonic() < deadline:
            time.sleep(0.1)
            try:
                with open(marker) as f:
                    content = f.read().strip()
            except FileNotFoundError:
                pass
        self.assertEqual(content, "started")

    def test_log_remote_commands(self):
        for setting, logged in (("0", False), ("1", True)):
            with self.subTest(LogRemoteCommands=setting):
                conf = self.conf("EnableRemoteCommands=1\nLogRemoteCommands=%s\n" % setting)
                value, result = self.value(conf, "system.run[echo test]")
                self.assertEqual(value, "[t|test]")
                self.assertEqual("Executing command 'echo test'" in result.stderr, logged, result.describe())

    def test_command_past_timeout_fails_after_the_limit(self):
        conf = self.conf("EnableRemoteCommands=1\nTimeout=%d\n" % TIMEOUT)
        started = time.monotonic()
        value, result = self.value(conf, "system.run[%s]" % self.shell["slow"])
        elapsed = time.monotonic() - started
        self.assertEqual(value, UNSUPPORTED, result.describe())
        # The command itself would take about 9 seconds more; start-up costs come on top.
        self.assertGreaterEqual(elapsed, TIMEOUT - 0.5)
        self.assertLess(elapsed, TIMEOUT + 5)

    def test_user_parameter_that_keeps_printing_ends_at_the_limit(self):
        conf = self.conf("Timeout=2\nUserParameter=chatty,%s\n" % self.shell["chatty"])
        started = time.monotonic()
        value, result = self.value(conf, "chatty")
        elapsed = time.monotonic() - started
        self.assertEqual(value, UNSUPPORTED, result.describe())
        self.assertLess(elapsed, 2 + 5, result.describe())

    def test_command_processor_is_taken_from_the_system_folder(self):
        if PLANTED is None:
            self.skipTest("Windows only: cmd.exe looked for beside the agent and in the current folder")
        # A copy of the agent with a planted cmd.exe beside it, run from that same folder: both
        # places the search would look first. The real command processor must answer.
        folder = tempfile.mkdtemp(prefix="planted_", dir=self.work)
        shutil.copy(AGENT.path, os.path.join(folder, "velkor_agentd.exe"))
        shutil.copy(PLANTED, os.path.join(folder, "cmd.exe"))
        with open(os.path.join(folder, "agent.conf"), "w") as f:
            f.write("EnableRemoteCommands=1\nUserParameter=planted.check,echo real\n")
        agent = agentproc.Agent(os.path.join(folder, "velkor_agentd.exe"), AGENT.runner)
        for key in ("system.run[echo real]", "planted.check"):
            with self.subTest(key=key):
                result = agent.run("-c", "agent.conf", "-t", key, cwd=folder)
                self.assertEqual(result.stdout, key.ljust(KEY_WIDTH) + " [t|real]\n", result.describe())
                self.assertFalse(os.path.exists(os.path.join(folder, "planted_cmd_ran.txt")), result.describe())

    def test_hostname_item_runs_with_remote_commands_off(self):
        conf = self.conf("EnableRemoteCommands=0\nHostnameItem=system.run[hostname]\n")
        value, result = self.value(conf, "agent.hostname")
        self.assertEqual(value.lower(), "[s|%s]" % socket.gethostname()[:64].lower(), result.describe())
        # The request from a server is still refused.
        self.assertEqual(self.value(conf, "system.run[hostname]")[0], UNSUPPORTED)

    # User parameters ------------------------------------------------------------------------

    def test_user_parameter_values(self):
        conf = self.conf("\n".join([
            "UserParameter=echo.twice[*],echo $1 $1",
            "UserParameter=my.key,echo 1",
            "UserParameter=my.empty,%s" % self.shell["empty"],
            "UserParameter=my.trailing,%s" % self.shell["trailing"],
            "UserParameter=my.commas,echo a,b",
            "Alias=my.alias:echo.twice[xyz]",
        ]) + "\n")
        self.assertValues(conf, [
            ("echo.twice[abc]", "[t|abc abc]"),
            ("my.key", "[t|1]"),
            ("my.key[x]", UNSUPPORTED),
            ("my.empty", "[t|]"),
            ("my.trailing", "[t|42]"),
            ("my.commas", "[t|a,b]"),
            # User parameters are registered before the aliases that name them.
            ("my.alias", "[t|xyz xyz]"),
        ])

    def test_special_characters_in_parameters(self):
        lines = "UserParameter=echo.twice[*],echo $1 $1\n"
        refused = "Special characters '\\'\"`*?[]{}~$!&;()<>|#@' are not allowed in the parameters"
        for key in ("echo.twice[a@b]", "echo.twice[C:\\]"):
            with self.subTest(key=key):
                value, result = self.value(self.conf(lines), key)
                self.assertEqual(value, UNSUPPORTED)
                self.assertIn(refused, result.stderr)
        self.assertEqual(self.value(self.conf(lines + "UnsafeUserParameters=1\n"), "echo.twice[a@b]")[0],
                         "[t|a@b a@b]")

    def test_malformed_keys_are_skipped(self):
        conf = self.conf("UserParameter=my.key[a],echo 1\nUserParameter=my key,echo 1\n"
                         "UserParameter=my.ok,echo ok\n")
        value, result = self.value(conf, "my.ok")
        self.assertEqual(value, "[t|ok]")
        self.assertIn('failed to add UserParameter "my.key[a]": invalid key', result.stderr)
        self.assertIn('failed to add UserParameter "my key": parsing error', result.stderr)
        self.assertEqual(self.value(conf, "my.key")[0], UNSUPPORTED)

    def test_duplicates_stop_the_agent(self):
        self.assertStops(self.conf("UserParameter=agent.ping,echo 1\n"), "agent.ping",
                         'failed to add UserParameter "agent.ping": duplicate key')
        self.assertStops(self.conf("UserParameter=my.key[*],echo 1\nUserParameter=my.key,echo 2\n"), "my.key",
                         'failed to add UserParameter "my.key": duplicate key')
        self.assertStops(self.conf("Alias=a:agent.ping\nAlias=a:agent.version\n"), "a",
                         'failed to add Alias "a": duplicate name')

    def test_alias_names_are_cut_to_118_characters(self):
        name = "".join("abcdefghij"[i % 10] for i in range(130))
        conf = self.conf("Alias=%s:agent.ping\n" % name)
        self.assertValues(conf, [
            (name[:118], "[u|1]"),
            (name, UNSUPPORTED),
            (name[:117], UNSUPPORTED),
        ])


def main():
    global AGENT, PRINTER, PLANTED
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner)
    PRINTER = os.path.abspath(rest[rest.index("--printer") + 1])
    del rest[rest.index("--printer"):rest.index("--printer") + 2]
    if "--planted" in rest:
        PLANTED = os.path.abspath(rest[rest.index("--planted") + 1])
        del rest[rest.index("--planted"):rest.index("--planted") + 2]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
