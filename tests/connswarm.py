#!/usr/bin/env python3
"""A swarm of connections that wait on a server, held from one process on
non-blocking sockets: for the idle connections test and the MCP bench. The
other black-box tests hold their own connections from a process forked the
same way (fork, report, stop).

Kinds of connection:
  h1        plain HTTP/1.1, kept alive after one GET /healthz was answered
  tls       the same over TLS (ALPN http/1.1)
  h2        the same over TLS with HTTP/2 (ALPN h2)
  hello     a TLS handshake stalled after the ClientHello
  slow-h1   a request head that arrives a byte a second
  slow-tls  the same over TLS, after the handshake
  h2-byte     HTTP/2 with GET /healthz answered, then the first byte of a
              next frame's header, and nothing more
  h2-window0  HTTP/2 with SETTINGS_INITIAL_WINDOW_SIZE 0 and GET /healthz,
              whose answer's body can never come
The idle kinds and the held ones (h2-byte, h2-window0: busy as the server
sees them, yet they never move) are opened once; the waiting ones (hello
and slow) are reopened, at most once a second each, whenever the server
ends them.

As a program it holds N connections of one kind until SIGTERM or SIGINT:

    connswarm.py HOST:PORT KIND N

printing "OPEN <open> <failed> <first failure>" once each connection's
first attempt has opened or failed (a slow head: is dribbling; a stalled
handshake: its ClientHello is sent; an idle one: its answer came).
Standard library only.
"""
import errno
import multiprocessing
import os
import selectors
import signal
import socket
import ssl
import struct
import sys
import time

OPENING = 200  # connections being opened at once
STUCK = 15     # seconds without any connection opening or ending: report anyway

IDLE_KINDS = ("h1", "tls", "h2")
HELD_KINDS = ("h2-byte", "h2-window0")
ONCE_KINDS = IDLE_KINDS + HELD_KINDS
WAITING_KINDS = ("hello", "slow-h1", "slow-tls")
HEALTH = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
HEALTH_BODY = b'{"status":"ok"}'
# A head that never ends: sent a byte a second, it outlasts any header
# time-out.
SLOW_HEAD = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096

# HTTP/2: the preface, empty SETTINGS, and GET /healthz on stream 1 (HPACK:
# :method GET and :scheme https from the static table, :path and :authority
# as literals with indexed names).
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_PING, H2_GOAWAY = 0, 1, 3, 4, 6, 7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


H2_BLOCK = b"\x82\x87\x04\x08/healthz\x01\x09127.0.0.1"
H2_HEALTH = (H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0) +
             h2_frame(H2_HEADERS, END_STREAM | END_HEADERS, 1, H2_BLOCK))
# The same with SETTINGS_INITIAL_WINDOW_SIZE 0: the answer's body never goes.
H2_HEALTH_WINDOW0 = (H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0, struct.pack(">HI", 0x4, 0)) +
                     h2_frame(H2_HEADERS, END_STREAM | END_HEADERS, 1, H2_BLOCK))


