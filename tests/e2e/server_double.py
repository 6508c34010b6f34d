"""A monitoring server of our own for the active checks, speaking the framed protocol.

It hands out a list of checks (and global regular expressions) to every "active checks"
request and records every request and every "agent data" document byte for byte. A test can
switch it to misbehave: refuse connections, stall without answering, answer with a response
other than "success", or close the connection before answering.
"""

import json
import socket
import struct
import threading
import time

HEADER = b"VLKD\x01"
MAX_FRAME = 128 * 1024 * 1024

# Modes
NORMAL = "normal"
REFUSE = "refuse"    # nothing listens (the port stays held): connections are refused
STALL = "stall"      # accept, read, never answer (until the mode changes or the client gives up)
FAILED = "failed"    # answer {"response":"failed", ...}
CLOSE = "close"      # accept, read, close without answering


def frame(payload):
    return HEADER + struct.pack("<Q", len(payload)) + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    """The payload of one framed message; None when the peer sends no complete frame."""
    header = recv_exact(conn, 13)
    if header is None or not header.startswith(HEADER):
        return None
    (length,) = struct.unpack("<Q", header[5:13])
    if length > MAX_FRAME:
        return None
    return recv_exact(conn, length)


def check(key, delay, key_orig=None, lastlogsize=0, mtime=0):
    item = {"key": key, "delay": str(delay), "lastlogsize": str(lastlogsize), "mtime": str(mtime)}
    if key_orig is not None:
        item["key_orig"] = key_orig
    return item


class Record:
    def __init__(self, when, kind, raw):
        self.when = when      # time.time() at arrival
        self.kind = kind      # "active checks", "agent data" or "other"
        self.raw = raw        # the payload bytes as received
        self.replied = False  # whether a reply went back
        try:
            self.doc = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.doc = None


class ServerDouble:
    def __init__(self, host="127.0.0.1", port=0):
        self.host = host
        self.lock = threading.Condition()
        self.checks = []
        self.regexps = None
        self.list_reply = None     # raw bytes replacing the generated list reply, when set
        self.mode = NORMAL
        self.data_mode = None      # a mode for "agent data" only (None: same as mode)
        self.records = []
        self.listener = None
        self.holder = None         # the port, bound without listening, while connections are refused
        self.port = port
        self.running = True
        self._listen()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    # -- configuration ------------------------------------------------------------------------

    def set_checks(self, checks, regexps=None):
        with self.lock:
            self.checks = list(checks)
            self.regexps = regexps
            self.list_reply = None

    def set_list_reply(self, raw):
        with self.lock:
            self.list_reply = raw

    def set_mode(self, mode, data_only=False):
        with self.lock:
            if mode == REFUSE or self.mode == REFUSE:
                if mode == REFUSE and self.listener is not None:
                    # The serving thread may be waiting in accept on it: without the shutdown the
                    # socket would go on listening until that wait ends.
                    try:
                        self.listener.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    self.listener.close()
                    self.listener = None
                    self._hold()
                elif mode != REFUSE and self.listener is None:
                    self._release()
                    self._listen()
            if data_only:
                self.data_mode = mode
            else:
                self.mode = mode
                self.data_mode = None
            self.lock.notify_all()

    # -- records ------------------------------------------------------------------------------

    def requests(self, kind):
        with self.lock:
            return [r for r in self.records if r.kind == kind]

    def values(self):
        """Every value received, in order, as the decoded objects of the "data" arrays."""
        out = []
        for r in self.requests("agent data"):
            if r.doc:
                out.extend(r.doc.get("data", []))
        return out

    def wait_for(self, predicate, timeout, what="condition"):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("server double: timed out waiting for %s" % what)
                self.lock.wait(min(left, 0.2))

    def clear(self):
        with self.lock:
            self.records = []

    def stop(self):
        with self.lock:
            self.running = False
            if self.listener is not None:
                self.listener.close()
                self.listener = None
            self._release()
            self.lock.notify_all()

    # -- serving ------------------------------------------------------------------------------

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        s.settimeout(0.2)
        self.port = s.getsockname()[1]
        self.listener = s

    def _hold(self):
        # Bound but not listening: connections are refused, and no other listener (a port
        # chosen by bind(0) or probed by free_port) can take the port before it listens again.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        self.holder = s

    def _release(self):
        if self.holder is not None:
            self.holder.close()
            self.holder = None

    def _serve(self):
        while True:
            with self.lock:
                if not self.running:
                    return
                listener = self.listener
            if listener is None:
                time.sleep(0.05)
                continue
            try:
                conn, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _list_reply(self):
        if self.list_reply is not None:
            return self.list_reply
        doc = {"response": "success", "data": self.checks}
        if self.regexps is not None:
            doc["regexp"] = self.regexps
        return json.dumps(doc).encode()

    def _handle(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                raw = read_message(conn)
            except OSError:
                return
            if raw is None:
                return
            record = Record(time.time(), "other", raw)
            if record.doc is not None and isinstance(record.doc, dict):
                record.kind = record.doc.get("request", "other")
            with self.lock:
                self.records.append(record)
                self.lock.notify_all()
                mode = self.mode
                if record.kind == "agent data" and self.data_mode is not None:
                    mode = self.data_mode
            if mode == STALL:
                with self.lock:
                    while self.running and (self.data_mode if record.kind == "agent data" and
                                            self.data_mode is not None else self.mode) == STALL:
                        self.lock.wait(0.2)
                return
            if mode == CLOSE:
                return
            if record.kind == "active checks":
                if mode == FAILED:
                    reply = b'{"response":"failed","info":"host [e2e] not found"}'
                else:
                    with self.lock:
                        reply = self._list_reply()
            elif mode == FAILED:
                reply = b'{"response":"failed","info":"processed: 0; failed: 1"}'
            else:
                count = len(record.doc.get("data", [])) if isinstance(record.doc, dict) else 0
                reply = ('{"response":"success","info":"processed: %d; failed: 0; total: %d"}'
                         % (count, count)).encode()
            try:
                conn.sendall(frame(reply))
                record.replied = True
            except OSError:
                pass
