"""Network items against real daemons and small doubles, all inside a network namespace.

Usage: test_net.py --agent <binary> [--runner <wine-run.sh>]   (as root; skipped otherwise)

One namespace per run holds nginx, sshd, vsftpd, dovecot (pop3 and imap), opensmtpd,
busybox telnetd and chronyd (NTP, over UDP), each on its own configuration and a free port,
the doubles (threads of this process, which enters the namespace) and the agent under test. An address whose
packets are dropped shows that every connect ends within Timeout.
"""

import concurrent.futures
import os
import select
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402
import netns  # noqa: E402

AGENT = None
NS = None
PEERS = None
RUNNING = None

# Long enough that a check which ends after Timeout stands well apart, on a busy machine,
# from one that takes twice as long, and that the real daemons have time to greet.
TIMEOUT = 8
# A Windows agent started from a console waits for the service dispatcher first.
START_TIMEOUT = 90
DROPPED = "10.77.0.1"
NTP_SERVER_TIME = 1700000000  # seconds since 1970 that the NTP double reports


def write(path, text, mode=None):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


# --- doubles ---------------------------------------------------------------------------

class Double:
    """A TCP peer on 127.0.0.1 in the namespace; each connection runs `talk(conn)`, and what
    the agent sent on it is kept in `received` (one entry per connection)."""

    def __init__(self, talk, port=0):
        self.talk = talk
        self.received = []
        self.lock = threading.Lock()
        double = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(TIMEOUT + 5)
                try:
                    data = double.talk(self.request)
                except OSError:
                    data = b""
                with double.lock:
                    double.received.append(data)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def take(self):
        """What the agent sent on the last connection, once that connection is over."""
        agentproc.wait_for(lambda: self.received, 10, step=0.05)
        with self.lock:
            data, self.received = (self.received[-1] if self.received else None), []
        return data

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_until_close(conn, limit=2.0):
    conn.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def greeting(text, listen=2.0):
    """Greets and keeps what the agent sends until it closes or is silent for `listen` s."""
    def talk(conn):
        conn.sendall(text)
        return read_until_close(conn, listen)
    return talk


def silent(conn):
    return read_until_close(conn, TIMEOUT + 5)


def http_reply(conn):
    """Reads one request and answers it; the request is what is kept."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbytes\n\r\n\r\n")
    return data


def ntp_timestamp(seconds):
    whole = int(seconds)
    return struct.pack(">II", whole, int((seconds - whole) * 2 ** 32))


def ntp_packet(head, stratum):
    """A reply: leap/version/mode byte, stratum, and the double's clock as receive and transmit time."""
    return (bytes([head, stratum, 8, 0]) + bytes(28) + ntp_timestamp(NTP_SERVER_TIME + 2208988800 + 0.75)
            + ntp_timestamp(NTP_SERVER_TIME + 2208988800 + 0.8))


class NtpDouble:
    """A UDP peer on 127.0.0.1 in the namespace. Each request is kept in `received`; the reply
    (None: none) goes back from the peer's own socket, or from `reply_from` (address, port)
    when that is given, as a stray or forged datagram would."""

    def __init__(self, reply, reply_from=None):
        self.reply = reply
        self.received = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sender = self.sock
        if reply_from is not None:
            self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sender.bind(reply_from)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                request, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            self.received.append(request)
            if self.reply is not None:
                self.sender.sendto(self.reply, peer)

    def close(self):
        self.sock.close()
        if self.sender is not self.sock:
            self.sender.close()


IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251


def telnet_talk(*pieces, listen=1.0):
    """Sends the pieces (bytes, or a pause in seconds) and keeps everything the agent sent
    until it closes or is silent for `listen` seconds."""
    def talk(conn):
        for piece in pieces:
            if isinstance(piece, float):
                time.sleep(piece)
            else:
                conn.sendall(piece)
        return read_until_close(conn, listen)
    return talk


def babbler(conn):
    """Talks on and on without ever prompting, until the agent closes; gives up after a minute,
    so that an agent which listens for as long as it is talked to fails rather than hangs."""
    end = time.monotonic() + 60
    try:
        while time.monotonic() < end:
            conn.sendall(b"news of the day\r\n")
            # The pause doubles as the watch for the agent's close.
            readable, _, _ = select.select([conn], [], [], 0.05)
            if readable and not conn.recv(4096):
                break
    except OSError:
        pass
    return b""