def client_context(alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def client_hello():
    """The first flight of a TLS client: its ClientHello, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context(["h2", "http/1.1"]).wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Conn:
    """One connection of the swarm on a non-blocking socket.

    kind: "h1" (plain), "tls" (TLS, HTTP/1.1), "h2" (TLS, HTTP/2) for the
    idle ones; "hello" for a stalled handshake; "slow-h1", "slow-tls" for a
    slow head. state: connecting, handshake, asking (idle kinds, until the
    answer is read), open (idle: answered; hello: ClientHello sent; slow:
    dribbling), closed."""

    def __init__(self, swarm, kind, reopened=False):
        self.swarm, self.kind, self.reopened = swarm, kind, reopened
        self.sock = None
        self.state = "new"
        self.started = None
        self.out = b""
        self.got = b""
        self.sent_slow = 0
        self.error = None
        self.h2_status, self.h2_body = False, b""  # of the answer on stream 1

    @property
    def idle(self):
        return self.kind in IDLE_KINDS

    @property
    def once(self):
        return self.kind in ONCE_KINDS

    @property
    def h2(self):
        return self.kind.startswith("h2")

    @property
    def uses_tls(self):
        return self.kind in ("tls", "slow-tls") or self.h2

    def start(self):
        self.started = time.monotonic()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        self.sock = s
        self.state = "connecting"
        err = s.connect_ex(self.swarm.addr)
        if err not in (0, errno.EINPROGRESS):
            self.fail(os.strerror(err))
            return
        self.swarm.sel.register(s, selectors.EVENT_WRITE, self)

    def want(self, events):
        self.swarm.sel.modify(self.sock, events, self)

    def fail(self, why):
        """The connection ended: the server closed it or it broke."""
        if self.state == "closed":
            return
        was = self.state
        self.state, self.error = "closed", why
        try:
            self.swarm.sel.unregister(self.sock)
        except (KeyError, ValueError):
            pass
        self.sock.close()
        self.swarm.ended(self, was)

    def event(self, mask):
        try:
            if self.state == "connecting":
                err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    return self.fail("connect: " + os.strerror(err))
                if self.kind == "hello":
                    self.state = "open"
                    self.send(self.swarm.hello)
                    return self.swarm.opened(self)
                if self.uses_tls:
                    ctx = self.swarm.ctx_h2 if self.h2 else self.swarm.ctx_h1
                    self.sock = ctx.wrap_socket(self.sock, do_handshake_on_connect=False)
                    self.state = "handshake"
                else:
                    return self.connected()
            if self.state == "handshake":
                try:
                    self.sock.do_handshake()
                except ssl.SSLWantReadError:
                    return self.want(selectors.EVENT_READ)
                except ssl.SSLWantWriteError:
                    return self.want(selectors.EVENT_WRITE)
                if self.h2 and self.sock.selected_alpn_protocol() != "h2":
                    return self.fail("ALPN: %r instead of h2" % self.sock.selected_alpn_protocol())
                return self.connected()
            if mask & selectors.EVENT_WRITE and self.out:
                self.flush()
            if mask & selectors.EVENT_READ:
                self.read()
        except (OSError, ssl.SSLError) as e:
            self.fail("%s: %s" % (self.state, e))

    def connected(self):
        if self.kind.startswith("slow"):
            self.state = "open"
            self.want(selectors.EVENT_READ)
            self.swarm.opened(self)
            self.dribble()
            return
        self.state = "asking"
        self.want(selectors.EVENT_READ)
        self.send(H2_HEALTH_WINDOW0 if self.kind == "h2-window0"
                  else H2_HEALTH if self.h2 else HEALTH)

    def send(self, data):
        self.out += data
        self.flush()

    def flush(self):
        while self.out:
            try:
                n = self.sock.send(self.out)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                break
            self.out = self.out[n:]
        self.want(selectors.EVENT_READ | (selectors.EVENT_WRITE if self.out else 0))

    def dribble(self):
        """The slow head's next byte."""
        if self.state == "open":
            self.send(SLOW_HEAD[self.sent_slow % len(SLOW_HEAD):][:1])
            self.sent_slow += 1

    def read(self):
        while self.state != "closed":
            try:
                chunk = self.sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError):
                return
            except ssl.SSLWantWriteError:
                return self.want(selectors.EVENT_READ | selectors.EVENT_WRITE)
            if not chunk:
                return self.fail("closed by the server")
            self.got += chunk
            if self.h2:
                self.h2_frames()
            elif self.state == "asking":
                self.h1_answer()
            elif self.state == "open" and self.idle:
                return self.fail("unexpected bytes on an idle connection: %r" % self.got[:80])
            # Whatever a stalled or slow connection is told ends it soon
            # (an error status); the end is what counts.

    def h1_answer(self):
        head, sep, body = self.got.partition(b"\r\n\r\n")
        if not sep:
            return
        lines = head.split(b"\r\n")
        if lines[0].split(b" ")[1:2] != [b"200"]:
            return self.fail("answer: %r" % lines[0])
        length = None
        for l in lines[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        if length is None or len(body) < length:
            return
        if body[:length] != HEALTH_BODY:
            return self.fail("answer body: %r" % body[:80])
        self.got = body[length:]
        self.answered()

    def h2_frames(self):
        while len(self.got) >= 9:
            length = int.from_bytes(self.got[:3], "big")
            if len(self.got) < 9 + length:
                return
            kind, flags = self.got[3], self.got[4]
            stream = int.from_bytes(self.got[5:9], "big") & 0x7fffffff
            payload = self.got[9:9 + length]
            self.got = self.got[9 + length:]
            if kind == H2_SETTINGS and not flags & ACK:
                self.send(h2_frame(H2_SETTINGS, ACK, 0))
            elif kind == H2_PING and not flags & ACK:
                self.send(h2_frame(H2_PING, ACK, 0, payload))
            elif kind == H2_GOAWAY:
                return self.fail("GOAWAY")
            elif stream == 1 and self.state == "asking":
                if kind == H2_RST:
                    return self.fail("stream reset")
                if kind == H2_HEADERS:
                    # :status 200 is the static table's entry 8, which an
                    # encoder uses as it is.
                    if payload[:1] != b"\x88":
                        return self.fail("answer: not 200 (header block %r)" % payload[:16])
                    self.h2_status = True
                    if self.kind == "h2-window0":
                        return self.answered()
                if kind == H2_DATA:
                    self.h2_body += payload
                if kind in (H2_HEADERS, H2_DATA) and flags & END_STREAM:
                    if not self.h2_status or self.h2_body != HEALTH_BODY:
                        return self.fail("answer body: %r" % self.h2_body)
                    self.answered()

    def answered(self):
        self.state = "open"
        self.swarm.opened(self)
        if self.kind == "h2-byte":
            self.send(b"\x00")  # a frame header's first byte


class Swarm:
    """The connections held for one server, in the process that runs serve.
    idle (the idle and the held kinds), stalled, slow: kind -> how many."""

    def __init__(self, addr, idle, stalled, slow):
        self.addr = addr
        self.sel = selectors.DefaultSelector()
        self.ctx_h1 = client_context(["http/1.1"])
        self.ctx_h2 = client_context(["h2"])
        self.hello = client_hello()
        # Idle connections first, each once; then the stalled and the slow
        # ones, each reopened (at most once a second) when it ends.
        self.idle_todo = [Conn(self, k) for k, n in idle.items() for _ in range(n)]
        self.waiting = [Conn(self, k) for k, n in list(stalled.items()) + list(slow.items())
                        for _ in range(n)]
        self.per_kind = dict(idle, **stalled, **slow)
        self.idle_total = len(self.idle_todo)
        self.waiting_total = len(self.waiting)
        self.opening = 0
        self.progress = time.monotonic()  # when a connection last opened or ended
        self.counts = {}  # (kind, what) -> number
        self.first_error = {}  # kind -> the first way one of that kind ended
        self.reopen = []  # (time, conn)
        self.slow = []

    def count(self, kind, what, n=1):
        self.counts[(kind, what)] = self.counts.get((kind, what), 0) + n

    def opened(self, c):
        self.opening -= 1
        self.progress = time.monotonic()
        self.count(c.kind, "open")
        self.count(c.kind, "opened")
        if not c.reopened:
            self.count(c.kind, "opened first")
        if c.kind.startswith("slow"):
            self.slow.append(c)

    def ended(self, c, was):
        self.progress = time.monotonic()
        if was == "open":
            self.count(c.kind, "open", -1)
            self.count(c.kind, "ended open")
        else:
            self.opening -= 1
            self.count(c.kind, "ended opening")
            if not c.reopened:
                self.count(c.kind, "failed first")
        self.first_error.setdefault(c.kind, c.error)
        if not c.once:
            self.reopen.append((max(time.monotonic(), c.started + 1),
                                Conn(self, c.kind, reopened=True)))

    def settled(self, kinds):
        """Whether the first attempt of every connection of those kinds has
        opened or failed, or nothing has moved for a while."""
        done = sum(v for (k, w), v in self.counts.items()
                   if k in kinds and w in ("opened first", "failed first"))
        total = sum(n for k, n in self.per_kind.items() if k in kinds)
        return done == total or time.monotonic() - self.progress > STUCK

    def status(self):
        def total(what, idle):
            return sum(v for (k, w), v in self.counts.items()
                       if w == what and (k in ONCE_KINDS) == idle)
        return {"counts": {"%s %s" % k: v for k, v in sorted(self.counts.items())},
                "first_error": self.first_error,
                "idle_open": total("open", True), "idle_total": self.idle_total,
                "waiting_total": self.waiting_total,
                "waiting_opened": total("opened first", False),
                "waiting_open": total("open", False)}

    def serve(self, pipe):
        """Opens the idle connections and reports; on "wait" opens the
        waiting ones and reports once each was opened; answers "status";
        ends on "stop". Slow heads get a byte a second throughout."""
        self.sel.register(pipe.fileno(), selectors.EVENT_READ, None)
        phase, next_tick = "idle", time.monotonic() + 1
        while True:
            now = time.monotonic()
            todo = self.idle_todo if phase == "idle" else self.waiting
            while todo and self.opening < OPENING:
                self.opening += 1
                todo.pop().start()
            if phase != "idle":
                due = [c for t, c in self.reopen if t <= now]
                self.reopen = [(t, c) for t, c in self.reopen if t > now]
                for c in due:
                    self.opening += 1
                    c.start()
            if now >= next_tick:
                next_tick = now + 1
                for c in self.slow:
                    c.dribble()
                self.slow = [c for c in self.slow if c.state == "open"]
            if phase == "idle" and self.settled(ONCE_KINDS):
                pipe.send(self.status())
                phase = "idle-reported"
            if phase == "waiting" and not self.waiting and self.settled(WAITING_KINDS):
                pipe.send(self.status())
                phase = "waiting-reported"
            for key, mask in self.sel.select(0.1):
                if key.data is not None:
                    key.data.event(mask)
                    continue
                try:
                    cmd = pipe.recv()
                except EOFError:  # whoever drove it has gone
                    return
                if cmd == "stop":
                    return
                if cmd == "wait":
                    phase = "waiting"
                elif cmd == "status":
                    pipe.send(self.status())


def run_swarm(addr, idle, stalled, slow, pipe):
    try:
        Swarm(addr, idle, stalled, slow).serve(pipe)
    except BaseException as e:  # reported to whoever drives it, who fails on it
        pipe.send({"crash": repr(e)})
        raise


def fork(target, *args):
    """A forked process running target(*args, pipe) and our end of the pipe:
    connections held there never wait on the test's own work, nor it on
    theirs. End it with stop."""
    ctx = multiprocessing.get_context("fork")
    ours, theirs = ctx.Pipe()
    proc = ctx.Process(target=target, args=args + (theirs,), daemon=True)
    proc.start()
    theirs.close()
    return proc, ours


def start(addr, idle=None, stalled=None, slow=None):
    """A forked process holding a Swarm for (host, port) and the pipe that
    drives it: it reports (a status dict) once the idle connections (and
    the held ones, passed as idle) have settled; "wait" opens the stalled and slow ones and reports once they
    have; "status" asks for a report; "stop" ends it. counts: kind -> n."""
    return fork(run_swarm, addr, idle or {}, stalled or {}, slow or {})


def report(pipe, timeout, who="the swarm"):
    """The next report (a dict) from a forked process; AssertionError when
    none came within timeout seconds or the process reported its crash."""
    if not pipe.poll(timeout):
        raise AssertionError("%s did not report within %d s" % (who, timeout))
    got = pipe.recv()
    if "crash" in got:
        raise AssertionError("%s crashed: %s" % (who, got["crash"]))
    return got


def stop(proc, pipe):
    """Tells a forked process to stop, kills it if it has not within 5 s,
    and closes the pipe."""
    try:
        pipe.send("stop")
    except OSError:
        pass
    proc.join(5)
    if proc.is_alive():
        proc.kill()
        proc.join()
    pipe.close()


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ONCE_KINDS + WAITING_KINDS:
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    kind, n = sys.argv[2], int(sys.argv[3])
    counts = {kind: n}
    if kind in ONCE_KINDS:
        proc, pipe = start((host, int(port)), idle=counts)
    else:
        proc, pipe = start((host, int(port)), stalled=counts)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        got = pipe.recv()
        if kind not in ONCE_KINDS:
            pipe.send("wait")
            got = pipe.recv()
        if "crash" in got:
            sys.exit("swarm: " + got["crash"])
        opened = got["idle_open"] if kind in ONCE_KINDS else got["waiting_opened"]
        print("OPEN %d %d %s" % (opened, n - opened, got["first_error"].get(kind, "-")),
              flush=True)
        while proc.is_alive():
            proc.join(1)
    except KeyboardInterrupt:
        pass
    finally:
        stop(proc, pipe)


if __name__ == "__main__":
    main()
