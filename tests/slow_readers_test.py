#!/usr/bin/env python3
"""Clients that send requests and never read the answers must not lock a
client out.

The agent (over the in-memory ZFS model) runs as a user of its own with few
threads allowed (RLIMIT_NPROC), while slow readers, connections with a tiny
receive buffer and a small MSS, pipeline requests that need no token over
and over and never read: GET /healthz on the plain port, POST /mcp without a
token (answered 401) over TLS. Once their answers fill the sockets, waiting
for them to read may cost descriptors and memory, not a thread each: the
agent's threads stay few, and a new client, five times in a row, must get
through initialize and a tools/call of agent.ping within a few seconds
(agentproc.NEW_CLIENT_BUDGET, well inside a lock-out). A slow reader that
reads at last gets every answer it asked for.

A process of its own (forked) holds the readers on non-blocking sockets, so
that its work never delays the client being timed.

Needs root (to start the agent as another user) and the openssl command (for
the agent's certificate); without root it is skipped (exit 77).

usage: slow_readers_test.py FAKE_AGENT [--readers N] [--nproc N] [unittest args]
  --readers N  slow readers in each run (150)
  --nproc N    the agent user's thread limit (128; 0: none set)
"""
import selectors
import socket
import ssl
import sys
import time
import unittest

import agentproc
import connswarm

FAKE_AGENT = None
READERS, NPROC = 150, 128
MAX_THREADS = 48   # the agent's threads while the readers wait, at most (below)
TOKEN = "slow-readers-token"
CLIENTS = 5
RCVBUF, MSS = 4096, 536
STUCK = 1.0        # seconds a reader's socket takes nothing before it counts as full
FILL_LIMIT = 60    # seconds for every reader to fill up

HEALTH = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
UNAUTHENTICATED = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Accept: application/json, text/event-stream\r\nContent-Length: 2\r\n\r\n{}")
BATCH = 32         # requests per send


