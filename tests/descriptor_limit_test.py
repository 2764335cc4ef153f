#!/usr/bin/env python3
"""Idle connections that hold every descriptor must not lock a client out.

The agent (over the in-memory ZFS model, TLS) may open 2,000 descriptors
(RLIMIT_NOFILE, soft and hard, set before it starts). More kept-alive TLS
connections than that, each with one GET /healthz answered and then silent,
use them all up: HTTP/1.1 in one run, HTTP/2 in the other. A new client, five
times in a row, each time with the agent's descriptors topped up to the limit
again, must then get through initialize and a tools/call of agent.ping within
a few seconds (agentproc.NEW_CLIENT_BUDGET, well inside a lock-out): the agent
makes room by closing connections that hold nothing. Connections with a
request in flight (a POST /mcp whose body
has only begun, over HTTP/1.1 and over HTTP/2), opened before all the others
and so older than any idle one, are never among those closed: they get their
answer once their body is complete.

A process of its own (connswarm, forked) holds the idle connections on
non-blocking sockets, so that its work never delays the client being timed.

Needs the openssl command (for the agent's certificate).

usage: descriptor_limit_test.py FAKE_AGENT [--limit N] [--idle N] [unittest args]
  --limit N  the agent's descriptor limit (2000)
  --idle N   idle connections in each run (2020)
"""
import json
import socket
import sys
import time

import agentproc
import connswarm

LIMIT, IDLE = 2000, 2020
TOKEN = "descriptor-limit-token"
CLIENTS = 5

INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": agentproc.PROTOCOL, "capabilities": {},
                                    "clientInfo": {"name": "in-flight", "version": "1"}}}).encode()
BODY_SENT_FIRST = 10  # bytes of the body sent before the idle connections come
POST_FIELDS = [("content-type", "application/json"),
               ("accept", "application/json, text/event-stream"),
               ("authorization", "Bearer " + TOKEN)]


def idle_h1(addr, context):
    """A TLS HTTP/1.1 connection with GET /healthz answered, kept open."""
    s = context.wrap_socket(socket.create_connection(addr, timeout=10))
    s.sendall(connswarm.HEALTH)
    got = b""
    while not got.endswith(connswarm.HEALTH_BODY):
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        got += chunk
    return s


