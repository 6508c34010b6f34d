"""net.dns and net.dns.record against a real DNS server in a network namespace of their own.

Usage: test_dns.py --agent <binary> [--runner <wine-run.sh>] [--native-agent <binary>]

dnsmasq serves a zone from its own configuration on 127.0.0.1 port 53 inside the namespace,
whose resolver file points at it, so the agent's system-resolver path asks it for real (the
Windows build through a wine server inside the namespace). Each key is evaluated with -t.
When a native agent is given beside the Windows build, both answer every key in the same
namespace and their lines must be equal.

Peers that answer UDP truncated and then drip, stay silent or answer over TCP show that the
retry over TCP ends within the request's deadline.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import netns  # noqa: E402

AGENT = None
NATIVE = None
NAMESPACE = None
SERVERS = []
NOT_SUPPORTED = " [m|VLK_NOTSUPPORTED]"
KEY_WIDTH = 45

ZONE_CONF = """\
port=53
bind-interfaces
no-resolv
no-hosts
log-facility=-
listen-address={address}
auth-server=ns.vlk.test,{address}
auth-zone=vlk.test,192.0.2.0/24,2001:db8::/32
auth-zone=example.com
auth-soa=2026122401,hostmaster.vlk.test,1200,180,1209600,600
host-record=ns.vlk.test,192.0.2.53
host-record=host.vlk.test,{host_address}
host-record=mail.vlk.test,192.0.2.25
cname=alias.vlk.test,host.vlk.test
mx-host=vlk.test,mail.vlk.test,10
srv-host=_ldap._tcp.vlk.test,host.vlk.test,389,20,60
txt-record=txt.vlk.test,"v=1","x"
host-record=v6.vlk.test,2001:db8:0:0:1:0:0:1
host-record=v6b.vlk.test,2001:0db8:0000:0001:0000:0000:0000:0000
"""

# What the system's resolver (dnsmasq on 127.0.0.1) answers: the record lines, columns and all.
RECORDS = [
    ("net.dns.record[,host.vlk.test,A]", "host.vlk.test        A        192.0.2.10"),
    ("net.dns.record[,alias.vlk.test,CNAME]", "alias.vlk.test       CNAME    host.vlk.test"),
    # An A query for an alias answers the alias and then the address, in that order.
    ("net.dns.record[,alias.vlk.test,a]",
     "alias.vlk.test       CNAME    host.vlk.test\nhost.vlk.test        A        192.0.2.10"),
    ("net.dns.record[,vlk.test,SOA]",
     "vlk.test             SOA      ns.vlk.test hostmaster.vlk.test 2026122401 1200 180 1209600 600"),
    ("net.dns.record[,vlk.test]",
     "vlk.test             SOA      ns.vlk.test hostmaster.vlk.test 2026122401 1200 180 1209600 600"),
    ("net.dns.record[,10.2.0.192.in-addr.arpa,PTR]", "10.2.0.192.in-addr.arpa PTR      host.vlk.test"),
    ("net.dns.record[,vlk.test,mx]", "vlk.test             MX       10 mail.vlk.test"),
    ("net.dns.record[,txt.vlk.test,TXT]", 'txt.vlk.test         TXT      "v=1 x"'),
    ("net.dns.record[,_ldap._tcp.vlk.test,SRV]", "_ldap._tcp.vlk.test  SRV      20 60 389 host.vlk.test"),
    ("net.tcp.dns.query[,host.vlk.test,A]", "host.vlk.test        A        192.0.2.10"),
    # IPv6 addresses in their standard text: the first longest run of zero words is "::".
    ("net.dns.record[,v6.vlk.test,AAAA]", "v6.vlk.test          AAAA     2001:db8::1:0:0:1"),
    ("net.tcp.dns.query[,v6b.vlk.test,aaaa]", "v6b.vlk.test         AAAA     2001:db8:0:1::"),
    # No zone and no type: the SOA record of the default zone.
    ("net.dns.record[,,]",
     "example.com          SOA      ns.vlk.test hostmaster.vlk.test 2026122401 1200 180 1209600 600"),
]
NS_RECORDS = [
    ("net.dns.record[,vlk.test,NS]", "vlk.test             NS       ns.vlk.test"),
]
# A second server on 127.0.0.2 knows host.vlk.test under another address.
OTHER_SERVER = "127.0.0.2"
OTHER_HOST_LINE = "host.vlk.test        A        192.0.2.99"
# A server that takes every query and never answers.
SILENT_SERVER = "127.0.0.4"
SILENT_PROGRAM = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
"""
# A server that refuses every query.
REFUSING_SERVER = "127.0.0.8"
REFUSING_PROGRAM = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(4096)
    s.sendto(q[:2] + bytes([0x81, 0x85]) + q[4:6] + bytes(6) + q[12:], peer)
