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

A process of its own (connswarm, forked) holds the swarm on non-blocking
sockets, so that its work never delays the client being timed.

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
import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest

import agentproc
import connswarm
from agentproc import clean_env

FAKE_AGENT = None
IDLE, STALLED, SLOW, NPROC = 5000, 500, 500, 128
TOKEN = "idle-test-token"
CALL_BUDGET = 1.0  # seconds for a new client's initialize and tools/call
CLIENTS = 5
SETTLE = 3         # seconds the slow connections dribble before the client comes
DESCRIPTORS = 65536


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
            connswarm.stop(proc, pipe)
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
        host, port = addr.rsplit(":", 1)
        proc, pipe = connswarm.start((host, int(port)), idle, stalled, slow)
        self.swarms.append((proc, pipe))
        return pipe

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
        context = connswarm.client_context(["http/1.1"]) if tls else None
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