class InFlightH1:
    """A TLS HTTP/1.1 connection that had GET /healthz answered, then sent
    the head of POST /mcp (initialize) and the first bytes of its body."""

    def __init__(self, addr, context):
        self.sock = context.wrap_socket(socket.create_connection(addr, timeout=10))
        self.got = b""
        self.sock.sendall(connswarm.HEALTH)
        status, _ = self.answer()
        assert status == 200, status
        head = ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % len(INITIALIZE)
                + "".join("%s: %s\r\n" % f for f in POST_FIELDS) + "\r\n").encode()
        self.sock.sendall(head + INITIALIZE[:BODY_SENT_FIRST])

    def answer(self):
        """(status, body) of the next answer, read whole."""
        while b"\r\n\r\n" not in self.got:
            self.take()
        head, _, rest = self.got.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = 0
        for l in lines[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            self.take()
            rest = self.got.partition(b"\r\n\r\n")[2]
        self.got = rest[length:]
        return int(lines[0].split(b" ")[1]), rest[:length]

    def take(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        self.got += chunk

    def finish(self):
        """The status of the POST once the rest of its body is sent."""
        self.sock.sendall(INITIALIZE[BODY_SENT_FIRST:])
        return self.answer()[0]

    def close(self):
        self.sock.close()


def hpack_literal(name, value):
    """A header field as a literal without indexing, with a literal name
    (names and values shorter than 127 bytes)."""
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


class InFlightH2:
    """A TLS HTTP/2 connection that had GET /healthz answered on stream 1,
    then opened POST /mcp (initialize) on stream 3 and sent the first bytes
    of its body."""

    def __init__(self, addr, context):
        self.sock = context.wrap_socket(socket.create_connection(addr, timeout=10))
        assert self.sock.selected_alpn_protocol() == "h2"
        self.got = b""
        self.sock.sendall(connswarm.H2_HEALTH)
        assert self.answer(1)[:1] == b"\x88", "GET /healthz: not 200"
        # :method POST and :scheme https from the static table, :path and
        # :authority as literals with indexed names.
        block = (b"\x83\x87\x04\x04/mcp\x01\x09127.0.0.1" +
                 b"".join(hpack_literal(*f) for f in POST_FIELDS) +
                 hpack_literal("content-length", str(len(INITIALIZE))))
        self.sock.sendall(connswarm.h2_frame(connswarm.H2_HEADERS, connswarm.END_HEADERS, 3, block) +
                          connswarm.h2_frame(connswarm.H2_DATA, 0, 3, INITIALIZE[:BODY_SENT_FIRST]))

    def answer(self, stream):
        """The first header block fragment of the answer on stream, once the
        answer has ended; acknowledges SETTINGS and PING on the way."""
        block, ended = None, False
        while not ended:
            while len(self.got) < 9 or len(self.got) < 9 + int.from_bytes(self.got[:3], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed by the server")
                self.got += chunk
            length = int.from_bytes(self.got[:3], "big")
            kind, flags = self.got[3], self.got[4]
            sid = int.from_bytes(self.got[5:9], "big") & 0x7fffffff
            payload, self.got = self.got[9:9 + length], self.got[9 + length:]
            if kind == connswarm.H2_SETTINGS and not flags & connswarm.ACK:
                self.sock.sendall(connswarm.h2_frame(connswarm.H2_SETTINGS, connswarm.ACK, 0))
            elif kind == connswarm.H2_PING and not flags & connswarm.ACK:
                self.sock.sendall(connswarm.h2_frame(connswarm.H2_PING, connswarm.ACK, 0, payload))
            elif kind == connswarm.H2_GOAWAY:
                raise ConnectionError("GOAWAY")
            elif sid == stream and kind == connswarm.H2_RST:
                raise ConnectionError("stream %d reset" % stream)
            elif sid == stream and kind in (connswarm.H2_HEADERS, connswarm.H2_DATA):
                if kind == connswarm.H2_HEADERS and block is None:
                    block = payload
                ended = bool(flags & connswarm.END_STREAM)
        return block

    def finish(self):
        """The status of the POST once the rest of its body is sent."""
        self.sock.sendall(connswarm.h2_frame(connswarm.H2_DATA, connswarm.END_STREAM, 3,
                                             INITIALIZE[BODY_SENT_FIRST:]))
        # :status 200 is the static table's entry 8.
        return 200 if self.answer(3)[:1] == b"\x88" else "not 200"

    def close(self):
        self.sock.close()


class DescriptorLimitTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN

    @classmethod
    def setUpClass(cls):
        # The swarm needs a descriptor per idle connection.
        agentproc.allow_descriptors(IDLE + 500, need=IDLE + 200)

    def setUp(self):
        super().setUp()
        self.swarm = None
        self.in_flight = []
        self.top_up = []

    def tearDown(self):
        self.stop_all()
        super().tearDown()

    def stop_all(self):
        for _, c in self.in_flight:
            c.close()
        for s in self.top_up:
            s.close()
        self.in_flight, self.top_up = [], []
        if self.swarm is not None:
            connswarm.stop(*self.swarm)
            self.swarm = None
        if self.agent is not None:
            self.agent.stop()
            self.agent = None

    def fill(self, addr, pid, context):
        """Opens idle connections until the agent holds LIMIT descriptors
        (where /proc shows them); how many."""
        n = 0
        while 0 <= agentproc.descriptors(pid) < LIMIT:
            try:
                self.top_up.append(idle_h1(addr, context))
            except OSError:  # the agent did not take it: it is full
                break
            n += 1
        return n

    def test_new_clients_are_served_at_the_limit(self):
        for kind in ("tls", "h2"):
            with self.subTest(idle=kind):
                try:
                    self.fill_and_call(kind)
                finally:
                    self.stop_all()

    def fill_and_call(self, kind):
        self.start_agent(name=kind, preexec_fn=agentproc.descriptor_limit(LIMIT))
        addr = (self.host, self.port)
        pid = self.agent.proc.pid
        h1 = connswarm.client_context(["http/1.1"])
        h2 = connswarm.client_context(["h2"])
        before = agentproc.descriptors(pid)
        # Older than every idle connection: the first to go if they counted
        # as idle.
        self.in_flight = [("h1", InFlightH1(addr, h1)), ("h2", InFlightH2(addr, h2))]

        t0 = time.monotonic()
        self.swarm = connswarm.start(addr, idle={kind: IDLE})
        held = connswarm.report(self.swarm[1], 120)
        t_idle = time.monotonic() - t0
        at_limit = agentproc.descriptors(pid)
        calls, topped = [], []
        for _ in range(CLIENTS):
            topped.append(self.fill(addr, pid, h1))
            calls.append(agentproc.timed_ping(self.agent.addr, TOKEN, "fdlimit-test",
                                              agentproc.NEW_CLIENT_BUDGET, h1))
        self.swarm[1].send("status")
        after = connswarm.report(self.swarm[1], 10)
        finished = {}
        for name, c in self.in_flight:
            try:
                finished[name] = c.finish()
            except (OSError, ConnectionError) as e:
                finished[name] = "%s: %s" % (type(e).__name__, e)
        counts = after["counts"]
        closed = counts.get("%s ended open" % kind, 0)
        report = (
            "%s run: agent descriptors %d -> %d (limit %d); idle connections answered %d of %d "
            "(%.1f s), %d closed by the agent by the end, %d open; topped up before each "
            "new client by %s; new clients %s; in flight: %s; agent log: %s"
            % (kind, before, at_limit, LIMIT, counts.get("%s opened" % kind, 0), IDLE, t_idle,
               closed, after["idle_open"], topped, agentproc.timings(calls), finished,
               [l for l in self.agent.lines() if l.startswith("http:")][:5]))
        print("\n" + report, file=sys.stderr, flush=True)

        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d: %s" % (i + 1, report))
            self.assertLess(t, agentproc.NEW_CLIENT_BUDGET,
                            "new client %d took %.2f s: %s" % (i + 1, t, report))
        self.assertEqual(finished, {"h1": 200, "h2": 200}, report)
        # Every idle connection was taken and answered, some closed later to
        # make room for others.
        self.assertEqual(held["counts"].get("%s opened first" % kind, 0), IDLE, report)
        self.assertGreater(closed, 0, report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__, limit=LIMIT, idle=IDLE)
    DescriptorLimitTest.BINARY = args.fake_agent
    LIMIT, IDLE = args.limit, args.idle
    agentproc.run_tests(args.rest)
