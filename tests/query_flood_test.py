#!/usr/bin/env python3
"""Query pairs sent without a token must cost what their bytes cost.

Kept-alive plain HTTP/1.1 connections send, without a token and for a while,
one request after another whose target is about 1 MB, just inside the head
limit: once the query is "a" repeated, once "a&" repeated (half a million
pairs). Each target runs against an agent of its own (over the in-memory ZFS
model, as a user of its own with few threads allowed, as in the idle
connections test). The agent answers every one with 401; the pairs must cost
no more than the plain target does (resident memory, read from /proc), and a
legitimate client, five times in a row during the pairs, must get through
initialize and a tools/call of agent.ping within a second.

Forked processes send the requests, so that their work never delays the
client being timed.

Needs root (to start the agent as another user); without root it is skipped
(exit 77).

usage: query_flood_test.py FAKE_AGENT [--conns N] [--seconds S] [unittest args]
  --conns N    connections sending at once (128)
  --seconds S  how long they send, per target (10)
"""
import argparse
import multiprocessing
import os
import resource
import socket
import sys
import tempfile
import threading
import time
import unittest

import agentproc
from agentproc import clean_env
from idle_connections_test import free_uid

FAKE_AGENT = None
CONNS, SECONDS = 128, 10
SENDERS = 4          # processes that share the connections
NPROC = 128          # the agent user's thread limit
TOKEN = "query-flood-token"
CALL_BUDGET = 1.0    # seconds for a legitimate client's initialize and tools/call
CLIENTS = 5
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


def vm_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


class QueryFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the agent as a user of its own")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-query-flood-")
        self.uid = free_uid()
        os.chown(self.tmp.name, self.uid, self.uid)
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        self.tmp.cleanup()

    def start_agent(self, name):
        uid = self.uid

        def drop():
            resource.setrlimit(resource.RLIMIT_NPROC, (NPROC, NPROC))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        mcp = {"listen": "127.0.0.1:0", "streamPath": "/mcp", "auditTrail": "off"}
        self.agent = agentproc.Agent(FAKE_AGENT, {"auth": {"token": TOKEN}, "mcp": mcp},
                                     self.tmp.name, clean_env(), name=name,
                                     deadline=SECONDS + 60, preexec_fn=drop)
        self.agent.wait_listening(20)
        return self.agent

    def legitimate_client(self, addr):
        """(seconds, None) of one client's initialize and tools/call, or
        (seconds, what went wrong)."""
        started = time.monotonic()
        try:
            s = agentproc.Session(addr, TOKEN, client="query-flood-test", timeout=5,
                                  keep_alive=True)
            try:
                got = s.ok("agent.ping", {})
            finally:
                s.close()
            why = None if got.get("pong") is True else "agent.ping answered %.200r" % got
        except Exception as e:  # any failure is the client's lock-out
            why = "%s: %.200s" % (type(e).__name__, e)
        return time.monotonic() - started, why

    def flood(self, name, target, clients):
        """Runs one agent under the requests of target for SECONDS: its
        resident growth at the peak and after, in MiB, the answers by status,
        and the legitimate clients' (seconds, failure) taken meanwhile when
        clients is set."""
        agent = self.start_agent(name)
        pid = agent.proc.pid
        host, port = agent.addr.rsplit(":", 1)
        _, why = self.legitimate_client(agent.addr)
        self.assertIsNone(why, "%s: with no requests sent" % name)
        base_kib = vm_kib(pid, "VmRSS")

        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        until = time.monotonic() + SECONDS
        data = request(target)
        senders = [ctx.Process(target=send_for, daemon=True,
                               args=((host, int(port)), data, CONNS // SENDERS, until, out))
                   for _ in range(SENDERS)]
        for p in senders:
            p.start()
        calls = []
        # The clients come once the flood has built up.
        time.sleep(min(3, SECONDS / 3))
        if clients:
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
        peak_kib = vm_kib(pid, "VmHWM")
        time.sleep(1)
        after_kib = vm_kib(pid, "VmRSS")
        self.assertIsNone(agent.proc.poll(), "%s: the agent ended" % name)
        agent.stop()
        self.agent = None
        return ((peak_kib - base_kib) / 1024, (after_kib - base_kib) / 1024, statuses, opened,
                calls)

    def test_query_pairs_cost_what_their_bytes_cost(self):
        plain_peak, plain_after, plain_statuses, plain_opened, _ = self.flood(
            "plain", PLAIN, clients=False)
        peak, after, statuses, opened, calls = self.flood("pairs", PAIRED, clients=True)
        budget = 1.5 * plain_peak + SLACK_MIB
        report = (
            "%d connections for %d s, %d-byte targets: without '&' resident +%.0f MiB at the "
            "peak, +%.0f MiB after, answers %s over %d connections; with %d pairs +%.0f MiB at "
            "the peak (at most %.0f), +%.0f MiB after, answers %s over %d connections; "
            "legitimate clients %s"
            % (CONNS, SECONDS, len(PAIRED), plain_peak, plain_after, plain_statuses,
               plain_opened, PAIRS, peak, budget, after, statuses, opened,
               ["%.0f ms" % (t * 1000) if not w else w for t, w in calls]))
        print("\n" + report, file=sys.stderr, flush=True)

        # Both floods were answered, and refused for want of a token.
        for got in (plain_statuses, statuses):
            self.assertGreater(got.get(401, 0), 0, report)
        self.assertLessEqual(peak, budget, report)
        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "client %d: %s" % (i + 1, report))
            self.assertLess(t, CALL_BUDGET, "client %d took %.2f s: %s" % (i + 1, t, report))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__, add_help=False)
    parser.add_argument("fake_agent")
    parser.add_argument("--conns", type=int, default=CONNS)
    parser.add_argument("--seconds", type=float, default=SECONDS)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    args, rest = parser.parse_known_args()
    FAKE_AGENT = args.fake_agent
    CONNS, SECONDS = args.conns, args.seconds
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun <= len(result.skipped):
        sys.exit(77)  # skipped, for CTest
    sys.exit(not result.wasSuccessful())
