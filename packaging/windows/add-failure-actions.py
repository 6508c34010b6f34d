"""Adds the failure actions of the agent's service to a package that wixl built (wixl has no
element for them): a row of the MsiServiceConfigFailureActions table (Windows Installer 5)
and the MsiConfigureServices action that applies it, between InstallServices and
StartServices. The service manager then starts a dead agent again after a minute, twice,
and then leaves it; the count of failures starts again after a day. These are the values
"velkor_agentd.exe -i" sets.

Usage: add-failure-actions.py <msibuild> <package.msi>
"""

import subprocess
import sys

RESET_PERIOD_S = 86400
# (action, delay in ms) for the first, second and later failures: 1 restart, 0 none.
ACTIONS = [(1, 60000), (1, 60000), (0, 0)]
# On install and on reinstall (msidbServiceConfigEventInstall | msidbServiceConfigEventReinstall).
EVENTS = 1 | 4

QUERIES = [
    "CREATE TABLE `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL, `Event` SHORT NOT NULL, `ResetPeriod` LONG, `RebootMessage` CHAR(255), "
    "`Command` CHAR(255), `Actions` CHAR(255), `DelayActions` CHAR(255), `Component_` CHAR(72) NOT NULL "
    "PRIMARY KEY `MsiServiceConfigFailureActions`)",
    "INSERT INTO `MsiServiceConfigFailureActions` (`MsiServiceConfigFailureActions`, `Name`, `Event`, "
    "`ResetPeriod`, `Actions`, `DelayActions`, `Component_`) VALUES ('AgentService', 'Velkor Agent', %d, %d, "
    "'%s', '%s', 'Agent')" % (EVENTS, RESET_PERIOD_S, "[~]".join(str(a) for a, _ in ACTIONS),
                            "[~]".join(str(d) for _, d in ACTIONS)),
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)",
]


def main():
    msibuild, package = sys.argv[1:3]
    for query in QUERIES:
        subprocess.run([msibuild, package, "-q", query], check=True)


if __name__ == "__main__":
    main()
