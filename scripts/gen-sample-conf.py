#!/usr/bin/env python3
"""Writes the configuration a package installs, from the bundled conf/velkor_agentd.conf.

  gen-sample-conf.py windows SOURCE OUT.conf OUT.js   the Windows sample (CR LF line ends) and
                                                      the installer's script with it inside
  gen-sample-conf.py debian SOURCE OUT.conf           /etc/velkor_agentd.conf of the .deb

Only the lines that suit a local run in the foreground change: the log goes where the
installed agent may write it, and Hostname is left to the host's own name.
"""

import json
import os
import sys

WINDOWS_LOG = "C:\\Program Files\\Velkor Agent\\velkor_agentd.log"
DEBIAN_LOG = "/var/log/velkor-agent/velkor_agentd.log"


def convert(lines, log_file):
    out = []
    seen = set()
    for line in lines:
        key = line.split("=", 1)[0] if "=" in line and not line.startswith("#") else None
        if key == "LogFile":
            line = "LogFile=" + log_file
        elif key == "Hostname":
            line = "# Hostname="
        if key:
            seen.add(key)
        out.append(line)
    if not {"LogFile", "Hostname"} <= seen:
        sys.exit("%s: the source has no active LogFile or Hostname line" % sys.argv[0])
    return out


def write(path, text, newline):
    with open(path, "w", encoding="ascii", newline=newline) as f:
        f.write(text)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("windows", "debian"):
        sys.exit(__doc__)
    with open(sys.argv[2], encoding="ascii") as f:
        lines = f.read().splitlines()
    if sys.argv[1] == "debian":
        write(sys.argv[3], "\n".join(convert(lines, DEBIAN_LOG)) + "\n", "\n")
        return
    text = "\n".join(convert(lines, WINDOWS_LOG)) + "\n"
    write(sys.argv[3], text, "\r\n")
    # The installer's script gets the same text, so that it can lay the file and later tell
    # an unchanged one from one the administrator edited.
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "windows", "config.js")
    with open(script, encoding="ascii") as f:
        body = f.read()
    write(sys.argv[4], "var SAMPLE = %s;\r\n%s" % (json.dumps(text.replace("\n", "\r\n")), body), "\n")


if __name__ == "__main__":
    main()
