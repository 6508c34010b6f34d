"""File system and network interface items of the running agent against the system's own view.

Usage: test_fs_net_items.py --agent <binary> [--runner <wine-run.sh>]

One agent answers every case. Natively each value is compared with a source read in the same
test: statvfs and df, the mount table, `ip -s link` for the counters (within the traffic the
test itself sends over loopback), `ip link` for the interfaces and `ss -ltn` for a port the test
opens. Under Wine the same items are read through the Windows calls: the drives of the prefix,
the loopback interface, and the agent's own listening port.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
from test_passive import RunningAgent, ask, free_port  # noqa: E402

AGENT = None
SERVER = None
NS = "VLK_NOTSUPPORTED"


def get(key):
    return ask(SERVER.port, key, timeout=15)


def number(key):
    value = get(key)
    try:
        return float(value) if "." in value else int(value)
    except ValueError:
        raise AssertionError("%s: not a number: %r" % (key, value))


def discovery(key, macro):
    document = json.loads(get(key))
    return [entry[macro] for entry in document["data"]]


def lo_counters():
    """Bytes and packets of lo, received and sent, as `ip -s link` shows them (netlink)."""
    stats = json.loads(subprocess.check_output(["ip", "-s", "-j", "link", "show", "dev", "lo"]))[0]["stats64"]
    return {"in": (stats["rx"]["bytes"], stats["rx"]["packets"]),
            "out": (stats["tx"]["bytes"], stats["tx"]["packets"])}


def send_over_loopback(size):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with socket.create_connection(listener.getsockname()) as client:
            peer, _ = listener.accept()
            with peer:
                client.sendall(b"x" * size)
                client.shutdown(socket.SHUT_WR)
                received = 0
                while received < size:
                    received += len(peer.recv(65536))


def ss_listening(port):
    out = subprocess.check_output(["ss", "-ltnH", "sport = :%d" % port]).decode()
    return any(line.strip() for line in out.splitlines())


def listener_on(family, address):
    s = socket.socket(family)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((address, 0))
    s.listen(1)
    return s


def setUpModule():
    global SERVER
    SERVER = RunningAgent(AGENT)


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


class FileSystems(unittest.TestCase):
    def root(self):
        return "c:" if AGENT.is_windows else "/"

    def test_modes_add_up(self):
        root = self.root()
        # The free space of a disk in use (other tests write beside this one) moves between two
        # requests, and can come back between them (a file written and removed): "used" is
        # taken between two readings of "free", and the sum must hold on one of many readings
        # in which the two agree. A wrong "used" (say, counting the blocks reserved for root)
        # misses on every one.
        total = number("vfs.fs.size[%s,total]" % root)
        for _ in range(200):
            before, used, free = (number("vfs.fs.size[%s,%s]" % (root, m)) for m in ("free", "used", "free"))
            if before == free and used + free == total:
                break
            time.sleep(0.02)
        self.assertEqual(before, free, "the free space never held still for three requests")
        self.assertEqual(used + free, total)
        self.assertEqual(number("vfs.fs.size[%s]" % root), total)
        # The percentages move with the free space too: "pused" between two readings of "pfree".
        for _ in range(200):
            before, pused, pfree = (number("vfs.fs.size[%s,%s]" % (root, m)) for m in ("pfree", "pused", "pfree"))
            if before == pfree and abs(pused + pfree - 100.0) < 0.0005:
                break
            time.sleep(0.02)
        self.assertEqual(before, pfree, "the free space never held still for three requests")
        self.assertAlmostEqual(pfree + pused, 100.0, places=3)
        for key in ("vfs.fs.size[%s,Free]" % root, "vfs.fs.size[%s,total,x]" % root):
            self.assertEqual(get(key), NS, key)

    def test_against_statvfs_and_df(self):
        if AGENT.is_windows:
            # Wine's drive C: is the prefix's drive_c folder on the host.
            path = os.path.join(os.environ.get("WINEPREFIX", os.path.dirname(AGENT.runner) + "/prefix"), "drive_c")
            root = "C:\\"
        else:
            path = root = "/"
        st = os.statvfs(path)
        self.assertEqual(number("vfs.fs.size[%s,total]" % root), st.f_blocks * st.f_frsize)
        df = subprocess.check_output(["df", "-B1", "--output=size,avail", path]).decode().split()
        self.assertEqual(number("vfs.fs.size[%s,total]" % root), int(df[2]))
        # Free is what the agent's own (unprivileged) account may use: df's "avail", not f_bfree.
        self.assertLess(abs(number("vfs.fs.size[%s,free]" % root) - int(df[3])), 64 << 20)

    def test_missing_volume_fails(self):
        key = "vfs.fs.size[q:]" if AGENT.is_windows else "vfs.fs.size[/no/such/mount]"
        self.assertEqual(get(key), NS)
        if not AGENT.is_windows:
            # /proc has no blocks: no percentage of it.
            self.assertEqual(get("vfs.fs.size[/proc,pfree]"), NS)
            self.assertEqual(number("vfs.fs.size[/proc,total]"), 0)

    def test_discovery(self):
        def listed():
            return [(e["{#FSNAME}"], e["{#FSTYPE}"]) for e in json.loads(get("vfs.fs.discovery"))["data"]]

        if AGENT.is_windows:
            found = listed()
            prefix = os.environ.get("WINEPREFIX", os.path.dirname(AGENT.runner) + "/prefix")
            drives = sorted(d.upper() for d in os.listdir(os.path.join(prefix, "dosdevices"))
                            if re.fullmatch(r"[a-z]:", d))
            self.assertEqual(sorted(name for name, _ in found), drives)
            self.assertIn(("C:", "NTFS"), found)
            for name, fstype in found:
                self.assertRegex(fstype, r"^[A-Za-z0-9]+$", name)
        else:
            def mount_table():
                mounts = []
                with open("/proc/self/mounts") as table:
                    for line in table:
                        fields = line.split()
                        unescape = lambda s: re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), s)
                        mounts.append((unescape(fields[1]), fields[2]))
                return mounts

            # Programs beside this one mount and unmount (a network namespace is a mount of
            # its own): the agent's list is taken between two readings of the table, and must
            # equal it on one of many in which the two agree.
            for _ in range(50):
                before = mount_table()
                found = listed()
                mounts = mount_table()
                if before == mounts and found == mounts:
                    break
                time.sleep(0.1)
            self.assertEqual(before, mounts, "the mount table never held still for one request")
            self.assertEqual(found, mounts)
            findmnt = subprocess.check_output(["findmnt", "-n", "-o", "FSTYPE", "/"]).decode().split()
            self.assertIn(("/", findmnt[-1]), found)


class Interfaces(unittest.TestCase):
    def test_list_shows_loopback(self):
        lines = get("net.if.list").splitlines()
        loopback = [line for line in lines if line.startswith("Software Loopback ")]
        self.assertTrue(loopback, lines)
        self.assertRegex(loopback[0], r"^Software Loopback {9}enabled  127\.0\.0\.1 {7}\S")
        for line in lines:
            self.assertRegex(line, r"^.{25} (enabled |disabled|unknown ) (\S+ *|-) .+$")

    def test_names_types_and_states_against_ip_link(self):
        if AGENT.is_windows:
            self.skipTest("Wine's interface states are its own")
        links = json.loads(subprocess.check_output(["ip", "-j", "link", "show"]))
        names = [link["ifname"] for link in links]
        self.assertEqual(sorted(discovery("net.if.discovery", "{#IFNAME}")), sorted(names))
        lines = {line.rsplit(" ", 1)[1]: line for line in get("net.if.list").splitlines()}
        for link in links:
            state = "enabled " if "UP" in link["flags"] else "disabled"
            self.assertEqual(lines[link["ifname"]][26:34], state, link["ifname"])
            if link["link_type"] == "loopback":
                self.assertTrue(lines[link["ifname"]].startswith("Software Loopback"))
            elif link["link_type"] == "ether" and not os.path.exists("/sys/class/net/%s/wireless" % link["ifname"]):
                self.assertTrue(lines[link["ifname"]].startswith("Ethernet"))

    def test_loopback_counters_within_own_traffic(self):
        names = ["127.0.0.1"] if AGENT.is_windows else ["lo", "127.0.0.1"]
        send_over_loopback(1 << 20)
        for name in names:
            before = lo_counters()
            values = {(d, m): number("net.if.%s[%s,%s]" % (d, name, m))
                      for d in ("in", "out", "total") for m in ("bytes", "packets")}
            after = lo_counters()
            for mode, i in (("bytes", 0), ("packets", 1)):
                for d in ("in", "out"):
                    self.assertLessEqual(before[d][i], values[(d, mode)], (name, d, mode))
                    self.assertLessEqual(values[(d, mode)], after[d][i], (name, d, mode))
                self.assertLessEqual(before["in"][i] + before["out"][i], values[("total", mode)])
                self.assertLessEqual(values[("total", mode)], after["in"][i] + after["out"][i])
            # The 1 MiB sent above is in the counters at the least.
            self.assertGreaterEqual(values[("in", "bytes")], 1 << 20)

    def test_unknown_interface_or_mode_fails(self):
        for key in ("net.if.in[Unknown adapter]", "net.if.in[127.0.0.1,octets]", "net.if.out[127.0.0.1,Bytes]",
                    "net.if.total[127.0.0.1,bytes,x]", "net.if.in[LO]"):
            self.assertEqual(get(key), NS, key)


class TcpListen(unittest.TestCase):
    def test_agent_port_and_closed_port(self):
        self.assertEqual(get("net.tcp.listen[%d]" % SERVER.port), "1")
        # The item counts a listener on any address: the port is free on IPv4 and IPv6 alike.
        closed = free_port()
        self.assertEqual(get("net.tcp.listen[%d]" % closed), "0")
        for key in ("net.tcp.listen[65536]", "net.tcp.listen[www]", "net.tcp.listen[80 ]", "net.tcp.listen[1,2]"):
            self.assertEqual(get(key), NS, key)

    def test_against_ss(self):
        # Wine's TCP table shows the host's sockets; the Windows table is IPv4 only.
        listeners = [(socket.AF_INET, "127.0.0.1")]
        if not AGENT.is_windows:
            if agentproc.ipv6_loopback():
                listeners.append((socket.AF_INET6, "::1"))
            else:
                print("%s: net.tcp.listen is not checked on IPv6" % agentproc.NO_IPV6_LOOPBACK)
        for family, address in listeners:
            with self.subTest(address=address):
                s = listener_on(family, address)
                port = s.getsockname()[1]
                try:
                    self.assertTrue(ss_listening(port))
                    self.assertEqual(get("net.tcp.listen[%d]" % port), "1")
                finally:
                    s.close()
                self.assertFalse(ss_listening(port))
                self.assertEqual(get("net.tcp.listen[%d]" % port), "0")


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
