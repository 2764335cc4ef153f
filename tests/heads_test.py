#!/usr/bin/env python3
"""Request heads that try to make the agent hold memory or connections, against
the real agent process (over the in-memory ZFS model) on loopback ports.

- Many plain connections each send most of a large head and never end it:
  what they make the agent hold together stays bounded, and a new client is
  served meanwhile; one large head on its own is still answered.
- Kept-alive TLS connections start their next request's record and then
  dribble it a byte a second: the header time-out ends them, as it ends
  plain connections that do the same.

The connections are held from a forked process on non-blocking sockets
(a selector loop), so that their work never delays the client being timed.
The agent's resident memory is read from /proc (Linux). Standard library only,
plus the openssl command for the TLS test's certificate (skipped without it).

usage: heads_test.py FAKE_AGENT [unittest args]
"""
import errno
import selectors
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest

import agentproc
import connswarm
from agentproc import clean_env

FAKE_AGENT = None
TOKEN = "heads-test-token"
MIB = 1 << 20
HEADER_TIMEOUT = 10  # seconds: the agent's header time-out

# A head of about 1,000,000 bytes: 124 fields of 8,000 bytes, inside the
# limit for one head (1 MiB). Without its blank line it never ends.
FIELDS = 124
FIELD_BYTES = 8000
LARGE_HEAD = (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              b"".join(b"X-Fill-%03d: %s\r\n" % (i, b"a" * FIELD_BYTES) for i in range(FIELDS)))

FLOOD = 1000            # connections that each send LARGE_HEAD unfinished
FLOOD_GROWTH = 160 * MIB  # what they may make the agent hold at most, in all
CLIENTS = 5             # new clients timed meanwhile
SETTLE = 2              # seconds the agent has to read what was sent before its peak is read

DRIBBLERS = 100         # TLS connections dribbling their next record
DRIBBLE_CLOSED_BY = 14  # seconds after their first record bytes


def flood(addr, n, pipe):
    """In a forked process: n connections each send LARGE_HEAD and then wait.
    Reports ("connected", opened, failed) once every connect has ended, and
    ("sent", held, ended, answers) once every connection has sent its whole
    head (held) or been ended by the server (ended; answers: the status
    lines it was told first, counted); holds the rest until told to stop."""
    sel = selectors.DefaultSelector()
    conns = {}
    opened = failed = 0
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(addr)
        if err not in (0, errno.EINPROGRESS):
            failed += 1
            s.close()
            continue
        conns[s] = {"state": "connecting", "off": 0, "got": b""}
        sel.register(s, selectors.EVENT_WRITE)
    view = memoryview(LARGE_HEAD)
    held = ended = 0
    answers = {}
    connected_sent = False

    def end(s, c):
        nonlocal held, ended
        if c["state"] == "held":
            held -= 1
        line = c["got"].split(b"\r\n", 1)[0].decode("latin-1") or "(nothing)"
        answers[line] = answers.get(line, 0) + 1
        ended += 1
        sel.unregister(s)
        s.close()
        del conns[s]

    while conns and held + ended < n - failed:
        if not connected_sent and opened + failed == n:
            pipe.send(("connected", opened, failed))
            connected_sent = True
        for key, mask in sel.select(1):
            s = key.fileobj
            c = conns.get(s)
            if c is None:
                continue
            try:
                if c["state"] == "connecting":
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        failed += 1
                        sel.unregister(s)
                        s.close()
                        del conns[s]
                        continue
                    opened += 1
                    c["state"] = "sending"
                    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                    continue
                if mask & selectors.EVENT_READ:
                    chunk = s.recv(65536)
                    if not chunk:
                        end(s, c)
                        continue
                    c["got"] += chunk
                if mask & selectors.EVENT_WRITE and c["state"] == "sending":
                    c["off"] += s.send(view[c["off"]:c["off"] + (256 << 10)])
                    if c["off"] == len(LARGE_HEAD):
                        c["state"] = "held"
                        held += 1
                        sel.modify(s, selectors.EVENT_READ)
            except BlockingIOError:
                pass
            except OSError:
                end(s, c)
    if not connected_sent:
        pipe.send(("connected", opened, failed))
    pipe.send(("sent", held, ended, answers))
    pipe.recv()  # "stop"


class HeadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A descriptor per connection, here and in the agent.
        agentproc.allow_descriptors(FLOOD + 200, need=FLOOD + 200)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-heads-")
        self.dir = self.tmp.name
        self.agent = None
        self.flooder = None

    def tearDown(self):
        if self.flooder is not None:
            connswarm.stop(*self.flooder)
        if self.agent is not None:
            self.agent.stop()
        self.tmp.cleanup()

    def start_agent(self, tls=False):
        cert = key = None
        if tls:
            if not shutil.which("openssl"):
                self.skipTest("the openssl command makes the agent's certificate")
            cert, key = agentproc.make_cert(self.dir)
        self.agent = agentproc.Agent(FAKE_AGENT, agentproc.serving_config(TOKEN, cert, key),
                                     self.dir, clean_env(), deadline=120)
        self.agent.wait_listening(20)
        host, port = self.agent.addr.rsplit(":", 1)
        return host, int(port)

    def new_client(self):
        return agentproc.timed_ping(self.agent.addr, TOKEN, "heads-test",
                                    agentproc.NEW_CLIENT_BUDGET)

    def test_one_large_head_is_answered(self):
        addr = self.start_agent()
        with socket.create_connection(addr, timeout=10) as s:
            s.sendall(LARGE_HEAD + b"\r\n")
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        status = got.split(b"\r\n", 1)[0]
        self.assertEqual(status.split(b" ")[1:2], [b"200"],
                         "a %d-byte head alone: %r" % (len(LARGE_HEAD) + 2, status))

    def test_unfinished_heads_share_one_bound(self):
        addr = self.start_agent()
        pid = self.agent.proc.pid
        rss_before = agentproc.proc_kib(pid, "VmRSS")
        self.flooder = connswarm.fork(flood, addr, FLOOD)
        _, ours = self.flooder

        self.assertTrue(ours.poll(60), "the connections did not open within 60 s")
        _, opened, failed = ours.recv()
        calls = [self.new_client() for _ in range(CLIENTS)]
        self.assertTrue(ours.poll(60), "the heads were neither sent nor ended within 60 s")
        _, held, ended, answers = ours.recv()
        # What the kernel still buffers for the agent reaches it meanwhile.
        time.sleep(SETTLE)
        hwm = agentproc.proc_kib(pid, "VmHWM")
        rss = agentproc.proc_kib(pid, "VmRSS")

        report = ("%d connections opened (%d failed), %d held their whole unfinished head, "
                  "%d were ended (first answers: %s); agent RSS %d KiB before, peak %d KiB "
                  "(+%d MiB), %d KiB after; new clients meanwhile: %s"
                  % (opened, failed, held, ended, answers, rss_before, hwm,
                     (hwm - rss_before) // 1024, rss,
                     agentproc.timings(calls)))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(opened, FLOOD, report)
        self.assertLessEqual((hwm - rss_before) * 1024, FLOOD_GROWTH, report)
        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d: %s" % (i + 1, report))
            self.assertLess(t, agentproc.NEW_CLIENT_BUDGET,
                            "new client %d took %.2f s: %s" % (i + 1, t, report))

    def test_tls_head_clock_starts_inside_a_record(self):
        addr = self.start_agent(tls=True)
        ctx = connswarm.client_context(["http/1.1"])
        conns = [DribblingTls(addr, ctx) for _ in range(DRIBBLERS)]

        sel = selectors.DefaultSelector()
        closed = {}  # connection -> seconds after its first record bytes
        for c in conns:
            c.start_next()
            sel.register(c.sock, selectors.EVENT_READ, c)
        tick = time.monotonic() + 1
        deadline = max(c.started for c in conns) + DRIBBLE_CLOSED_BY + 1
        while len(closed) < len(conns) and time.monotonic() < deadline:
            for key, _ in sel.select(max(0, min(tick, deadline) - time.monotonic())):
                c = key.data
                if c.ended():
                    closed[c] = time.monotonic() - c.started
                    sel.unregister(c.sock)
            if time.monotonic() >= tick:
                tick += 1
                for c in conns:
                    if c not in closed and not c.dribble():
                        closed[c] = time.monotonic() - c.started
                        sel.unregister(c.sock)
        for c in conns:
            c.sock.close()

        late = sorted(t for t in closed.values() if t > DRIBBLE_CLOSED_BY)
        report = ("%d of %d TLS connections closed, the first after %s s, the last after %s s; "
                  "%d still open after %d s"
                  % (len(closed), len(conns),
                     "%.1f" % min(closed.values()) if closed else "-",
                     "%.1f" % max(closed.values()) if closed else "-",
                     len(conns) - len(closed), DRIBBLE_CLOSED_BY + 1))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(len(closed), len(conns), report)
        self.assertEqual(late, [], report)
        # Not before the time-out either: the clock starts at those bytes.
        self.assertGreaterEqual(min(closed.values()), HEADER_TIMEOUT - 1, report)


class DribblingTls:
    """A kept-alive TLS connection (ALPN http/1.1) whose GET /healthz was
    answered, driven through memory BIOs so that the bytes of its next record
    can go out one at a time."""

    REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

    def __init__(self, addr, ctx):
        self.sock = socket.create_connection(addr, timeout=10)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        self.tls.write(self.REQUEST)
        self.flush()
        got = b""
        while b'{"status":"ok"}' not in got:
            try:
                got += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.fill()
        self.record = b""
        self.sent = 0
        self.started = None

    def flush(self):
        self.sock.sendall(self.outgoing.read())

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("the agent closed a connection being set up")
        self.incoming.write(data)

    def start_next(self):
        """Sends the first 3 bytes of the next request's record."""
        self.tls.write(self.REQUEST)
        self.record = self.outgoing.read()
        self.sock.setblocking(False)
        self.sock.send(self.record[:3])
        self.sent = 3
        self.started = time.monotonic()

    def dribble(self):
        """The record's next byte; False when the connection has ended."""
        if self.sent >= len(self.record):
            return True
        try:
            self.sent += self.sock.send(self.record[self.sent:self.sent + 1])
        except BlockingIOError:
            pass
        except OSError:
            return False
        return True

    def ended(self):
        """On readability: whether the agent has ended the connection."""
        try:
            return self.sock.recv(65536) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    FAKE_AGENT = args.fake_agent
    agentproc.run_tests(args.rest)