"""

# Peers that answer every UDP query truncated, so that the question is asked again over TCP,
# where each behaves in its own way: drips its answer a byte at a time, takes the question and
# says nothing, or answers in full (with an address dnsmasq does not have).
DRIPPING_SERVER = "127.0.0.5"
TCP_SILENT_SERVER = "127.0.0.6"
TCP_ANSWERING_SERVER = "127.0.0.7"
TRUNCATING_PROGRAM = """
import socket, struct, sys, threading, time
address, mode = sys.argv[1], sys.argv[2]

def question_end(q):
    i = 12
    while q[i]:
        i += q[i] + 1
    return i + 5

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    ready.set()
    while True:
        q, peer = s.recvfrom(4096)
        # Response, authoritative, truncated, recursion desired and available; the question
        # only. (A resolver passes over an empty answer that is neither authoritative nor
        # recursive, as from a lame server.)
        s.sendto(q[:2] + bytes([0x87, 0x80]) + q[4:6] + bytes(6) + q[12:question_end(q)], peer)

def serve(c):
    try:
        c.settimeout(60)
        n = struct.unpack(">H", c.recv(2))[0]
        q = b""
        while len(q) < n:
            q += c.recv(n - len(q))
        if mode == "silent":
            time.sleep(60)
        elif mode == "drip":
            # 4000 bytes announced, then one byte every 0.2 s for a minute.
            c.sendall(struct.pack(">H", 4000))
            for _ in range(300):
                c.sendall(b"\\x00")
                time.sleep(0.2)
        else:
            answer = (q[:2] + bytes([0x81, 0x80]) + q[4:6] + bytes([0, 1, 0, 0, 0, 0]) + q[12:question_end(q)]
                      + bytes([0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 77]))
            c.sendall(struct.pack(">H", len(answer)) + answer)
            time.sleep(1)
    except OSError:
        pass
    finally:
        c.close()

ready = threading.Event()
threading.Thread(target=udp, daemon=True).start()
t = socket.socket()
t.bind((address, 53))
t.listen(16)
ready.wait()
print("ready", flush=True)
while True:
    c, _ = t.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def item_line(key, value):
    return key.ljust(KEY_WIDTH) + value + "\n"


def text_value(text):
    return " [t|%s]" % text


def as_text(records):
    return [(key, text_value(text)) for key, text in records]


def query_packet(name):
    header = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return header + labels + b"\x00" + struct.pack(">HH", 6, 1)


def wait_dns(address, timeout=20.0):
    """Until the server at address answers a query (asked from inside the namespace)."""
    probe = ("import socket,sys,time\n"
             "p=%r\nend=time.monotonic()+%f\n"
             "while time.monotonic()<end:\n"
             "    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(0.5)\n"
             "    try:\n"
             "        s.sendto(p,(%r,53)); s.recvfrom(4096); sys.exit(0)\n"
             "    except OSError: time.sleep(0.1)\n"
             "    finally: s.close()\n"
             "sys.exit(1)\n" % (query_packet("vlk.test"), timeout, address))
    if NAMESPACE.run([sys.executable, "-c", probe], timeout=timeout + 30).returncode != 0:
        raise AssertionError("dnsmasq on %s does not answer" % address)


