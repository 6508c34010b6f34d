"""Replies of peers that do not speak the agent's protocol: web servers and service greetings.

Usage: test_peer_replies.py --agent <binary> [--runner <wine-run.sh>]

Small peers on loopback send their replies in pieces, with NUL bytes, or starting with the
agent's own frame signature and a huge length; one of them keeps what the agent sent, so that
a request with injected header lines would show. Such replies are only bytes to the agent:
read up to the peer's close (a greeting up to its line end), never taken for a frame.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentproc  # noqa: E402

AGENT = None
RUNNING = None
TIMEOUT = 3  # the agent's Timeout
# A console run under Wine starts about 10 seconds late.
START_TIMEOUT = 90
PAUSE = 0.2  # between the pieces of a reply: each piece is a segment of its own
HTTP_OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"


class Peer:
    """A TCP peer on 127.0.0.1: each connection runs `talk(conn)`; what the agent sent on each
    connection is kept in `received`."""

    def __init__(self, talk):
        self.talk = talk
        self.received = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(TIMEOUT + 10)
        try:
            data = self.talk(conn)
        except OSError:
            data = b""
        finally:
            conn.close()
        with self.lock:
            self.received.append(data)

    def connections(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.listener.close()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_until_close(conn, limit):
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


def web_reply(*pieces):
    """Reads the request, sends the pieces PAUSE apart and closes; keeps the request."""
    def talk(conn):
        request = read_request(conn)
        for i, piece in enumerate(pieces):
            if i > 0:
                time.sleep(PAUSE)
            conn.sendall(piece)
        return request
    return talk


def greeting(*pieces):
    """Greets in pieces PAUSE apart; keeps what the agent says until it closes."""
    def talk(conn):
        for i, piece in enumerate(pieces):
            if i > 0:
                time.sleep(PAUSE)
            conn.sendall(piece)
        return read_until_close(conn, TIMEOUT + 5)
    return talk


def in_pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


class RunningAgent:
    def __init__(self, agent):
        self.work = tempfile.mkdtemp(prefix="e2e_peer_replies_", dir=os.getcwd())
        self.port = agentproc.free_port()
        with open(os.path.join(self.work, "agent.conf"), "w") as conf:
            conf.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=3\nLogFile=agent.log\n"
                       "Hostname=e2e-peer-replies\nDebugLevel=4\nTimeout=%d\nLogFileSize=0\n"
                       % (self.port, TIMEOUT))
        command = ([agent.runner] if agent.runner else []) + [agent.path, "-c", "agent.conf"]
        self.proc = subprocess.Popen(command, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not agentproc.wait_for(lambda: self.proc.poll() is not None or self.ask_or_none("agent.ping") == "1",
                                  START_TIMEOUT) or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("agent did not answer on port %d" % self.port)

    def ask_or_none(self, key, timeout=3.0):
        return agentproc.ask_or_none(self.port, key, timeout=timeout)

    def ask(self, key):
        reply = self.ask_or_none(key, timeout=TIMEOUT + 30)
        if reply is None:
            raise AssertionError("no reply to %r" % key)
        return reply

    def log(self):
        try:
            with open(os.path.join(self.work, "agent.log"), "rb") as f:
                return agentproc.normalise(f.read())
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


def setUpModule():
    global RUNNING
    RUNNING = RunningAgent(AGENT)


def tearDownModule():
    if RUNNING is not None:
        RUNNING.stop()


class WebReplies(unittest.TestCase):
    def setUp(self):
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()

    def peer(self, talk):
        peer = Peer(talk)
        self.peers.append(peer)
        return peer.port

    def test_a_reply_in_pieces_is_read_to_the_close(self):
        body = b"the whole body\n"
        pieces = [b"H", b"TT", b"P/1.1 200 OK\r\n", b"Content-Length: 15\r\n\r\n", body]
        whole = b"".join(pieces).decode().rstrip("\r\n")
        port = self.peer(web_reply(*pieces))
        self.assertEqual(RUNNING.ask("web.page.get[127.0.0.1,,%d]" % port), whole)
        self.assertEqual(RUNNING.ask("web.page.regexp[127.0.0.1,,%d,whole [a-z]+]" % port), "whole body")
        # The fetch lasts until the last piece: four pauses.
        perf = float(RUNNING.ask("web.page.perf[127.0.0.1,,%d]" % port))
        self.assertGreaterEqual(perf, 3 * PAUSE)
        self.assertLess(perf, TIMEOUT + 1)

    def test_nul_bytes_become_question_marks_in_place(self):
        # NULs in the first bytes and in a later chunk, each followed by text that must stay.
        reply = (HTTP_OK + b"early\0after the first NUL\n" + b"a" * 3000 + b"\0later text\n" + b"b" * 2000 +
                 b"\0\0end of page\n")
        port = self.peer(web_reply(*in_pieces(reply, 1500)))
        expected = reply.replace(b"\0", b"?").decode().rstrip("\n")
        self.assertEqual(RUNNING.ask("web.page.get[127.0.0.1,,%d]" % port), expected)
        for pattern, found in [("later [a-z]+", "later text"), ("b[?][?]end", "b??end"),
                               ("early.after", "early?after")]:
            with self.subTest(pattern=pattern):
                self.assertEqual(RUNNING.ask("web.page.regexp[127.0.0.1,,%d,\"%s\"]" % (port, pattern)), found)

    def test_a_reply_that_starts_like_a_frame_is_only_bytes(self):
        for announced in (128 * 1024 * 1024, 2 ** 40):
            with self.subTest(announced=announced):
                head = b"VLKD\x01" + struct.pack("<Q", announced)
                port = self.peer(web_reply(head + HTTP_OK + b"framed body\n"))
                value = RUNNING.ask("web.page.get[127.0.0.1,,%d]" % port)
                self.assertEqual(value, (head.replace(b"\0", b"?") + HTTP_OK + b"framed body").decode())
                self.assertEqual(RUNNING.ask("web.page.regexp[127.0.0.1,,%d,VLKD.{9}HTTP]" % port),
                                 head.replace(b"\0", b"?").decode() + "HTTP")
        self.assertFalse("exceeds the maximum size" in RUNNING.log(), "a reply was taken for a frame")

    def test_control_characters_in_host_or_path_are_refused_before_connecting(self):
        peer_port = self.peer(web_reply(HTTP_OK + b"page\n"))
        peer = self.peers[-1]
        for key in ['web.page.get[127.0.0.1,"x HTTP/1.1\r\nInjected: 1\r\n",%d]',
                    'web.page.perf[127.0.0.1,"x\nInjected: 1",%d]',
                    'web.page.regexp[127.0.0.1,"a\tb",%d,.]',
                    'web.page.get["127.0.0.1\r\nInjected: 1",,%d]',
                    'web.page.get[127.0.0.1,\x7f,%d]']:
            with self.subTest(key=key):
                self.assertEqual(RUNNING.ask(key % peer_port), "VLK_NOTSUPPORTED")
        self.assertEqual(peer.connections(), [])
        # The same peer with a path of printable characters.
        self.assertEqual(RUNNING.ask("web.page.get[127.0.0.1,x y,%d]" % peer_port),
                         (HTTP_OK + b"page").decode())
        agentproc.wait_for(peer.connections, 10, step=0.05)
        self.assertEqual(peer.connections(),
                         [b"GET /x y HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"])


class Greetings(unittest.TestCase):
    CASES = [
        ("ssh", b"SSH-2.0-OpenSSH_9.2p1 Debian\r\n", b"SSH-2.0-velkor_agent\n"),
        ("smtp", b"220 mail.example ESMTP ready\r\n", b"QUIT\n"),
        ("ftp", b"220 (vsFTPd 3.0.3)\r\n", b"QUIT\n"),
        ("pop", b"+OK Dovecot ready.\r\n", b"QUIT\n"),
        ("imap", b"* OK [CAPABILITY IMAP4rev1] Dovecot ready.\r\n", b"a1 LOGOUT\n"),
        ("nntp", b"200 news.example InterNetNews server ready\r\n", b"QUIT\n"),
    ]

    def test_a_greeting_a_few_bytes_at_a_time(self):
        for service, text, answer in self.CASES:
            with self.subTest(service=service):
                peer = Peer(greeting(*in_pieces(text, 2)[:4] + [text[8:]]))
                try:
                    self.assertEqual(RUNNING.ask("net.tcp.service[%s,127.0.0.1,%d]" % (service, peer.port)), "1")
                    agentproc.wait_for(peer.connections, 10, step=0.05)
                    self.assertEqual(peer.connections(), [answer])
                finally:
                    peer.close()

    def test_a_greeting_behind_a_frame_header_is_not_the_greeting(self):
        # Were the header taken for our framing, "220 ..." would be left and judged a greeting.
        text = b"220 mail.example ESMTP ready\r\n"
        for service, framed in [("smtp", b"VLKD\x01" + struct.pack("<Q", len(text)) + text),
                                ("ssh", b"VLKD\x01" + struct.pack("<Q", 23) + b"SSH-2.0-OpenSSH_9.2p1\r\n")]:
            with self.subTest(service=service):
                peer = Peer(greeting(framed))
                try:
                    self.assertEqual(RUNNING.ask("net.tcp.service[%s,127.0.0.1,%d]" % (service, peer.port)), "0")
                finally:
                    peer.close()


def main():
    global AGENT
    args, rest = agentproc.parse_known_args(sys.argv[1:])
    runner = os.path.abspath(args.runner) if args.runner else None
    AGENT = agentproc.Agent(args.agent, runner, timeout=120)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
