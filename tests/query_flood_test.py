#!/usr/bin/env python3
"""Query pairs sent without a token must cost what their bytes cost.

Kept-alive plain HTTP/1.1 connections send, without a token and for a while,
one request after another whose target is about 1 MB, just inside the head
limit: once the query is "a" repeated, once "a&" repeated (half a million
pairs). Each target runs against an agent of its own (over the in-memory ZFS
model, as a user of its own with few threads allowed, as in the idle
connections test). The agent answers every one with 401; the pairs must cost
no more than the plain target does: in resident memory (read from /proc),
and in time, as a legitimate client sees it. That client, five times in a
row during each flood, must get through initialize and a tools/call of
agent.ping, never locked out (agentproc.NEW_CLIENT_BUDGET); during the pairs
its median time may be at most twice that during the plain target, plus a
second (the second that bounded it alone before, on an idle machine).
Measured against the plain target, the same machine under the same flood,
a slowdown the pairs cause shows however busy the machine is.

Forked processes send the requests, so that their work never delays the
client being timed.

Needs root (to start the agent as another user); without root it is skipped
(exit 77).

usage: query_flood_test.py FAKE_AGENT [--conns N] [--seconds S] [unittest args]
  --conns N    connections sending at once (128)
  --seconds S  how long they send, per target (10)
"""
import multiprocessing
import socket
import statistics
import sys
import threading
import time
import unittest

import agentproc

FAKE_AGENT = None
CONNS, SECONDS = 128, 10.0
SENDERS = 4          # processes that share the connections
NPROC = 128          # the agent user's thread limit
TOKEN = "query-flood-token"
CLIENTS = 5
SLOWDOWN = 2.0       # the pairs' median client time, at most this times the plain target's
SLOWDOWN_SLACK = 1.0  # seconds on top, for the noise of five clients
MIB = 1 << 20
SLACK_MIB = 32
PAIRS = 499000
# "a&" repeated, and the same number of bytes without a separator.
PAIRED = b"/mcp?" + b"a&" * PAIRS
PLAIN = b"/mcp?" + b"a" * (2 * PAIRS)


def request(target):
    return b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_answer(sock, buf):
    """(status, rest of buf, keep-alive) of the answer at the front of buf;
    status None when the server ended the connection first."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b"", False
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length, close = 0, False
    for l in lines[1:]:
        k, _, v = l.partition(b":")
        k, v = k.strip().lower(), v.strip().lower()
        if k == b"content-length":
            length = int(v)
        elif k == b"connection" and v == b"close":
            close = True
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return status, b"", False
        buf += chunk
    return status, buf[length:], not close


def send_for(addr, data, conns, until, out):
    """Sends data on conns kept-alive connections, each reading its answer
    before the next, until the monotonic time until; puts (answers by
    status, connections opened) on out."""
    statuses, opened = {}, [0]
    lock = threading.Lock()

    def one():
        sock, buf = None, b""
        while time.monotonic() < until:
            try:
                if sock is None:
                    sock = socket.create_connection(addr, timeout=5)
                    buf = b""
                    with lock:
                        opened[0] += 1
                sock.sendall(data)
                status, buf, alive = read_answer(sock, buf)
            except OSError:
                status, alive = "error", False
            if status is not None:
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1
            if not alive and sock is not None:
                sock.close()
                sock = None
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=one, daemon=True) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((statuses, opened[0]))


class QueryFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        agentproc.need_root()

    def setUp(self):
        self.user = agentproc.User("quarvel-query-flood-")

    def tearDown(self):
        self.user.close()

    def start_agent(self, name):
        return self.user.start(FAKE_AGENT, TOKEN, NPROC, name=name, deadline=SECONDS + 60)

    def legitimate_client(self, addr):
        return agentproc.timed_ping(addr, TOKEN, "query-flood-test", agentproc.NEW_CLIENT_BUDGET)

    def flood(self, name, target):
        """Runs one agent under the requests of target for SECONDS: its
        resident growth at the peak and after, in MiB, the answers by status,
        and the legitimate clients' (seconds, failure) taken meanwhile."""
        agent = self.start_agent(name)
        pid = agent.proc.pid
        host, port = agent.addr.rsplit(":", 1)
        _, why = self.legitimate_client(agent.addr)
        self.assertIsNone(why, "%s: with no requests sent" % name)
        base_kib = agentproc.proc_kib(pid, "VmRSS")

        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        until = time.monotonic() + SECONDS
        data = request(target)
        senders = [ctx.Process(target=send_for, daemon=True,
                               args=((host, int(port)), data, CONNS // SENDERS, until, out))
                   for _ in range(SENDERS)]
        for p in senders:
            p.start()
        # The clients come once the flood has built up.
        time.sleep(min(3, SECONDS / 3))
        calls = [self.legitimate_client(agent.addr) for _ in range(CLIENTS)]
        while time.monotonic() < until:
            time.sleep(0.1)
        statuses, opened = {}, 0
        for _ in senders:
            s, o = out.get(timeout=30)
            opened += o
            for k, v in s.items():
                statuses[k] = statuses.get(k, 0) + v
        for p in senders:
            p.join(10)
        peak_kib = agentproc.proc_kib(pid, "VmHWM")
        time.sleep(1)
        after_kib = agentproc.proc_kib(pid, "VmRSS")
        self.assertIsNone(agent.proc.poll(), "%s: the agent ended" % name)
        agent.stop()
        return ((peak_kib - base_kib) / 1024, (after_kib - base_kib) / 1024, statuses, opened,
                calls)

    def test_query_pairs_cost_what_their_bytes_cost(self):
        plain_peak, plain_after, plain_statuses, plain_opened, plain_calls = self.flood(
            "plain", PLAIN)
        peak, after, statuses, opened, calls = self.flood("pairs", PAIRED)
        budget = 1.5 * plain_peak + SLACK_MIB
        plain_median = statistics.median(t for t, _ in plain_calls)
        median = statistics.median(t for t, _ in calls)
        slowest = SLOWDOWN * plain_median + SLOWDOWN_SLACK
        report = (
            "%d connections for %d s, %d-byte targets: without '&' resident +%.0f MiB at the "
            "peak, +%.0f MiB after, answers %s over %d connections, legitimate clients %s; "
            "with %d pairs +%.0f MiB at the peak (at most %.0f), +%.0f MiB after, answers %s "
            "over %d connections, legitimate clients %s (median %.0f ms, at most %.0f)"
            % (CONNS, SECONDS, len(PAIRED), plain_peak, plain_after, plain_statuses,
               plain_opened, agentproc.timings(plain_calls), PAIRS, peak, budget, after,
               statuses, opened, agentproc.timings(calls), median * 1000, slowest * 1000))
        print("\n" + report, file=sys.stderr, flush=True)

        # Both floods were answered, and refused for want of a token.
        for got in (plain_statuses, statuses):
            self.assertGreater(got.get(401, 0), 0, report)
        self.assertLessEqual(peak, budget, report)
        for name, got in (("plain", plain_calls), ("pairs", calls)):
            for i, (t, why) in enumerate(got):
                self.assertIsNone(why, "%s: client %d: %s" % (name, i + 1, report))
                self.assertLess(t, agentproc.NEW_CLIENT_BUDGET,
                                "%s: client %d took %.2f s: %s" % (name, i + 1, t, report))
        self.assertLessEqual(median, slowest, report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__, conns=CONNS, seconds=SECONDS)
    FAKE_AGENT = args.fake_agent
    CONNS, SECONDS = args.conns, args.seconds
    agentproc.run_tests(args.rest)