class Reader:
    """One connection that pipelines a request and never reads (until told)."""

    def __init__(self, addr, request, context):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, MSS)
        s.settimeout(10)
        s.connect(addr)
        if context:
            s = context.wrap_socket(s)
        s.setblocking(False)
        self.sock, self.request = s, request
        self.pending = b""   # a batch being sent (TLS: offered again as it was)
        self.sent = 0        # bytes sent
        self.last = time.monotonic()  # the last time the socket took something

    def push(self):
        """Sends what the socket takes now."""
        while True:
            if not self.pending:
                self.pending = self.request * BATCH
            try:
                n = self.sock.send(self.pending)
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return
            if n <= 0:
                return
            self.last = time.monotonic()
            self.pending = self.pending[n:]
            self.sent += n

    @property
    def whole(self):
        """The requests sent whole."""
        return self.sent // len(self.request)

    def read_answers(self, n, timeout):
        """The status codes of the next n answers (fewer: the time ran out or
        the server closed)."""
        self.sock.setblocking(True)
        self.sock.settimeout(timeout)
        buf, codes = b"", []
        deadline = time.monotonic() + timeout
        while len(codes) < n and time.monotonic() < deadline:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].decode("latin-1").split("\r\n")
                length = 0
                for line in head[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(buf) >= end + 4 + length:
                    codes.append(int(head[0].split()[1]))
                    buf = buf[end + 4 + length:]
                    continue
            try:
                data = self.sock.recv(1 << 16)
            except (socket.timeout, OSError):
                break
            if not data:
                break
            buf += data
        return codes


def hold(addr, request, context, n, pipe):
    """The forked process: opens n readers, reports once every one has
    filled up, keeps pushing until told; "read" has the first one read the
    answers to what it sent whole; "stop" ends it."""
    readers = []
    try:
        for _ in range(n):
            readers.append(Reader(addr, request, context))
        sel = selectors.DefaultSelector()
        for r in readers:
            sel.register(r.sock, selectors.EVENT_WRITE, r)
        started, reported = time.monotonic(), False
        while True:
            for key, _ in sel.select(0.1):
                key.data.push()
            now = time.monotonic()
            full = sum(1 for r in readers if now - r.last >= STUCK)
            if not reported and (full == n or now - started > FILL_LIMIT):
                pipe.send({"full": full, "requests": sum(r.whole for r in readers),
                           "seconds": now - started})
                reported = True
            if pipe.poll():
                what = pipe.recv()
                if what == "stop":
                    return
                if what == "read":
                    first = readers[0]
                    sel.unregister(first.sock)
                    codes = first.read_answers(first.whole, 60)
                    pipe.send({"asked": first.whole, "codes": sorted(set(codes)),
                               "answers": len(codes)})
    except BaseException as e:  # reported to the test, which fails on it
        pipe.send({"crash": repr(e)})
        raise
    finally:
        for r in readers:
            r.sock.close()


class SlowReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        agentproc.need_root()

    def setUp(self):
        self.user = agentproc.User("quarvel-slow-readers-", tls=True)
        self.holders = []

    def tearDown(self):
        self.stop_all()
        self.user.close()

    def stop_all(self):
        for proc, pipe in self.holders:
            connswarm.stop(proc, pipe)
        self.holders = []
        self.user.stop()

    def start_agent(self, tls):
        return self.user.start(FAKE_AGENT, TOKEN, NPROC, tls=tls, deadline=240)

    def start_readers(self, addr, request, context):
        host, port = addr.rsplit(":", 1)
        proc, pipe = connswarm.fork(hold, (host, int(port)), request, context, READERS)
        self.holders.append((proc, pipe))
        return pipe

    def new_client(self, addr, context):
        return agentproc.timed_ping(addr, TOKEN, "slow-readers-test", agentproc.NEW_CLIENT_BUDGET,
                                    context)

    def test_slow_readers_do_not_lock_a_client_out(self):
        runs = [
            # name, TLS port, the request pipelined, its answer's status
            ("plain", False, HEALTH, 200),
            ("tls", True, UNAUTHENTICATED, 401),
        ]
        for name, tls, request, status in runs:
            with self.subTest(run=name):
                try:
                    self.hold_and_call(name, tls, request, status)
                finally:
                    self.stop_all()

    def hold_and_call(self, name, tls, request, status):
        agent = self.start_agent(tls)
        pid = agent.proc.pid
        context = connswarm.client_context(["http/1.1"]) if tls else None
        before = agentproc.proc_status(pid)
        # The client logic itself works while nothing is held.
        alone = [self.new_client(agent.addr, context) for _ in range(2)]

        pipe = self.start_readers(agent.addr, request, context)
        filled = connswarm.report(pipe, FILL_LIMIT + 60, "the readers")
        held = agentproc.proc_status(pid)
        most = held["threads"]
        calls = []
        for _ in range(CLIENTS):
            calls.append(self.new_client(agent.addr, context))
            most = max(most, agentproc.proc_status(pid)["threads"])
        pipe.send("read")
        read = connswarm.report(pipe, 90, "the readers")
        errors = [l for l in agent.lines() if "no thread" in l or "Accept error" in l]

        report = (
            "%s run: %d slow readers, %d full after %.1f s, %d requests sent whole; agent "
            "threads %d before, at most %d while held; RSS %d -> %d KiB; new client alone %s; "
            "while held %s; "
            "the first reader read %d of its %d answers (statuses %s); %d thread or accept "
            "errors in the agent's log%s"
            % (name, READERS, filled["full"], filled["seconds"], filled["requests"],
               before["threads"], most, before["rss_kib"], held["rss_kib"],
               agentproc.timings(alone), agentproc.timings(calls),
               read["answers"], read["asked"], read["codes"], len(errors),
               (", first: " + errors[0]) if errors else ""))
        print("\n" + report, file=sys.stderr, flush=True)

        for t, why in alone:
            self.assertIsNone(why, "with nothing held: " + report)
        self.assertEqual(filled["full"], READERS, report)
        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d: %s" % (i + 1, report))
            self.assertLess(t, agentproc.NEW_CLIENT_BUDGET,
                            "new client %d took %.2f s: %s" % (i + 1, t, report))
        self.assertLess(most, MAX_THREADS, report)
        self.assertEqual(read["answers"], read["asked"], report)
        self.assertEqual(read["codes"], [status], report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__, readers=READERS, nproc=NPROC)
    FAKE_AGENT = args.fake_agent
    READERS, NPROC = args.readers, args.nproc
    agentproc.run_tests(args.rest)
