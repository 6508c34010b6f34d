"""Command line of the agent binary: options, run modes, their output and exit status.

Usage: test_cli.py --agent <binary> [--runner <wine-run.sh>] [--native-agent <binary>]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402

AGENT = None
NATIVE = None

USAGE_ARGUMENTS = "[-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]"

HELP_OPTIONS = """Options:

  -c --config <config-file>  Absolute path to the configuration file
  -p --print                 Print known items and exit
  -t --test <item key>       Test specified item and exit
  -h --help                  Give this help
  -V --version               Display version number

Functions:

  -i --install          Install Velkor agent as service
  -d --uninstall        Uninstall Velkor agent from service
  -s --start            Start Velkor agent service
  -x --stop             Stop Velkor agent service
  -m --multiple-agents  Service name will include hostname
"""

VERSION_LINE = re.compile(
    r"Velkor Agent (Win64 \(service\)|Linux x86-64 \(daemon\)) v\d+(\.\d+)*(rc\d+)? "
    r"\(revision \d+\) \(\d{1,2} [A-Z][a-z]+ \d{4}\)\n")
COMPILATION_LINE = re.compile(r"Compilation time: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n")

# The built-in registry in registration order.
REGISTRY_KEYS = """
agent.hostname agent.ping agent.version system.localtime system.run web.page.get web.page.perf
web.page.regexp vfs.file.size vfs.file.time vfs.file.exists vfs.file.contents vfs.file.regexp
vfs.file.regmatch vfs.file.md5sum vfs.file.cksum net.dns net.dns.record net.tcp.dns
net.tcp.dns.query net.tcp.port system.hostname system.uname system.users.num log logrt eventlog
vfs.fs.size vfs.fs.discovery net.tcp.listen net.if.in net.if.out net.if.total net.if.discovery
net.if.list vm.memory.size proc.num system.cpu.util system.cpu.load system.cpu.num
system.swap.size system.uptime service_state services perf_counter proc_info __UserPerfCounter
net.tcp.service net.tcp.service.perf
""".split()

KEY_WIDTH = 45
NOT_SUPPORTED = " [m|VLK_NOTSUPPORTED]"


def item_line(key, value):
    return key.ljust(KEY_WIDTH) + value + "\n"


def item_starts(stdout):
    """The key column of every line that starts an item result (a text value may span lines)."""
    starts = []
    for line in stdout.split("\n"):
        column = line[:KEY_WIDTH]
        key = column.rstrip(" ")
        if (len(line) > KEY_WIDTH + 3 and key and " " not in key and column == key.ljust(KEY_WIDTH)
                and re.match(r" \[[udstm]\|", line[KEY_WIDTH:])):
            starts.append(column)
    return starts


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Relative paths inside the working directory read the same natively and under Wine.
        cls.work = tempfile.mkdtemp(prefix="e2e_cli_", dir=os.getcwd())
        cls.rel = os.path.relpath(cls.work)
        cls.missing = cls.path("missing.conf")
        cls.service_conf = cls.write("service.conf", "Server=127.0.0.1\nHostname=web01\n")
        # Its full path is longer than the installer's 260-character path buffer, so -i stops
        # before it creates anything: this test must never leave a service behind.
        deep = os.path.join("d" * 120, "e" * 120)
        os.makedirs(os.path.join(cls.work, deep))
        cls.install_conf = cls.write(os.path.join(deep, "service.conf"), "Server=127.0.0.1\nHostname=web01\n")
        cls.alias_conf = cls.write("alias.conf", "Alias=cli.alias:agent.ping\n")
        cls.long_host = "h" * 64
        cls.long_host_conf = cls.write("long.conf", "Server=127.0.0.1\nHostname=%s\n" % cls.long_host)
        cls._printed = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return cls.rel + "/" + name

    @classmethod
    def write(cls, name, text):
        with open(os.path.join(cls.work, name), "w") as f:
            f.write(text)
        return cls.path(name)

    def run_agent(self, *args):
        return AGENT.run(*args)

    def usage(self, agent=None):
        return "usage: %s %s\n" % ((agent or AGENT).program_name, USAGE_ARGUMENTS)

    def console_lines(self, stderr):
        """Console messages without their "<program> [<thread id>]: " prefix."""
        prefix = re.compile(r"^%s \[\d+\]: " % re.escape(AGENT.program_name))
        lines = []
        for line in stderr.splitlines():
            self.assertRegex(line, prefix)
            lines.append(prefix.sub("", line))
        return lines

    def print_items(self, *args, agent=None):
        """A run of -p (which runs every item with its test parameters: DNS lookups of
        example.com, connections to local ports 22 and 80) where nothing it asks answers: a
        native agent in an empty network namespace of its own (as root), or any agent under
        scripts/run-tests.sh, whose resolver file names only 127.0.0.1. Skips elsewhere."""
        agent = agent or AGENT
        if not agent.is_windows and os.geteuid() == 0 and shutil.which("unshare"):
            return agent.run(*args, prefix=["unshare", "--net"])
        if os.environ.get("VLK_TEST_RESOLVER"):
            return agent.run(*args)
        self.skipTest("-p would ask this machine's resolvers and its ports 22 and 80: run the test as root "
                      "(natively) or through scripts/run-tests.sh")

    def printed(self):
        """-p with no configuration, run once and shared."""
        if CommandLine._printed is None:
            CommandLine._printed = self.print_items("-c", self.missing, "-p")
        return CommandLine._printed

    def assertPrintsAllItems(self, result):
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual([c.rstrip(" ") for c in item_starts(result.stdout)], REGISTRY_KEYS, result.describe())
        self.assertTrue(result.stdout.endswith("\n"))

    def assertTestsOneKey(self, result, key, value):
        self.assertEqual((result.status, result.stdout), (0, item_line(key, value)), result.describe())

    # -h, -V ---------------------------------------------------------------------------------

    def test_help_text_and_status(self):
        for args in (["-h"], ["--help"], ["--he"], ["-c", self.missing, "-h"], ["-h", "-z"], ["-hp"]):
            with self.subTest(args=args):
                r = self.run_agent(*args)
                self.assertEqual(r.status, 255, r.describe())
                # -h ends the process at once: no file is read, later options are not looked at.
                self.assertEqual(r.stderr, "")
                version, rest = r.stdout.split("\n", 1)
                self.assertRegex(version + "\n", VERSION_LINE)
                self.assertEqual(rest, "\n" + self.usage() + "\n" + HELP_OPTIONS)

    def test_version_text_and_status(self):
        for args in (["-V"], ["--version"], ["-V", "-h"]):
            with self.subTest(args=args):
                r = self.run_agent(*args)
                self.assertEqual((r.status, r.stderr), (255, ""), r.describe())
                lines = r.stdout.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, r.describe())
                self.assertRegex(lines[0], VERSION_LINE)
                self.assertRegex(lines[1], COMPILATION_LINE)
        self.assertEqual(self.run_agent("-V").stdout.split("\n")[0], self.run_agent("-h").stdout.split("\n")[0])

    # option errors ----------------------------------------------------------------------------

    def test_option_errors_print_the_message_and_the_usage(self):
        cases = [
            (["-z"], "illegal vlk_option -- z"),
            (["-p", "-z"], "illegal vlk_option -- z"),
            (["-x", "-z"], "illegal vlk_option -- z"),  # the usage mode replaces the stop
            (["-i", "-pz"], "illegal vlk_option -- z"),
            (["--st"], "vlk_option `--st' is ambiguous"),
            (["--nosuch"], "unrecognized vlk_option `--nosuch'"),
            (["--print=1"], "vlk_option `--print' doesn't allow an argument"),
            (["-t"], "vlk_option requires an argument -- t"),
            (["--config"], "vlk_option `--config' requires an argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_agent("-c", self.service_conf, *args)
                self.assertEqual(r.status, 255, r.describe())
                self.assertEqual(r.stdout, self.usage())
                self.assertEqual(self.console_lines(r.stderr), [message])

    # service management -----------------------------------------------------------------------

    def test_service_modes_reach_their_operation(self):
        cases = [
            (["-i"], [], "install"),
            (["-p", "-i"], [], "install"),
            (["-i", "-p"], [], "install"),
            (["-t", "agent.ping", "-i"], [], "install"),
            (["-d"], [], "remove"),
            (["--uninstall"], [], "remove"),
            (["-s"], [], "start"),
            (["--sta"], [], "start"),
            (["-x"], [], "stop"),
            (["-z", "-x"], ["illegal vlk_option -- z"], "stop"),  # a later mode option replaces usage
            (["-s", "-x"], [], "stop"),
        ]
        for args, parser_messages, operation in cases:
            with self.subTest(args=args):
                conf = self.install_conf if operation == "install" else self.service_conf
                r = self.run_agent("-c", conf, *args)
                self.assertEqual((r.status, r.stdout), (255, ""), r.describe())
                lines = self.console_lines(r.stderr)
                self.assertEqual(lines[:len(parser_messages)], parser_messages)
                self.assertEqual(len(lines), len(parser_messages) + 1, r.describe())
                self.assertRegex(lines[-1], self.service_failure(operation, "Velkor Agent"))

    def service_failure(self, operation, name):
        """The first line of a management command that fails without any service installed."""
        if not AGENT.is_windows:
            return r"^ERROR: cannot %s service \[%s\]: " % (operation, re.escape(name))
        # The Windows installer refuses the over-long path; the other commands cannot open the service.
        if operation == "install":
            return r"^ERROR: cannot create service \[%s\]: \[0x000000CE\] " % re.escape(name)
        return r"^ERROR: cannot open service \[%s\]: \[0x00000424\] " % re.escape(name)

    def test_multiple_agents_names_carry_the_host_name(self):
        cut = ("Velkor Agent [" + self.long_host)[:63]
        for conf, args, name in [
            (self.install_conf, ["-m", "-i"], "Velkor Agent [web01]"),
            (self.service_conf, ["-x", "--multiple-agents"], "Velkor Agent [web01]"),
            (self.long_host_conf, ["-m", "-s"], cut),
        ]:
            with self.subTest(args=args, conf=conf):
                r = self.run_agent("-c", conf, *args)
                self.assertEqual(r.status, 255, r.describe())
                self.assertIn("service [%s]: " % name, r.stderr)

    # print and test ---------------------------------------------------------------------------

    def test_print_lists_every_built_in_key_in_registry_order(self):
        r = self.printed()
        self.assertPrintsAllItems(r)
        # With test parameters in use, the printed key is still only the name.
        self.assertIn(item_line("agent.ping", " [u|1]"), r.stdout)

    def test_print_wins_over_a_later_test_and_ignores_operands(self):
        for args in (["-p", "-t", "agent.ping"], ["foo", "-p"], ["-p", "-", "bar"], ["-p", "--", "-z", "-i"]):
            with self.subTest(args=args):
                r = self.print_items("-c", self.missing, *args)
                self.assertPrintsAllItems(r)
                self.assertNotIn("vlk_option", r.stderr)

    def test_test_mode_prints_one_result_line(self):
        cases = [
            (["-t", "agent.ping"], "agent.ping", " [u|1]"),
            (["-t", "agent.ping", "-p"], "agent.ping", " [u|1]"),  # -t came first
            (["--test", "agent.ping"], "agent.ping", " [u|1]"),
            (["--test=agent.ping"], "agent.ping", " [u|1]"),
            (["-tagent.ping", "foo"], "agent.ping", " [u|1]"),
            (["-t", "agent.ping[]"], "agent.ping[]", NOT_SUPPORTED),
            (["-t", "no.such.key"], "no.such.key", NOT_SUPPORTED),
            (["-t", "log[x]"], "log[x]", NOT_SUPPORTED),
            (["-t", "k" * 50], "k" * 50, NOT_SUPPORTED),  # long keys are not cut
        ]
        for args, key, value in cases:
            with self.subTest(args=args):
                self.assertTestsOneKey(self.run_agent("-c", self.missing, *args), key, value)

    def test_every_config_form_names_the_same_file(self):
        for name, expect in ((self.alias_conf, ("cli.alias", " [u|1]")), (self.missing, ("cli.alias", NOT_SUPPORTED))):
            for form in (["-c", name], ["-c" + name], ["--config=" + name], ["--config", name],
                         ["--config#" + name], ["--conf", name], ["-c", self.missing, "-c", name]):
                with self.subTest(form=form):
                    # The alias answers only when the file was read; a missing file is fine here.
                    self.assertTestsOneKey(self.run_agent(*form, "-t", "cli.alias"), *expect)
                    self.assertTestsOneKey(self.run_agent(*form, "-t", "agent.ping"), "agent.ping", " [u|1]")

    def test_a_config_file_that_is_no_regular_file_is_refused(self):
        # A device reads without end and a FIFO blocks in open: with a time limit, so that a
        # parser that spins or blocks fails the test instead of hanging it.
        agent = agentproc.Agent(AGENT.path, AGENT.runner, timeout=15)
        if AGENT.is_windows:
            specials = ["NUL"]
        else:
            fifo = os.path.join(self.work, "fifo.conf")
            os.mkfifo(fifo)
            specials = ["/dev/zero", self.path("fifo.conf")]
        for special in specials:
            include = self.write("include_special.conf", "Server=127.0.0.1\nInclude=%s\n" % special)
            for args in (["-c", special], ["-c", include], ["-c", include, "-t", "agent.ping"]):
                with self.subTest(args=args):
                    result = agent.run(*args)
                    self.assertEqual(result.status, 1, result.describe())
                    lines = self.console_lines(result.stderr)
                    self.assertEqual(len(lines), 1, result.describe())
                    self.assertTrue(lines[0].startswith("cannot open config file [%s]: [" % special), result.describe())

    def test_non_ascii_arguments_reach_the_agent_as_utf8(self):
        # Windows hands main() its arguments in the ANSI code page, where these names do not
        # exist: the configuration path and the key must come from the wide command line.
        if AGENT.is_windows and subprocess.run([sys.executable, "-c", "import locale\n"
                                                "locale.setlocale(locale.LC_ALL, 'C.UTF-8')"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            self.skipTest("no C.UTF-8 locale on this machine (Debian's libc-bin has it): Wine could not "
                          "read the command line as UTF-8")
        name = "\u043a\u043e\u043d\u0444\u0438\u0433.conf"
        conf = self.write(name, "Alias=\u043f\u0438\u043d\u0433:agent.ping\nHostname=web01\n")
        saved = os.environ.get("LANG")
        os.environ["LANG"] = "C.UTF-8"  # how Wine reads the Unix command line
        try:
            self.assertTestsOneKey(self.run_agent("-c", conf, "-t", "agent.hostname"), "agent.hostname", " [s|web01]")
            # The key column is 45 bytes wide, not 45 characters.
            key = "\u043f\u0438\u043d\u0433"
            result = self.run_agent("-c", conf, "-t", key)
            self.assertEqual((result.status, result.stdout),
                             (0, key + " " * (KEY_WIDTH - len(key.encode())) + " [u|1]\n"), result.describe())
        finally:
            if saved is None:
                del os.environ["LANG"]
            else:
                os.environ["LANG"] = saved

    # the Windows build against the native one --------------------------------------------------

    def test_windows_and_native_outputs_agree(self):
        if NATIVE is None:
            self.skipTest("no native agent to compare with")
        native_print = self.print_items("-c", self.missing, "-p", agent=NATIVE)
        # Values differ between hosts and from second to second; the key column and the
        # layout of each result line must not.
        self.assertEqual(item_starts(self.printed().stdout), item_starts(native_print.stdout))
        for key in ("agent.ping", "agent.version", "agent.ping[]", "log[x]", "no.such.key"):
            with self.subTest(key=key):
                ours = self.run_agent("-c", self.missing, "-t", key)
                theirs = NATIVE.run("-c", self.missing, "-t", key)
                self.assertEqual((ours.status, ours.stdout), (theirs.status, theirs.stdout))
        self.assertEqual(self.run_agent("-z").stdout.replace(AGENT.program_name, "velkor_agentd", 1),
                         NATIVE.run("-z").stdout.replace(NATIVE.program_name, "velkor_agentd", 1))


def main():
    global AGENT, NATIVE
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    AGENT = agentproc.Agent(args.agent, args.runner)
    if args.native_agent and args.runner and os.path.isfile(args.native_agent):
        NATIVE = agentproc.Agent(args.native_agent)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
