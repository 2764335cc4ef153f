#!/usr/bin/env python3
"""Idle and slow connections must not lock a client out.

The agent (over the in-memory ZFS model) runs as a user of its own with few
threads allowed (RLIMIT_NPROC), while a swarm of connections waits on it:
kept-alive connections that had one GET /healthz answered and then fall
silent (plain HTTP/1.1; TLS HTTP/1.1 and HTTP/2 on the TLS port), TLS
handshakes stalled after the ClientHello, and request heads that arrive a
byte a second (each of those reopened when the server gives up on it).
Meanwhile a new client, five times in a row, must get through initialize and
a tools/call of agent.ping within a second, and every idle connection must
still be open. Waiting connections may cost descriptors and memory, not a
thread each.

One process of its own (forked) holds the swarm on non-blocking sockets, so
that its work never delays the client being timed.

Needs root (to start the agent as another user) and the openssl command (for
the agent's certificate); without root it is skipped (exit 77).

usage: idle_connections_test.py FAKE_AGENT [--idle N] [--stalled N] [--slow N]
                                [--nproc N] [unittest args]
  --idle N     idle connections of each kind (5000)
  --stalled N  stalled TLS handshakes (500)
  --slow N     slow request heads in each run (500)
  --nproc N    the agent user's thread limit (128; 0: none set)
"""
import argparse
import errno
import multiprocessing
import os
import resource
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import agentproc
from agentproc import clean_env

FAKE_AGENT = None
IDLE, STALLED, SLOW, NPROC = 5000, 500, 500, 128
TOKEN = "idle-test-token"
CALL_BUDGET = 1.0  # seconds for a new client's initialize and tools/call
CLIENTS = 5
OPENING = 200      # connections being opened at once by the swarm
SETTLE = 3         # seconds the slow connections dribble before the client comes
STUCK = 15         # seconds without any connection opening or ending: give up waiting
DESCRIPTORS = 65536

IDLE_KINDS = ("h1", "tls", "h2")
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


# ------------------------------------------------------------------ the swarm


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
    def uses_tls(self):
        return self.kind in ("tls", "h2", "slow-tls")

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
                    ctx = self.swarm.ctx_h2 if self.kind == "h2" else self.swarm.ctx_h1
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
                if self.kind == "h2" and self.sock.selected_alpn_protocol() != "h2":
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
        self.send(H2_HEALTH if self.kind == "h2" else HEALTH)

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
            if self.kind == "h2":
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
                if kind == H2_DATA:
                    self.h2_body += payload
                if kind in (H2_HEADERS, H2_DATA) and flags & END_STREAM:
                    if not self.h2_status or self.h2_body != HEALTH_BODY:
                        return self.fail("answer body: %r" % self.h2_body)
                    self.answered()

    def answered(self):
        self.state = "open"
        self.swarm.opened(self)


class Swarm:
    """The connections one run holds, in the process that runs serve."""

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
        if not c.idle:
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
                       if w == what and (k in IDLE_KINDS) == idle)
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
            if phase == "idle" and self.settled(IDLE_KINDS):
                pipe.send(self.status())
                phase = "idle-reported"
            if phase == "waiting" and not self.waiting and self.settled(WAITING_KINDS):
                pipe.send(self.status())
                phase = "waiting-reported"
            for key, mask in self.sel.select(0.1):
                if key.data is not None:
                    key.data.event(mask)
                    continue
                cmd = pipe.recv()
                if cmd == "stop":
                    return
                if cmd == "wait":
                    phase = "waiting"
                elif cmd == "status":
                    pipe.send(self.status())


def run_swarm(addr, idle, stalled, slow, pipe):
    try:
        Swarm(addr, idle, stalled, slow).serve(pipe)
    except BaseException as e:  # reported to the test, which fails on it
        pipe.send({"crash": repr(e)})
        raise


# ------------------------------------------------------------------ the test


