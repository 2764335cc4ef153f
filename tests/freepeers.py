"""Peers without a token for the descriptor-limit tests: HTTP/2
connections at window 0, and connections that, now and then, ask the agent
only what anyone may ask (pings, refused requests, the health route's heads,
bodies and window updates), with one thread that ticks them all.
"""
import select
import socket
import ssl
import struct
import threading
import time

import connswarm
from h2wire import (ACK, CANCEL, DATA, END_STREAM, GET, GOAWAY, HEADERS, PING, PREFACE,
                    RST_STREAM, SETTINGS, H2Conn, frame, header_block, request, settings,
                    window_update)


def window0(host, port, cafile, timeout):
    """A window-0 connection once its answer's head has come, or None when
    the agent did not take it within timeout seconds."""
    try:
        c = H2Conn(host, port, cafile, timeout=timeout)
    except (OSError, ssl.SSLError):
        return None
    c.send(connswarm.H2_HEALTH_WINDOW0)
    while True:
        f = c.read(timeout)  # the agent's SETTINGS acknowledged
        if f is None or f[0] == GOAWAY:
            c.close()
            return None
        if f[0] == HEADERS and f[2] == 1:
            return c



class Peer:
    """A connection of a peer without a token that, every `every` seconds
    (tick), asks the agent for what anyone may ask, and reads what comes
    (take); its kind is its class, whose open opens one as window0 does
    (HTTP/2 at window 0 with GET /healthz asked, or with OPEN_HEAD sent).
    replies: the answers its ticks have had."""

    every = 0
    says = ""  # what the kind does, for the report
    ticks_answered = True  # whether every agent answers a tick
    OPEN_HEAD = None  # HEADERS on stream 1 after the preface instead of window0's

    def __init__(self, conn):
        self.conn = conn
        self.replies = 0
        self.due = time.monotonic() + self.every
        self.stream = 1

    @classmethod
    def open(cls, host, port, cafile, timeout):
        if cls.OPEN_HEAD is None:
            c = window0(host, port, cafile, timeout)
            return c and cls(c)
        try:
            c = H2Conn(host, port, cafile, timeout=timeout)
        except (OSError, ssl.SSLError):
            return None
        c.send(PREFACE + settings() + cls.OPEN_HEAD)
        while True:  # taken once the agent's settings come
            f = c.read(timeout)
            if f is None or f[0] == GOAWAY:
                c.close()
                return None
            if f[0] == SETTINGS and not f[1] & ACK:
                return cls(c)

    def reask(self, flags):
        """Resets the stream and asks GET /healthz again on the next (flags:
        the new HEADERS'), in one write: the agent never sees the
        connection without a request."""
        self.conn.cancelled.add(self.stream)
        reset = frame(RST_STREAM, 0, self.stream, struct.pack(">I", CANCEL))
        self.stream += 2
        self.conn.queue(reset + header_block(self.stream, flags, request(GET, b"/healthz")))

    @property
    def sock(self):
        return self.conn.sock

    @property
    def ended(self):
        return self.conn.ended or bool(self.conn.failed)

    def take(self):
        while (f := self.conn.read(0, reopen=False)) is not None:
            self.frame(*f)

    def close(self):
        self.conn.close()


class Pinging(Peer):
    every, says = 5, "window 0, one GET /healthz, a PING every 5 s"

    def tick(self):
        self.conn.queue(frame(PING, 0, 0, b"reclaim!"))

    def frame(self, ftype, flags, stream, payload):
        self.replies += ftype == PING and bool(flags & ACK)


class Unauthorized(Peer):
    every, says = 4, "HTTP/1.1 GET /mcp (401) every 4 s, the next one's first byte sent"
    ASK = b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"
    ANSWER = b"HTTP/1.1 401 "

    def __init__(self, sock):
        self.tail, self.gone = b"", False
        super().__init__(sock)

    @classmethod
    def open(cls, host, port, cafile, timeout):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(["http/1.1"])
        try:
            t = ctx.wrap_socket(socket.create_connection((host, port), timeout=timeout),
                                server_hostname=host)
            t.sendall(cls.ASK)
            got = b""
            while cls.ANSWER not in got or b"\r\n\r\n" not in got:
                chunk = t.recv(65536)
                if not chunk:
                    t.close()
                    return None
                got += chunk
            t.sendall(cls.ASK[:1])  # the next request begun
        except (OSError, ssl.SSLError):
            return None
        return cls(t)

    @property
    def sock(self):
        return self.conn

    @property
    def ended(self):
        return self.gone

    def tick(self):
        self.conn.settimeout(5)
        try:
            self.conn.sendall(self.ASK[1:] + self.ASK[:1])
        except OSError:  # ssl.SSLError included
            self.gone = True

    def take(self):
        self.conn.settimeout(0)
        while True:
            try:
                chunk = self.conn.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except OSError:
                chunk = b""
            if not chunk:
                self.gone = True
                return
            got = self.tail + chunk
            self.replies += got.count(self.ANSWER)
            self.tail = got[-len(self.ANSWER) + 1:]


class HealthHeads(Peer):
    every, says = 4, "GET /healthz kept open, every 4 s a new one, the one before reset"
    ticks_answered = False  # an agent that waits for their bodies does not
    OPEN_HEAD = header_block(1, 0, request(GET, b"/healthz"))

    def tick(self):
        self.reask(0)

    def frame(self, ftype, flags, stream, payload):
        self.replies += ftype == HEADERS and stream > 1


class HealthBody(HealthHeads):
    says = "GET /healthz kept open, a body byte every 4 s"

    def tick(self):
        self.conn.queue(frame(DATA, 0, 1, b"x"))


class Trickle(Peer):
    every, says = 3, "window 0, GET /healthz, a 1-byte WINDOW_UPDATE every 3 s"

    def tick(self):
        self.conn.queue(window_update(self.stream, 1))

    def frame(self, ftype, flags, stream, payload):
        if ftype == DATA and stream == self.stream:
            self.replies += len(payload)
            if flags & END_STREAM:  # all of it taken: asked again
                self.stream += 2
                self.conn.queue(header_block(self.stream, END_STREAM,
                                             request(GET, b"/healthz")))


class Reasking(Peer):
    every, says = 3, "window 0, every 3 s GET /healthz reset and asked again"

    def tick(self):
        self.reask(END_STREAM)

    def frame(self, ftype, flags, stream, payload):
        self.replies += ftype == HEADERS and stream == self.stream


# Peers without a token that ask, now and then, only what anyone may ask.
KINDS = (Pinging, Unauthorized, HealthHeads, HealthBody, Trickle, Reasking)


class Ticker(threading.Thread):
    """Ticks every peer handed to it (adopt) each its `every` seconds and
    reads what comes to it, until stop: one thread for all."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peers = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def adopt(self, peers):
        with self.lock:
            self.peers += peers

    def stop(self):
        self.stopped.set()
        self.join()

    def run(self):
        while not self.stopped.is_set():
            with self.lock:
                peers = [p for p in self.peers if not p.ended]
            now = time.monotonic()
            for p in peers:
                if now >= p.due:
                    p.due += p.every
                    p.tick()
            poll = select.poll()
            for p in peers:
                poll.register(p.sock, select.POLLIN)
            ready = {fd for fd, _ in poll.poll(200)} if peers else time.sleep(0.2) or set()
            for p in peers:
                if p.sock.fileno() in ready or p.sock.pending():
                    p.take()