def start_dnsmasq(address, host_address):
    conf = os.path.join(NAMESPACE.tmp, "dnsmasq-%s.conf" % address)
    with open(conf, "w", encoding="ascii") as f:
        f.write(ZONE_CONF.format(address=address, host_address=host_address))
    log = open(os.path.join(NAMESPACE.tmp, "dnsmasq-%s.log" % address), "wb")
    proc = NAMESPACE.popen(["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                            "--pid-file="], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    SERVERS.append(proc)
    wait_dns(address)


def run_key(agent, key, ns=None):
    """Evaluates one key with -t inside the namespace: (status, stdout, seconds taken)."""
    ns = ns or NAMESPACE
    if agent.is_windows:
        command = [ns.wine_runner, agent.path]
        env = ns.wine_env()
    else:
        command = [agent.path]
        env = None
    started = time.monotonic()
    proc = ns.run(command + ["-c", "missing.conf", "-t", key], env=env, stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, cwd=ns.tmp)
    took = time.monotonic() - started
    return proc.returncode % 256, agentproc.normalise(proc.stdout), took


def setUpModule():
    global NAMESPACE
    NAMESPACE = netns.TestNamespace("dns")
    NAMESPACE.__enter__()
    try:
        start_dnsmasq("127.0.0.1", "192.0.2.10")
        start_dnsmasq(OTHER_SERVER, "192.0.2.99")
        silent = NAMESPACE.popen([sys.executable, "-c", SILENT_PROGRAM, SILENT_SERVER], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE)
        SERVERS.append(silent)
        if silent.stdout.readline().strip() != b"ready":
            raise AssertionError("the silent server did not start")
        refusing = NAMESPACE.popen([sys.executable, "-c", REFUSING_PROGRAM, REFUSING_SERVER],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        SERVERS.append(refusing)
        if refusing.stdout.readline().strip() != b"ready":
            raise AssertionError("the refusing server did not start")
        for address, mode in ((DRIPPING_SERVER, "drip"), (TCP_SILENT_SERVER, "silent"),
                              (TCP_ANSWERING_SERVER, "answer")):
            peer = NAMESPACE.popen([sys.executable, "-c", TRUNCATING_PROGRAM, address, mode],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            SERVERS.append(peer)
            if peer.stdout.readline().strip() != b"ready":
                raise AssertionError("the truncating server on %s did not start" % address)
        start_wine(NAMESPACE)
    except BaseException:
        tearDownModule()
        raise


def start_wine(ns):
    """Starts the wine server of the namespace for the Windows build, so that no key pays for it."""
    if AGENT.is_windows:
        # The first program of the new server starts Wine's own services, which keep the
        # output streams they inherit open as long as the server runs: not ours to read.
        env = ns.wine_env(runner=AGENT.runner)
        ns.run([ns.wine_runner, "cmd", "/c", "rem"], env=env, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, cwd=ns.tmp)


def tearDownModule():
    global NAMESPACE
    if NAMESPACE is not None:
        for proc in SERVERS:
            NAMESPACE.stop(proc)
        NAMESPACE.close()
        NAMESPACE = None


class DnsCase(unittest.TestCase):
    def check_keys(self, cases):
        """Every key answers its value; a native agent beside the Windows build answers the same."""
        for key, value in cases:
            with self.subTest(key=key):
                status, out, _ = run_key(AGENT, key)
                self.assertEqual((status, out), (0, item_line(key, value)))
                if NATIVE is not None:
                    self.assertEqual(run_key(NATIVE, key)[:2], (status, out), "native and Windows lines differ")


class SystemResolver(DnsCase):
    def test_answered_or_not(self):
        self.check_keys([
            ("net.dns[,vlk.test]", " [u|1]"),
            ("net.dns[,vlk.test,SOA,,]", " [u|1]"),
            ("net.tcp.dns[,host.vlk.test,A]", " [u|1]"),
            ("net.dns[,nosuch.vlk.test,A]", " [u|0]"),  # a name the zone does not have
            ("net.dns[,vlk.test,A]", " [u|0]"),         # a name without records of the type
            ("net.dns[,unknown-zone.test]", " [u|0]"),  # a zone nobody serves
            ("net.dns[,v6.vlk.test,AAAA]", " [u|1]"),
            ("net.tcp.dns[,v6.vlk.test,AAAA]", " [u|1]"),
            ("net.dns[,host.vlk.test,AAAA]", " [u|0]"),     # only an IPv4 address
            ("net.dns[,vlk.test,SOA,1,1,1]", NOT_SUPPORTED),
        ])

    def test_record_lines(self):
        self.check_keys(as_text(RECORDS) + [
            ("net.dns.record[,nosuch.vlk.test,A]", NOT_SUPPORTED),
            ("net.dns.record[,host.vlk.test,AAAA]", NOT_SUPPORTED),  # no such record
        ])

    def test_ns_lines(self):
        self.check_keys(as_text(NS_RECORDS))

    def test_a_silent_or_refusing_resolver_does_not_hide_the_next(self):
        # The system's resolver list in turn: one that never answers, or one that refuses every
        # query, before the second dnsmasq (host.vlk.test under its own address); and the
        # refusing one alone.
        resolv = os.path.join(NAMESPACE.etc_dir, "resolv.conf")
        with open(resolv, encoding="ascii") as f:
            saved = f.read()
        key = "net.dns.record[,host.vlk.test,A]"
        try:
            for servers, value in (((SILENT_SERVER, OTHER_SERVER), text_value(OTHER_HOST_LINE)),
                                   ((REFUSING_SERVER, OTHER_SERVER), text_value(OTHER_HOST_LINE)),
                                   ((REFUSING_SERVER,), NOT_SUPPORTED)):
                with self.subTest(servers=servers):
                    with open(resolv, "w", encoding="ascii") as f:
                        f.write("".join("nameserver %s\n" % server for server in servers))
                    status, out, took = run_key(AGENT, key)
                    self.assertEqual((status, out), (0, item_line(key, value)))
                    print("\n%s with %s took %.1f s" % (key, " ".join(servers), took), file=sys.stderr)
        finally:
            with open(resolv, "w", encoding="ascii") as f:
                f.write(saved)


class NamedServer(DnsCase):
    """A key that names a DNS server asks that server, not the system's resolvers."""

    def test_the_named_server_answers_from_its_own_data(self):
        self.check_keys([
            ("net.dns[127.0.0.1,vlk.test]", " [u|1]"),
            ("net.dns[%s,host.vlk.test,A]" % OTHER_SERVER, " [u|1]"),
            ("net.dns.record[%s,host.vlk.test,A]" % OTHER_SERVER, text_value(OTHER_HOST_LINE)),
            ("net.dns.record[%s,host.vlk.test,A,2,2]" % OTHER_SERVER, text_value(OTHER_HOST_LINE)),
            ("net.dns.record[127.0.0.1,host.vlk.test,A]", text_value(RECORDS[0][1])),
            ("net.dns.record[127.0.0.1,v6.vlk.test,AAAA]", text_value("v6.vlk.test          AAAA     2001:db8::1:0:0:1")),
            ("net.dns[%s,v6b.vlk.test,AAAA,1,1]" % OTHER_SERVER, " [u|1]"),
            # The agent takes a named server's answer apart itself: NS lines on both targets.
            ("net.dns.record[127.0.0.1,vlk.test,NS]", text_value(NS_RECORDS[0][1])),
        ])

    def test_a_server_that_does_not_answer_gives_0(self):
        # No route to 192.0.2.53 in the namespace; nothing listens on 127.0.0.3 port 53. The
        # system's resolver answers the same keys without a server.
        self.check_keys([
            ("net.dns[192.0.2.53,vlk.test]", " [u|0]"),
            ("net.dns[192.0.2.53,vlk.test,SOA,1,1]", " [u|0]"),
            ("net.dns[127.0.0.3,host.vlk.test,A,1,1]", " [u|0]"),
            ("net.dns.record[192.0.2.53,vlk.test]", NOT_SUPPORTED),
            # Not an IPv4 address: no server to ask.
            ("net.dns[ns.vlk.test,vlk.test]", " [u|0]"),
        ])

    def test_a_silent_server_is_given_up_after_timeout_times_count(self):
        key = "net.dns[%s,vlk.test,SOA,1,2]" % SILENT_SERVER
        status, out, took = run_key(AGENT, key)
        self.assertEqual((status, out), (0, item_line(key, " [u|0]")))
        if not AGENT.is_windows:
            # Two tries of one second each, and the start of the process.
            self.assertGreater(took, 1.5, out)
            self.assertLess(took, 2 + 5, out)
        print("\n%s took %.1f s" % (key, took), file=sys.stderr)


class TruncatedAnswer(DnsCase):
    """A truncated UDP answer is asked again over TCP, within the deadline of the request."""

    def test_the_tcp_answer_is_taken(self):
        self.check_keys([
            ("net.dns.record[%s,vlk.test,A]" % TCP_ANSWERING_SERVER,
             text_value("vlk.test             A        192.0.2.77")),
            ("net.dns[%s,vlk.test,A,1,1]" % TCP_ANSWERING_SERVER, " [u|1]"),
        ])

    def test_a_dripping_or_silent_tcp_peer_is_given_up_at_the_deadline(self):
        # timeout x count = 2 s; 5 x 3 = 15 s is cut at Timeout (3 s, the default). Each peer
        # would hold the query for a minute, silent or dripping. The start of the
        # process comes on top: more of it under Wine.
        margin = 12 if AGENT.is_windows else 4
        for server in (DRIPPING_SERVER, TCP_SILENT_SERVER):
            for params, bound in (("1,2", 2), ("5,3", 3)):
                key = "net.dns[%s,vlk.test,A,%s]" % (server, params)
                with self.subTest(key=key):
                    status, out, took = run_key(AGENT, key)
                    self.assertEqual((status, out), (0, item_line(key, " [u|0]")))
                    self.assertLess(took, bound + margin, out)
                    print("\n%s took %.1f s" % (key, took), file=sys.stderr)
        key = "net.dns.record[%s,vlk.test,A,1,2]" % DRIPPING_SERVER
        self.assertEqual(run_key(AGENT, key)[:2], (0, item_line(key, NOT_SUPPORTED)))

    def test_the_system_resolvers_tcp_retry_ends_at_timeout(self):
        # A namespace of its own, whose only resolver (127.0.0.1) truncates and then drips.
        with netns.TestNamespace("dnstc") as ns:
            peer = ns.popen([sys.executable, "-c", TRUNCATING_PROGRAM, "127.0.0.1", "drip"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            self.assertEqual(peer.stdout.readline().strip(), b"ready")
            start_wine(ns)
            # The resolver's own time-out and tries (5 s x 2) are cut at Timeout (3 s); the
            # start of the process comes on top, more of it under Wine.
            margin = 8 if AGENT.is_windows else 4
            for key, value in (("net.dns[,vlk.test,A]", " [u|0]"), ("net.dns.record[,vlk.test,A]", NOT_SUPPORTED)):
                with self.subTest(key=key):
                    status, out, took = run_key(AGENT, key, ns)
                    self.assertEqual((status, out), (0, item_line(key, value)))
                    self.assertLess(took, 3 + margin, out)
                    print("\n%s (system resolver) took %.1f s" % (key, took), file=sys.stderr)


def main():
    global AGENT, NATIVE
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    if os.geteuid() != 0 or not shutil.which("ip") or not os.path.exists("/usr/sbin/dnsmasq"):
        print("needs root, ip and dnsmasq", file=sys.stderr)
        sys.exit(77)
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    if runner and args.native_agent and os.path.exists(args.native_agent):
        NATIVE = agentproc.Agent(args.native_agent)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