def free_uid():
    """A user id with no account and no process on this machine: its thread
    count (what RLIMIT_NPROC limits) is the agent's own."""
    with open("/etc/passwd") as f:
        taken = {int(l.split(":")[2]) for l in f if l.count(":") >= 6}
    running = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/status" % pid) as f:
                    for l in f:
                        if l.startswith("Uid:"):
                            running.update(int(u) for u in l.split()[1:])
                            break
            except OSError:
                pass
    start = 61000 + os.getpid() % 3000
    for uid in list(range(start, 64000)) + list(range(61000, start)):
        if uid not in taken and uid not in running:
            return uid
    raise RuntimeError("no free user id in 61000-63999")


def proc_status(pid):
    """Threads, descriptors and resident KiB of a process."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            k, _, v = l.partition(":")
            fields[k] = v.split()
    return {"threads": int(fields["Threads"][0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kib": int(fields["VmRSS"][0])}


class IdleConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the agent as a user of its own")
        # Both the swarm and the agent (which raises its own soft limit to
        # the hard one it inherits) need a descriptor per connection.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))
        except (ValueError, OSError):  # no raising the hard limit here
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        need = 2 * IDLE + STALLED + SLOW + 100
        have = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if have != resource.RLIM_INFINITY and have < need:
            raise AssertionError("%d descriptors allowed, %d needed" % (have, need))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-idle-")
        self.dir = self.tmp.name
        self.uid = free_uid()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", os.path.join(self.dir, "key.pem"),
                        "-out", os.path.join(self.dir, "cert.pem")],
                       check=True, capture_output=True)
        for name in os.listdir(self.dir) + ["."]:
            os.chown(os.path.join(self.dir, name), self.uid, self.uid)
        self.agents, self.swarms = [], []

    def tearDown(self):
        self.stop_all()
        self.tmp.cleanup()

    def stop_all(self):
        """Ends the swarms and the agents started so far: the next agent,
        of the same user, starts with none of their threads."""
        for proc, pipe in self.swarms:
            try:
                pipe.send("stop")
            except OSError:
                pass
            proc.join(5)
            if proc.is_alive():
                proc.kill()
                proc.join()
            pipe.close()
        for a in self.agents:
            a.stop()
        self.swarms, self.agents = [], []

    def start_agent(self, tls):
        uid = self.uid

        def drop():
            if NPROC:
                resource.setrlimit(resource.RLIMIT_NPROC, (NPROC, NPROC))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        mcp = {"listen": "127.0.0.1:0", "streamPath": "/mcp", "auditTrail": "off"}
        if tls:
            mcp.update(tlsCert=os.path.join(self.dir, "cert.pem"),
                       tlsKey=os.path.join(self.dir, "key.pem"))
        a = agentproc.Agent(FAKE_AGENT, {"auth": {"token": TOKEN}, "mcp": mcp}, self.dir,
                            clean_env(), name="tls" if tls else "plain", deadline=240,
                            preexec_fn=drop)
        self.agents.append(a)
        a.wait_listening(20)
        return a

    def start_swarm(self, addr, idle, stalled, slow):
        ctx = multiprocessing.get_context("fork")
        ours, theirs = ctx.Pipe()
        host, port = addr.rsplit(":", 1)
        proc = ctx.Process(target=run_swarm, args=((host, int(port)), idle, stalled, slow, theirs),
                           daemon=True)
        proc.start()
        self.swarms.append((proc, ours))
        return ours

    def answer(self, pipe, timeout):
        if not pipe.poll(timeout):
            self.fail("the swarm did not report within %d s" % timeout)
        got = pipe.recv()
        self.assertNotIn("crash", got)
        return got

    def new_client(self, addr, context):
        """(seconds, None) of one new client's initialize and tools/call, or
        (seconds, what went wrong)."""
        started = time.monotonic()
        try:
            s = agentproc.Session(addr, TOKEN, client="idle-test", timeout=3,
                                  keep_alive=True, context=context)
            try:
                got = s.ok("agent.ping", {})
            finally:
                s.close()
            why = None if got.get("pong") is True else "agent.ping answered %.200r" % got
        except Exception as e:  # any failure is the client's lock-out
            why = "%s: %.200s" % (type(e).__name__, e)
        return time.monotonic() - started, why

    def test_waiting_connections_do_not_lock_a_client_out(self):
        runs = [
            # name, TLS port, idle connections per kind, stalled handshakes, slow heads
            ("plain", False, {"h1": IDLE}, {}, {"slow-h1": SLOW}),
            ("tls", True, {"tls": IDLE, "h2": IDLE}, {"hello": STALLED}, {"slow-tls": SLOW}),
        ]
        for name, tls, idle, stalled, slow in runs:
            with self.subTest(run=name):
                try:
                    self.hold_and_call(name, tls, idle, stalled, slow)
                finally:
                    self.stop_all()

    def hold_and_call(self, name, tls, idle, stalled, slow):
        t0 = time.monotonic()
        agent = self.start_agent(tls)
        pid = agent.proc.pid
        before = proc_status(pid)
        context = client_context(["http/1.1"]) if tls else None
        # The client logic itself works while nothing is held.
        alone = [self.new_client(agent.addr, context) for _ in range(2)]

        pipe = self.start_swarm(agent.addr, idle, stalled, slow)
        held = self.answer(pipe, 120)
        t_idle = time.monotonic() - t0
        pipe.send("wait")
        waiting = self.answer(pipe, 30)
        time.sleep(SETTLE)
        during = proc_status(pid)
        calls = [self.new_client(agent.addr, context) for _ in range(CLIENTS)]
        pipe.send("status")
        after = self.answer(pipe, 10)
        accept_errors = [l for l in agent.lines() if l.startswith("http: Accept error")]

        report = (
            "%s run: agent threads %d -> %d, descriptors %d -> %d, RSS %d -> %d KiB; "
            "idle connections answered and open %d of %d (%.1f s), then %d open; "
            "stalled/slow opened %d of %d, %d open during the calls; new client alone %s; "
            "while held %s; "
            "first ends %s; %d accept errors in the agent's log%s"
            % (name, before["threads"], during["threads"], before["fds"], during["fds"],
               before["rss_kib"], during["rss_kib"], held["idle_open"], held["idle_total"],
               t_idle, after["idle_open"], waiting["waiting_opened"], waiting["waiting_total"],
               after["waiting_open"],
               ["%.0f ms" % (t * 1000) if not w else w for t, w in alone],
               ["%.0f ms" % (t * 1000) if not w else w for t, w in calls],
               after["first_error"], len(accept_errors),
               (", first: " + accept_errors[0]) if accept_errors else ""))
        print("\n" + report, file=sys.stderr, flush=True)

        for t, why in alone:
            self.assertIsNone(why, "with nothing held: " + report)
        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d: %s" % (i + 1, report))
            self.assertLess(t, CALL_BUDGET, "new client %d took %.2f s: %s" % (i + 1, t, report))
        self.assertEqual(held["idle_open"], held["idle_total"], report)
        self.assertEqual(after["idle_open"], held["idle_total"], report)
        self.assertEqual(waiting["waiting_opened"], waiting["waiting_total"], report)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__, add_help=False)
    parser.add_argument("fake_agent")
    parser.add_argument("--idle", type=int, default=IDLE)
    parser.add_argument("--stalled", type=int, default=STALLED)
    parser.add_argument("--slow", type=int, default=SLOW)
    parser.add_argument("--nproc", type=int, default=NPROC)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    args, rest = parser.parse_known_args()
    FAKE_AGENT = args.fake_agent
    IDLE, STALLED, SLOW, NPROC = args.idle, args.stalled, args.slow, args.nproc
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun <= len(result.skipped):
        sys.exit(77)  # skipped, for CTest
    sys.exit(not result.wasSuccessful())