# --- real daemons ----------------------------------------------------------------------

class Peers:
    """The daemons and doubles of the namespace, with their ports."""

    def __init__(self, ns):
        self.ns = ns
        self.dir = ns.tmp
        self.ports = {}
        self.doubles = {}
        self.start_nginx()
        self.start_sshd()
        self.start_vsftpd()
        self.start_dovecot()
        self.start_smtpd()
        self.start_telnetd()
        for name, port in self.ports.items():
            if not netns.wait_port_in(ns, port, 30):
                raise AssertionError("%s does not listen on port %d; see %s" % (name, port, self.dir))

    def port(self, name):
        while True:
            port = netns.free_port_in(self.ns)
            if port not in self.ports.values():
                self.ports[name] = port
                return port

    def daemon(self, name, argv):
        log = open(os.path.join(self.dir, name + ".out"), "wb")
        self.ns.popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def start_nginx(self):
        port = self.port("http")
        www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(www, "docs"))
        write(os.path.join(www, "index.html"), "front page\n")
        write(os.path.join(www, "docs", "page.html"), "a page on a path\n")
        # Over 65535 bytes with the headers: web.page.get cuts it, web.page.regexp reads on.
        write(os.path.join(www, "big.txt"), "x" * 99990 + "\nTHE END\n")
        write(os.path.join(www, "posix.txt"), "id=1234 zqx qxxz a word here\n")
        d = self.dir
        write(os.path.join(d, "nginx.conf"),
              "user root; daemon off; master_process off; pid %s/nginx.pid; error_log %s/nginx.err;\n"
              "events { worker_connections 64; }\n"
              "http { access_log off; client_body_temp_path %s/t1; proxy_temp_path %s/t2;\n"
              "  fastcgi_temp_path %s/t3; uwsgi_temp_path %s/t4; scgi_temp_path %s/t5;\n"
              "  server { listen 127.0.0.1:%d; root %s; } }\n" % (d, d, d, d, d, d, d, port, www))
        self.daemon("nginx", ["/usr/sbin/nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")])

    def start_sshd(self):
        port = self.port("ssh")
        key = os.path.join(self.dir, "ssh_host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        conf = os.path.join(self.dir, "sshd_config")
        write(conf, "ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nUsePAM no\n" % (port, key))
        # sshd insists on its privilege separation folder /run/sshd: it gets one on a /run of
        # its own (the namespace's processes have a mount namespace of their own), so the
        # machine's /run stays as it is.
        self.daemon("sshd", ["sh", "-c", 'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && exec "$@"',
                             "sh", "/usr/sbin/sshd", "-D", "-e", "-f", conf])

    def start_vsftpd(self):
        port = self.port("ftp")
        empty = os.path.join(self.dir, "ftp-empty")
        os.makedirs(empty)
        conf = os.path.join(self.dir, "vsftpd.conf")
        write(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
              "anonymous_enable=NO\nlocal_enable=YES\nsecure_chroot_dir=%s\nseccomp_sandbox=NO\n"
              "xferlog_enable=NO\n" % (port, empty))
        self.daemon("vsftpd", ["/usr/sbin/vsftpd", conf])

    def start_dovecot(self):
        pop = self.port("pop")
        imap = self.port("imap")
        d = os.path.join(self.dir, "dovecot")
        os.makedirs(d)
        conf = os.path.join(self.dir, "dovecot.conf")
        write(conf, "base_dir = %s\nstate_dir = %s\nlog_path = %s/dovecot.log\nprotocols = pop3 imap\n"
              "listen = 127.0.0.1\nssl = no\nmail_location = mbox:%s/mail\n"
              "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
              "userdb {\n  driver = static\n  args = uid=root gid=root home=%s/mail\n}\n"
              "service pop3-login {\n  inet_listener pop3 {\n    port = %d\n  }\n}\n"
              "service imap-login {\n  inet_listener imap {\n    port = %d\n  }\n}\n"
              % (d, d, d, d, d, pop, imap))
        self.daemon("dovecot", ["/usr/sbin/dovecot", "-F", "-c", conf])

    def start_smtpd(self):
        port = self.port("smtp")
        conf = os.path.join(self.dir, "smtpd.conf")
        write(conf, "listen on 127.0.0.1 port %d\nmatch from any for any reject\n" % port, 0o600)
        # Its control socket (/run/smtpd.sock) and queue (/var/spool/smtpd) have fixed paths:
        # a mount namespace of its own gives it private ones, so that runs side by side do
        # not find each other's.
        run = os.path.join(self.dir, "smtpd-run")
        spool = os.path.join(self.dir, "smtpd-spool")
        os.makedirs(run)
        os.makedirs(spool)
        script = "mount --bind %s /run && mount --bind %s /var/spool && exec /usr/sbin/smtpd -d -f %s" % (
            run, spool, conf)
        self.daemon("smtpd", ["unshare", "--mount", "--propagation", "private", "sh", "-c", script])

    def start_telnetd(self):
        # inetutils telnetd serves one connection on its standard input, as inetd starts it;
        # a double of inetd hands it each connection and ends it by its PID afterwards.
        # (busybox telnetd passes some option answers on to login, which may echo them
        # after the prompt.)
        def inetd(conn):
            proc = subprocess.Popen(["/usr/sbin/telnetd"], stdin=conn.fileno(), stdout=conn.fileno(),
                                    stderr=subprocess.DEVNULL, close_fds=True)
            try:
                proc.wait(timeout=TIMEOUT + 5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            return b""
        self.doubles["telnetd"] = Double(inetd)
        self.ports["telnet"] = self.doubles["telnetd"].port

    def start_chronyd(self):
        """chronyd as a server of its own local clock on a free UDP port of 127.0.0.1; it
        neither sets the clock nor asks any other server. The port, once it answers."""
        port = self.port("ntp")
        d = os.path.join(self.dir, "chrony")
        os.makedirs(d)
        conf = os.path.join(d, "chrony.conf")
        write(conf, "port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
              "driftfile %s/drift\npidfile %s/chronyd.pid\n" % (port, d, d))
        self.daemon("chronyd", ["/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", conf])
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.5)
        try:
            end = time.monotonic() + 30
            while time.monotonic() < end:
                probe.sendto(bytes([0x23]) + bytes(47), ("127.0.0.1", port))
                try:
                    if len(probe.recvfrom(4096)[0]) >= 48:
                        return port
                except OSError:
                    time.sleep(0.2)
        finally:
            probe.close()
        raise AssertionError("chronyd does not answer on port %d; see %s" % (port, d))

    def double(self, name, talk, port=0):
        self.doubles[name] = Double(talk, port)
        return self.doubles[name].port

    def close(self):
        for double in self.doubles.values():
            double.close()


# --- the agent -------------------------------------------------------------------------

class RunningAgent:
    def __init__(self, agent, ns):
        self.work = os.path.join(ns.tmp, "agent")
        os.makedirs(self.work)
        self.port = netns.free_port_in(ns)
        while self.port in PEERS.ports.values():
            self.port = netns.free_port_in(ns)
        self.log_path = os.path.join(self.work, "agent.log")
        write(os.path.join(self.work, "agent.conf"),
              "Server=127.0.0.1\nListenPort=%d\nListenIP=127.0.0.1\nLogFile=agent.log\nStartAgents=3\n"
              "DebugLevel=4\nTimeout=%d\nLogFileSize=0\n" % (self.port, TIMEOUT))
        if agent.is_windows:
            env = ns.wine_env(runner=agent.runner)
            command = [ns.wine_runner, agent.path, "-c", "agent.conf"]
        else:
            env = None
            command = [agent.path, "-c", "agent.conf"]
        self.ns = ns
        self.stderr_path = os.path.join(self.work, "stderr.txt")
        with open(self.stderr_path, "wb") as stderr:
            self.proc = ns.popen(command, cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=stderr)
        if not agentproc.wait_for(lambda: self.proc.poll() is not None or self.ask_or_none("agent.ping") == "1",
                                  START_TIMEOUT) or self.proc.poll() is not None:
            raise AssertionError("agent did not answer on port %d\n%s" % (self.port, self.log()))

    def ask_or_none(self, key, timeout=3.0):
        return agentproc.ask_or_none(self.port, key, timeout=timeout)

    def ask(self, key):
        reply = self.ask_or_none(key, timeout=TIMEOUT + 20)
        if reply is None:
            raise AssertionError("no reply to %r" % key)
        return reply

    def stop(self):
        """Stops the agent as a service stop would; a sanitizer report on its way out fails."""
        self.ns.stop(self.proc, grace=30)
        with open(self.stderr_path, "rb") as f:
            stderr = agentproc.normalise(f.read())
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                       "runtime error:"):
            if marker in stderr:
                raise AssertionError("the agent reported:\n" + stderr)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return agentproc.normalise(f.read())
        except OSError:
            return ""


