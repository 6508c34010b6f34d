"""The Windows installer: its own tables (what Windows Installer does with them), its version
against -V and the version resource of the .exe, and, under Wine's Windows Installer in the
test prefix, a silent install with the public properties, an upgrade and the removal.

Not verified under Wine (wine-gap): the quoted program path in the service's ImagePath (Wine
writes it bare, so the command line is judged by the ServiceInstall and File tables, and the
installed one only up to the quotes); the script actions on Windows' own JScript engine and
FileSystemObject (they run on Wine's); the event viewer showing records through the
installed event source (Wine keeps no event-log records). Seen under Wine: the older
package's removal within an upgrade runs as a plain removal, so it deletes an unchanged
configuration (and the log) and the newer package writes the same file again; Windows skips
that action during an upgrade (UPGRADINGPRODUCTCODE). A changed file is kept either way.

Usage: test_msi.py --msi <package> --stage <folder of its files> --wixl ... --msiinfo ...
       --msibuild ... --failure-actions <add-failure-actions.py> --windres ... --wxs <source>
       --agent <velkor_agentd.exe> --runner <wine-run.sh> Package|Install
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import agentproc  # noqa: E402
from agentproc import wait_for, ask_or_none as ask, free_port  # noqa: E402

ARGS = None
SERVICE = "Velkor Agent"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE
EVENT_KEY = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\System\\" + SERVICE
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
CONFIG_LINE = '--config "[INSTALLDIR]velkor_agentd.conf"'


def text(data):
    return data.replace(b"\r\n", b"\n").decode("utf-8", errors="replace")


def table(name):
    """Rows of an MSI table as dicts, from msiinfo's export (names, types, key, rows)."""
    out = subprocess.run([ARGS.msiinfo, "export", ARGS.msi, name], check=True, stdout=subprocess.PIPE).stdout
    lines = text(out).split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def agent_version():
    r = subprocess.run([ARGS.runner, ARGS.agent, "-V"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       timeout=120)
    m = re.match(r"Velkor Agent Win64 \(service\) v(\S+) \(revision \d+\)", text(r.stdout))
    assert m, text(r.stdout)
    return m.group(1)


class Package(unittest.TestCase):
    def test_service_is_registered_with_the_command_line_of_install(self):
        services = table("ServiceInstall")
        self.assertEqual(len(services), 1)
        s = services[0]
        self.assertEqual((s["Name"], s["DisplayName"], s["Description"]),
                         (SERVICE, SERVICE, "Provides system monitoring"))
        # Own process, automatic start, normal error control; the account that CheckProperties
        # takes from SERVICEACCOUNT (empty, so LocalSystem, unless another is given).
        self.assertEqual((s["ServiceType"], s["StartType"], s["ErrorControl"], s["StartName"], s["Password"]),
                         ("16", "2", "1", "[VlkServiceAccount]", ""))
        # Windows Installer writes the quoted key file of the component, a blank, the
        # arguments: "<folder>\velkor_agentd.exe" --config "<folder>\velkor_agentd.conf".
        self.assertEqual(s["Arguments"], CONFIG_LINE)
        files = {f["File"]: f for f in table("File")}
        agent = files["velkor_agentd.exe"]
        component = {c["Component"]: c for c in table("Component")}[s["Component_"]]
        self.assertEqual((agent["FileName"], agent["Component_"]), ("velkor_agentd.exe", s["Component_"]))
        self.assertEqual((component["KeyPath"], component["Directory_"]), ("velkor_agentd.exe", "INSTALLDIR"))
        folders = {d["Directory"]: d for d in table("Directory")}
        self.assertEqual((folders["INSTALLDIR"]["DefaultDir"], folders["INSTALLDIR"]["Directory_Parent"]),
                         ("Velkor Agent", "ProgramFiles64Folder"))
        # Started at install, stopped at install and removal, deleted at removal, awaited.
        control = table("ServiceControl")
        self.assertEqual([(c["Name"], c["Event"], c["Wait"]) for c in control], [(SERVICE, "163", "1")])

    def test_failure_actions_and_the_account_property(self):
        # Restart after a minute, twice, then nothing; the count starts again after a day.
        actions = table("MsiServiceConfigFailureActions")
        self.assertEqual([(a["Name"], a["Event"], a["ResetPeriod"], a["Actions"], a["DelayActions"], a["Component_"],
                           a["RebootMessage"], a["Command"]) for a in actions],
                         [(SERVICE, "5", "86400", "1[~]1[~]0", "60000[~]60000[~]0", "Agent", "", "")])
        sequence = {r["Action"]: r for r in table("InstallExecuteSequence")}
        order = [int(sequence[a]["Sequence"]) for a in ("CheckProperties", "InstallServices", "MsiConfigureServices",
                                                        "GrantLogAccess", "StartServices")]
        self.assertEqual(order, sorted(order))
        self.assertEqual(sequence["GrantLogAccess"]["Condition"], 'NOT REMOVE~="ALL"')
        actions = {a["Action"]: a for a in table("CustomAction")}
        # Deferred and not impersonated (3072), a JScript function of a stored script (5).
        self.assertEqual(int(actions["GrantLogAccess"]["Type"]) & 0xC07, 0xC05)
        # The account is remembered for an upgrade without the property.
        values = {(r["Key"].rstrip("\\"), r["Name"]): r["Value"] for r in table("Registry")}
        self.assertEqual(values[("SOFTWARE\\Velkor\\Velkor Agent", "ServiceAccount")], "[SERVICEACCOUNT]")
        searches = {r["Signature_"]: r for r in table("RegLocator")}
        self.assertEqual(searches["OldServiceAccount"]["Name"], "ServiceAccount")

    def test_event_source_is_registered(self):
        values = {(r["Key"].rstrip("\\"), r["Name"]): (r["Root"], r["Value"]) for r in table("Registry")}
        key = EVENT_KEY.replace("HKLM\\System", "SYSTEM")
        self.assertEqual(values[(key, "TypesSupported")], ("2", "#7"))
        self.assertEqual(values[(key, "EventMessageFile")], ("2", "[INSTALLDIR]velkor_agentd.exe"))

    def test_versions_agree_with_the_agent(self):
        version = agent_version()
        number = re.match(r"\d+\.\d+\.\d+", version).group(0)
        properties = {p["Property"]: p["Value"] for p in table("Property")}
        self.assertEqual(properties["ProductVersion"], number)
        self.assertTrue(properties["UpgradeCode"].startswith("{"))
        # A newer package with this upgrade code replaces this one; an older one is refused.
        upgrades = {u["ActionProperty"]: u for u in table("Upgrade")}
        self.assertEqual(upgrades["WIX_UPGRADE_DETECTED"]["VersionMax"], number)
        rc = text(subprocess.run([ARGS.windres, "-i", ARGS.agent, "-O", "rc"], check=True,
                                 stdout=subprocess.PIPE).stdout)
        self.assertIn(" FILEVERSION %s, 0" % number.replace(".", ", "), rc)
        self.assertIn(" PRODUCTVERSION %s, 0" % number.replace(".", ", "), rc)
        self.assertIn('VALUE "FileVersion", "%s"' % version, rc)
        self.assertIn('VALUE "ProductVersion", "%s"' % version, rc)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No .exe in the working folder, so that Wine's own msiexec, sc and reg are found.
        cls.work = tempfile.mkdtemp(prefix="e2e_msi_", dir=os.getcwd())
        prefix = re.search(r"WINEPREFIX='([^']+)'", open(ARGS.runner).read()).group(1)
        cls.folder = os.path.join(prefix, "drive_c", "Program Files", "Velkor Agent")
        cls.conf = os.path.join(cls.folder, "velkor_agentd.conf")
        cls.log = os.path.join(cls.folder, "velkor_agentd.log")
        # The newer version: the same source and files, a higher version number.
        cls.newer = os.path.join(cls.work, "newer.msi")
        major, minor, patch = re.match(r"(\d+)\.(\d+)\.(\d+)", agent_version()).groups()
        cls.newer_version = "%s.%s.%d" % (major, minor, int(patch) + 1)
        subprocess.run([ARGS.wixl, "-a", "x64", "-D", "Version=" + cls.newer_version,
                        "-o", cls.newer, ARGS.wxs], cwd=ARGS.stage, check=True)
        subprocess.run([sys.executable, ARGS.failure_actions, ARGS.msibuild, cls.newer], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertFalse(os.path.exists(self.folder), "a Velkor Agent is already installed in the test prefix")
        self.addCleanup(self.force_remove)

    def wine(self, *args):
        r = subprocess.run([ARGS.runner] + list(args), cwd=self.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return r.returncode, text(r.stdout)

    def msiexec(self, *args):
        status, _ = self.wine("msiexec", *args, "/qn", "/l*v", os.path.join(self.work, "msiexec.log"))
        return status

    def msiexec_log(self):
        with open(os.path.join(self.work, "msiexec.log"), "rb") as f:
            return f.read().decode("utf-16", errors="replace") if f.peek(2)[:2] == b"\xff\xfe" else text(f.read())

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def service_state(self):
        status, out = self.wine("sc", "query", SERVICE)
        m = re.search(r"STATE\s+:\s+(\d+)", out)
        return int(m.group(1)) if status == 0 and m else None

    def reg(self, key):
        status, out = self.wine("reg", "query", key)
        if status != 0:
            return None
        return {m.group(1): m.group(3) for m in re.finditer(r"^    (\S.*?)    (REG_\w+)    (.*)$", out, re.M)}

    def products(self):
        status, out = self.wine("reg", "query", UNINSTALL_KEY)
        return re.findall(r"\{[0-9A-F-]+\}", out) if status == 0 else []

    def force_remove(self):
        # Whatever a failed step left: an automatic-start service would start again with
        # every later wine server, and the next test expects an empty folder.
        for package in (self.newer, ARGS.msi):
            if self.service_state() is None and not os.path.exists(self.folder):
                break
            self.msiexec("/x", package)
        if self.service_state() is not None:
            self.wine("sc", "stop", SERVICE)
            wait_for(lambda: self.service_state() in (1, None), 15)
            self.wine("sc", "delete", SERVICE)
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_install_upgrade_and_removal_keep_a_changed_configuration(self):
        port = free_port()
        self.assertEqual(self.msiexec("/i", ARGS.msi, "SERVER=127.0.0.1", "SERVERACTIVE=127.0.0.1:%d" % free_port(),
                                      "HOSTNAME=msi-e2e-host", "LISTENPORT=%d" % port), 0, self.msiexec_log())
        self.assertEqual(sorted(os.listdir(self.folder))[:2], ["velkor_agentd.conf", "velkor_agentd.exe"])
        with open(self.conf, "rb") as f:
            written = f.read()
        lines = text(written).split("\n")
        for line in ("Server=127.0.0.1", "Hostname=msi-e2e-host", "ListenPort=%d" % port,
                     "LogFile=C:\\Program Files\\Velkor Agent\\velkor_agentd.log"):
            self.assertEqual(lines.count(line), 1, line)
        self.assertEqual(len([l for l in lines if l.startswith("ServerActive=")]), 1)

        # The service runs as installed and answers on the given port.
        self.assertEqual(wait_for(lambda: ask(port, "agent.ping"), 60), "1")
        self.assertEqual(self.service_state(), 4)
        self.assertEqual(ask(port, "agent.hostname"), "msi-e2e-host")
        self.assertTrue(wait_for(lambda: "Starting Velkor Agent [msi-e2e-host]." in self.read_log(), 15))
        image = self.reg(SERVICE_KEY)["ImagePath"]
        # wine-gap: Windows quotes the program path; Wine leaves it bare.
        self.assertRegex(image, r'^"?C:\\Program Files\\Velkor Agent\\velkor_agentd\.exe"? --config '
                                r'"C:\\Program Files\\Velkor Agent\\velkor_agentd\.conf"$')
        self.assertEqual(self.reg(EVENT_KEY)["EventMessageFile"], "C:\\Program Files\\Velkor Agent\\velkor_agentd.exe")
        first = self.products()
        self.assertEqual(len(first), 1)
        # LocalSystem by default, which needs no right of its own: no account name is handed
        # to the service manager (Wine's installer writes it as an empty name).
        self.assertIn(self.reg(SERVICE_KEY)["ObjectName"], ("", "LocalSystem"))
        self.assertNotIn("the right to write", self.msiexec_log())

        # The administrator changes the file; the newer package replaces the older one in place.
        changed = written + b"# DebugLevel raised by the administrator\r\nDebugLevel=4\r\n"
        with open(self.conf, "wb") as f:
            f.write(changed)
        self.assertEqual(self.msiexec("/i", self.newer), 0, self.msiexec_log())
        self.assertIn("keeping C:\\Program Files\\Velkor Agent\\velkor_agentd.conf", self.msiexec_log())
        with open(self.conf, "rb") as f:
            self.assertEqual(f.read(), changed)
        second = self.products()
        self.assertEqual(len(second), 1)
        self.assertNotEqual(second, first)
        self.assertEqual(self.reg("HKLM\\Software\\Velkor\\Velkor Agent")["Version"], self.newer_version)
        self.assertEqual(wait_for(lambda: ask(port, "agent.ping"), 60), "1")

        # Removal stops and deletes the service and its event source and removes the files,
        # but not the changed configuration.
        self.assertEqual(self.msiexec("/x", self.newer), 0, self.msiexec_log())
        self.assertIsNone(self.service_state())
        self.assertIsNone(self.reg(EVENT_KEY))
        self.assertTrue(wait_for(lambda: ask(port, "agent.ping", 1) is None, 15))
        self.assertEqual(os.listdir(self.folder), ["velkor_agentd.conf"])
        self.assertEqual(self.products(), [])

    def test_a_less_privileged_account_is_kept_by_an_upgrade_and_may_write_the_log(self):
        port = free_port()
        self.assertEqual(self.msiexec("/i", ARGS.msi, "SERVER=127.0.0.1", "LISTENPORT=%d" % port,
                                      "SERVICEACCOUNT=localservice"), 0, self.msiexec_log())
        self.assertEqual(self.reg(SERVICE_KEY)["ObjectName"], "NT AUTHORITY\\LocalService")
        self.assertIn("gave NT AUTHORITY\\LocalService the right to write "
                      "C:\\Program Files\\Velkor Agent\\velkor_agentd.log", self.msiexec_log())
        # wine-gap: Wine runs every service as the prefix's one user, and its icacls changes no
        # permission; that the service starts shows only that the account reached the service.
        self.assertEqual(wait_for(lambda: ask(port, "agent.ping"), 60), "1")
        # An upgrade without the property keeps the account.
        self.assertEqual(self.msiexec("/i", self.newer), 0, self.msiexec_log())
        self.assertEqual(self.reg(SERVICE_KEY)["ObjectName"], "NT AUTHORITY\\LocalService")
        self.assertEqual(wait_for(lambda: ask(port, "agent.ping"), 60), "1")
        self.assertEqual(self.msiexec("/x", self.newer), 0, self.msiexec_log())
        self.assertIsNone(self.service_state())

    def test_unchanged_configuration_goes_with_the_removal(self):
        # Properties given to the first install only: the upgrade remembers them, so the
        # removal still recognises the file as the one it wrote.
        port = free_port()
        self.assertEqual(self.msiexec("/i", ARGS.msi, "SERVER=127.0.0.1", "LISTENPORT=%d" % port), 0,
                         self.msiexec_log())
        self.assertEqual(self.msiexec("/i", self.newer), 0, self.msiexec_log())
        self.assertEqual(wait_for(lambda: ask(port, "agent.ping"), 60), "1")
        self.assertEqual(self.msiexec("/x", self.newer), 0, self.msiexec_log())
        self.assertFalse(os.path.exists(self.folder), os.listdir(self.folder) if os.path.exists(self.folder) else "")

    def test_property_cannot_add_a_configuration_line(self):
        for prop in ("HOSTNAME=host\nServer=0.0.0.0/0", "SERVER=127.0.0.1\rStartAgents=0", "LISTENPORT=10050 x",
                     "SERVICEACCOUNT=Administrator", "SERVICEACCOUNT=NT SERVICE\\Other"):
            with self.subTest(prop=prop):
                self.assertNotEqual(self.msiexec("/i", ARGS.msi, prop), 0)
                self.assertFalse(os.path.exists(self.folder))
                self.assertIsNone(self.service_state())
                self.assertEqual(self.products(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("msi", "stage", "wixl", "msiinfo", "msibuild", "failure-actions", "windres", "wxs", "agent",
                 "runner"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.msi = os.path.abspath(ARGS.msi)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