def setUpModule():
    global NS, PEERS, RUNNING
    NS = netns.TestNamespace("net")
    NS.__enter__()
    try:
        NS.enter()  # this process's sockets and threads are the namespace's from here on
        NS.add_dropped_address(DROPPED)
        PEERS = Peers(NS)
        # The byte-checking web peer stands on port 80, so the default port is seen too.
        PEERS.double("web80", http_reply, port=80)
        RUNNING = RunningAgent(AGENT, NS)
    except BaseException:
        tearDownPeers()
        raise


def tearDownModule():
    try:
        if RUNNING is not None:
            RUNNING.stop()
    finally:
        tearDownPeers()


def tearDownPeers():
    if PEERS is not None:
        PEERS.close()
    if NS is not None:
        NS.close()


# --- the tests -------------------------------------------------------------------------

def port_of(name):
    return PEERS.ports[name] if name in PEERS.ports else PEERS.doubles[name].port


class TcpServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        PEERS.double("nntp", greeting(b"200 news server ready\r\n"))
        PEERS.double("wrong", greeting(b"554 not for you\r\n"))
        PEERS.double("silent", silent)
        cls.closed = netns.free_port_in(NS)

    def test_each_service_against_its_daemon_a_closed_port_and_a_wrong_greeting(self):
        services = [("ssh", "ssh"), ("smtp", "smtp"), ("ftp", "ftp"), ("pop", "pop"), ("imap", "imap"),
                    ("http", "http"), ("tcp", "http"), ("nntp", "nntp"), ("telnet", "telnet")]
        for service, peer in services:
            with self.subTest(service=service):
                port = port_of(peer)
                self.assertEqual(RUNNING.ask("net.tcp.service[%s,127.0.0.1,%d]" % (service, port)), "1")
                perf = float(RUNNING.ask("net.tcp.service.perf[%s,,%d]" % (service, port)))
                self.assertGreaterEqual(perf, 0.0001)
                self.assertLess(perf, TIMEOUT + 1)
                self.assertEqual(RUNNING.ask("net.tcp.service[%s,,%d]" % (service, self.closed)), "0")
                self.assertEqual(RUNNING.ask("net.tcp.service.perf[%s,,%d]" % (service, self.closed)), "0.000000")
                if service not in ("http", "tcp"):
                    self.assertEqual(RUNNING.ask("net.tcp.service[%s,,%d]" % (service, port_of("wrong"))), "0")
                    self.assertEqual(RUNNING.ask("net.tcp.service.perf[%s,,%d]" % (service, port_of("wrong"))),
                                     "0.000000")
                    PEERS.doubles["wrong"].take()

    def test_what_each_dialogue_sends(self):
        cases = [
            ("smtp", b"220 mail ready\r\n", b"QUIT\n"),
            ("ftp", b"220 files\r\n", b"QUIT\n"),
            ("pop", b"+OK ready\r\n", b"QUIT\n"),
            ("nntp", b"200 news\r\n", b"QUIT\n"),
            ("imap", b"* OK ready\r\n", b"a1 LOGOUT\n"),
            ("ssh", b"SSH-1.99-Cisco-1.25\r\n", b"SSH-1.99-velkor_agent\n"),
            ("ssh", b"SSH-2.0-OpenSSH_5.3\r\n", b"SSH-2.0-velkor_agent\n"),
            ("ssh", b"HELLO there\r\n", b"0\n"),
            ("smtp", b"554 go away\r\n", b""),
            ("http", b"", b""),
            ("tcp", b"", b""),
        ]
        for service, greet, expected in cases:
            with self.subTest(service=service, greeting=greet):
                # The agent closes once it has said its part (or has nothing to say), and a
                # busy agent may take a while to say it.
                port = PEERS.double("bytes", greeting(greet, listen=TIMEOUT + 5))
                value = RUNNING.ask("net.tcp.service[%s,,%d]" % (service, port))
                self.assertEqual(PEERS.doubles.pop("bytes").take(), expected)
                self.assertEqual(value, "0" if expected in (b"", b"0\n") and service not in ("http", "tcp") else "1")

    def test_parameters(self):
        ns = "VLK_NOTSUPPORTED"
        cases = [
            ("net.tcp.service[tcp]", ns),                       # the port is required
            ("net.tcp.service[tcp,,%d]" % port_of("http"), "1"),
            ("net.tcp.service[http,,abc]", ns),
            ("net.tcp.service[http,,99999]", ns),
            ("net.tcp.service[http,,]", "1"),                   # port 80: the web double
            ("net.tcp.service[http]", "1"),
            ("net.tcp.service[http,,123456789]", "1"),          # too long: the default port
            ("net.tcp.service[SSH,,%d]" % port_of("ssh"), ns),  # names are case-sensitive
            ("net.tcp.service[sshsshsshsshsshs]", ns),          # 16 characters
            ("net.tcp.service[gopher]", ns),
            ("net.tcp.service[ssh,,%d,x]" % port_of("ssh"), ns),
            ("net.tcp.service.perf[tcp]", ns),
            ("net.tcp.port[,%d]" % port_of("http"), "1"),
            ("net.tcp.port[127.0.0.1,%d]" % self.closed, "0"),
            ("net.tcp.port[,80]", "1"),
            ("net.tcp.port[localhost]", ns),
            ("net.tcp.port[,99999]", ns),
            ("net.tcp.port[,65536]", ns),
            ("net.tcp.port[,80,x]", ns),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(RUNNING.ask(key), expected)
        PEERS.doubles["web80"].received.clear()


class NtpTest(unittest.TestCase):
    """NTP is asked over UDP: chronyd of the namespace, and doubles whose replies must not count."""

    @classmethod
    def setUpClass(cls):
        cls.doubles = []
        cls.chrony_port = PEERS.start_chronyd()

    @classmethod
    def tearDownClass(cls):
        for double in cls.doubles:
            double.close()

    def double(self, reply, reply_from=None):
        double = NtpDouble(reply, reply_from)
        self.doubles.append(double)
        return double

    def test_the_clock_of_a_real_ntp_server(self):
        port = self.chrony_port
        for key in ("net.tcp.service[ntp,127.0.0.1,%d]" % port, "net.tcp.service[service.ntp,,%d]" % port):
            with self.subTest(key=key):
                self.assertLess(abs(int(RUNNING.ask(key)) - time.time()), 60)
        perf = float(RUNNING.ask("net.tcp.service.perf[ntp,,%d]" % port))
        self.assertGreaterEqual(perf, 0.0001)
        self.assertLess(perf, TIMEOUT)

    def test_the_request_and_a_servers_reply(self):
        double = self.double(ntp_packet(0x1c, 2))
        self.assertEqual(RUNNING.ask("net.tcp.service[ntp,,%d]" % double.port), str(NTP_SERVER_TIME))
        request = double.received[-1]
        self.assertEqual(len(request), 48)
        self.assertEqual(request[:24], bytes([0x1b, 15, 8, 0]) + bytes(20))
        self.assertEqual(request[24:40], bytes(16))
        seconds, fraction = struct.unpack(">II", request[40:48])
        self.assertLess(abs(seconds + fraction / 2 ** 32 - 2208988800 - time.time()), 120)

    def test_replies_that_do_not_count_answer_0_within_timeout(self):
        good = ntp_packet(0x24, 2)
        cases = {
            "mode 2": self.double(ntp_packet(0x1a, 2)),
            "stratum 0": self.double(ntp_packet(0x24, 0)),
            "stratum 16": self.double(ntp_packet(0x24, 16)),
            "version 5": self.double(ntp_packet(0x2c, 2)),
            "short": self.double(good[:47]),
            "another port": self.double(good, reply_from=("127.0.0.1", 0)),
            "another address": self.double(good, reply_from=("127.0.0.2", 0)),
            "silent": self.double(None),
        }
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()

        def timed(key):
            started = time.monotonic()
            return RUNNING.ask(key), time.monotonic() - started

        keys = {name: "net.tcp.service[ntp,,%d]" % d.port for name, d in cases.items()}
        keys["closed port"] = "net.tcp.service[ntp,,%d]" % closed_port
        keys["perf of mode 2"] = "net.tcp.service.perf[ntp,,%d]" % cases["mode 2"].port
        # Three listeners: three keys at a time.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            answers = dict(zip(keys, pool.map(timed, keys.values())))
        for name, (value, took) in answers.items():
            with self.subTest(case=name):
                self.assertEqual(value, "0.000000" if name.startswith("perf") else "0")
                self.assertLess(took, TIMEOUT + 5)
        for name, double in cases.items():
            with self.subTest(case=name):
                self.assertEqual(len(double.received), 2 if name == "mode 2" else 1)


class TelnetTest(unittest.TestCase):
    def test_negotiation_table(self):
        offers = bytes([IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 24, IAC, WONT, 3, IAC, DONT, 5])
        # The agent answers the offers and closes at the prompt; all that is kept, however long
        # a busy agent takes between the two.
        port = PEERS.double("telnet-options", telnet_talk(offers, b"login: ", listen=TIMEOUT + 5))
        self.assertEqual(RUNNING.ask("net.tcp.service[telnet,,%d]" % port), "1")
        self.assertEqual(PEERS.doubles["telnet-options"].take(),
                         bytes([IAC, WONT, 1, IAC, DO, 3, IAC, WILL, 3, IAC, DONT, 24, IAC, DONT, 3, IAC, WONT, 5]))

    def test_prompts(self):
        cases = [
            ("colon and a blank", [b"login: "], "1"),
            ("name: and blanks", [b"Name:    "], "1"),
            ("prompt in pieces", [b"lo", 0.3, b"gin", 0.3, b":"], "1"),
            ("no-op command stores nothing", [b"login:" + bytes([IAC, 241]) + b"  "], "1"),
            ("escaped IAC is a data byte", [b"login:" + bytes([IAC, IAC])], "0"),
            ("CR NUL and line ends", [b"welcome\r\0\r\nlogin:\r\0"], "0"),
            ("a word and close", [b"login"], "0"),
            ("option bytes split by a pause", [bytes([IAC]), 0.3, bytes([DO]), 0.3, bytes([1]), b"login:"], "1"),
        ]
        for name, pieces, expected in cases:
            with self.subTest(name):
                port = PEERS.double("telnet-case", telnet_talk(*pieces))
                self.assertEqual(RUNNING.ask("net.tcp.service[telnet,,%d]" % port), expected)
                PEERS.doubles.pop("telnet-case").close()

    def test_a_server_that_never_prompts_is_given_timeout_in_all(self):
        for name, talk in (("silent", silent), ("babbler", babbler), ("half an option", telnet_talk(bytes([IAC, DO])))):
            with self.subTest(name):
                port = PEERS.double("telnet-case", talk)
                start = time.monotonic()
                self.assertEqual(RUNNING.ask("net.tcp.service[telnet,,%d]" % port), "0")
                self.assertLess(time.monotonic() - start, TIMEOUT + 4)
                PEERS.doubles.pop("telnet-case").close()

    def test_login_prompt_of_the_real_telnetd(self):
        self.assertEqual(RUNNING.ask("net.tcp.service[telnet,,%d]" % port_of("telnet")), "1")
        prompts = [line for line in RUNNING.log().splitlines() if "login prompt:" in line]
        self.assertTrue(any("login: '" in line for line in prompts), prompts[-3:])


class WebPageTest(unittest.TestCase):
    def get(self, path):
        return RUNNING.ask("web.page.get[127.0.0.1,%s,%d]" % (path, port_of("http")))

    def test_pages_from_nginx(self):
        front = self.get("")
        self.assertTrue(front.startswith("HTTP/1.1 200 OK\r\n"), front[:100])
        self.assertTrue(front.endswith("\r\n\r\nfront page"), front[-100:])
        self.assertTrue(self.get("docs/page.html").endswith("a page on a path"))
        missing = self.get("nothing/here.html")
        self.assertTrue(missing.startswith("HTTP/1.1 404 Not Found\r\n"), missing[:100])
        self.assertIn("<title>404 Not Found</title>", missing)
        big = self.get("big.txt")
        self.assertEqual(len(big), 65535)
        self.assertTrue(big.endswith("xxxx"))
        # web.page.regexp reads up to a megabyte: the end of the file is found.
        key = "web.page.regexp[127.0.0.1,big.txt,%d,THE [A-Z]+,%s]"
        self.assertEqual(RUNNING.ask(key % (port_of("http"), "")), "THE END")
        self.assertEqual(RUNNING.ask(key % (port_of("http"), "5")), "THE E")
        self.assertEqual(RUNNING.ask(key % (port_of("http"), "0")), "")
        status = "web.page.regexp[127.0.0.1,,%d,HTTP/1\\.[01] [0-9]+,8]" % port_of("http")
        self.assertEqual(RUNNING.ask(status), "HTTP/1.1")
        self.assertEqual(RUNNING.ask("web.page.regexp[127.0.0.1,,%d,^nomatch$]" % port_of("http")), "EOF")
        self.assertEqual(RUNNING.ask("web.page.regexp[127.0.0.1,,%d,(]" % port_of("http")), "EOF")
        # Patterns mean what POSIX extended expressions mean: the longest alternative, \< and \>
        # as word edges, "{,n}" as an interval, \d as a plain d, no (?i) flags.
        for pattern, expected in [("id=\\d+", "EOF"), ("zq|zqx", "zqx"), ('"qx{,3}z"', "qxxz"),
                                  ("\\<word\\>", "word"), ("(?i)WORD", "EOF")]:
            with self.subTest(pattern=pattern):
                key = "web.page.regexp[127.0.0.1,posix.txt,%d,%s]" % (port_of("http"), pattern)
                self.assertEqual(RUNNING.ask(key), expected)
        perf = float(RUNNING.ask("web.page.perf[127.0.0.1,,%d]" % port_of("http")))
        self.assertGreater(perf, 0)
        self.assertLess(perf, TIMEOUT + 1)

    def test_request_bytes_and_parameters(self):
        web = PEERS.doubles["web80"]
        web.received.clear()
        cases = [
            ("web.page.get[127.0.0.1]", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbytes",
             b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            ("web.page.get[localhost,index.html,80]", None,
             b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
            ("web.page.get[127.0.0.1,a/b?c=d,00000080]", None,  # eight characters: port 80
             b"GET /a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            ("web.page.regexp[127.0.0.1,,,by[a-z]+]", "bytes",
             b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ]
        for key, expected, request in cases:
            with self.subTest(key=key):
                value = RUNNING.ask(key)
                if expected is not None:
                    self.assertEqual(value, expected)
                self.assertEqual(web.take(), request)
        ns = "VLK_NOTSUPPORTED"
        closed = netns.free_port_in(NS)
        for key, expected in [
            ("web.page.get[127.0.0.1,,%d]" % closed, "EOF"),
            ("web.page.perf[127.0.0.1,,%d]" % closed, "0.000000"),
            ("web.page.regexp[127.0.0.1,,%d,.]" % closed, "EOF"),
            ("web.page.get[127.0.0.1,,abc]", ns),
            ("web.page.get[127.0.0.1,,65536]", ns),
            ("web.page.perf[127.0.0.1,,70000]", ns),
            ("web.page.get[127.0.0.1,,80,x]", ns),
            ("web.page.regexp[127.0.0.1,,80]", ns),  # no regexp
            ("web.page.regexp[127.0.0.1,,80,.,x]", ns),
            ("web.page.regexp[127.0.0.1,,80,.,1,x]", ns),
        ]:
            with self.subTest(key=key):
                self.assertEqual(RUNNING.ask(key), expected)
        web.received.clear()


class DroppedPacketsTest(unittest.TestCase):
    KEYS = ["net.tcp.port[%s,80]" % DROPPED, "net.tcp.service[ssh,%s]" % DROPPED, "web.page.get[%s]" % DROPPED]

    def timed(self, key):
        start = time.monotonic()
        return RUNNING.ask(key), time.monotonic() - start

    def test_each_check_ends_after_timeout(self):
        for key, expected in zip(self.KEYS, ["0", "0", "EOF"]):
            with self.subTest(key=key):
                value, took = self.timed(key)
                self.assertEqual(value, expected)
                self.assertGreaterEqual(took, TIMEOUT - 0.5)
                self.assertLess(took, TIMEOUT + 3)

    def test_three_at_once_leave_the_agent_answering(self):
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            stalled = [pool.submit(self.timed, key) for key in self.KEYS]
            time.sleep(0.5)  # every listener now waits on a connect
            start = time.monotonic()
            self.assertEqual(RUNNING.ask("agent.ping"), "1")
            self.assertLess(time.monotonic() - start, TIMEOUT + 3)
            for future, expected in zip(stalled, ["0", "0", "EOF"]):
                value, took = future.result()
                self.assertEqual(value, expected)
                self.assertLess(took, TIMEOUT + 3)


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    if os.geteuid() != 0:
        print("skipped: the network namespace needs root")
        sys.exit(77)
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
