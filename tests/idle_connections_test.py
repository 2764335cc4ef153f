#!/usr/bin/env python3
"""Idle and slow connections must not lock a client out.

The agent (over the in-memory ZFS model) runs as a user of its own with few
threads allowed (RLIMIT_NPROC), while a swarm of connections waits on it:
kept-alive connections that had one GET /healthz answered and then fall
silent (plain HTTP/1.1; TLS HTTP/1.1 and HTTP/2 on the TLS port), TLS
handshakes stalled after the ClientHello, and request heads that arrive a
byte a second (each of those reopened when the server gives up on it).
Meanwhile a new client, five times in a row, must get through initialize and
a tools/call of agent.ping within a few seconds (agentproc.NEW_CLIENT_BUDGET,
well inside a lock-out), and every idle connection must still be open.
Waiting connections may cost descriptors and memory, not a thread each.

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
import sys
import time
import unittest

import agentproc
import connswarm

FAKE_AGENT = None
IDLE, STALLED, SLOW, NPROC = 5000, 500, 500, 128
TOKEN = "idle-test-token"
CLIENTS = 5
SETTLE = 3         # seconds the slow connections dribble before the client comes
DESCRIPTORS = 65536


class IdleConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        agentproc.need_root()
        # Both the swarm and the agent need a descriptor per connection.
        agentproc.allow_descriptors(DESCRIPTORS, need=2 * IDLE + STALLED + SLOW + 100)

    def setUp(self):
        self.user = agentproc.User("quarvel-idle-", tls=True)
        self.swarms = []

    def tearDown(self):
        self.stop_all()
        self.user.close()

    def stop_all(self):
        """Ends the swarms and the agents started so far: the next agent,
        of the same user, starts with none of their threads."""
        for proc, pipe in self.swarms:
            connswarm.stop(proc, pipe)
        self.swarms = []
        self.user.stop()

    def start_agent(self, tls):
        return self.user.start(FAKE_AGENT, TOKEN, NPROC, tls=tls, deadline=240)

    def start_swarm(self, addr, idle, stalled, slow):
        host, port = addr.rsplit(":", 1)
        proc, pipe = connswarm.start((host, int(port)), idle, stalled, slow)
        self.swarms.append((proc, pipe))
        return pipe

    def new_client(self, addr, context):
        return agentproc.timed_ping(addr, TOKEN, "idle-test", agentproc.NEW_CLIENT_BUDGET, context)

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
        before = agentproc.proc_status(pid)
        context = connswarm.client_context(["http/1.1"]) if tls else None
        # The client logic itself works while nothing is held.
        alone = [self.new_client(agent.addr, context) for _ in range(2)]

        pipe = self.start_swarm(agent.addr, idle, stalled, slow)
        held = connswarm.report(pipe, 120)
        t_idle = time.monotonic() - t0
        pipe.send("wait")
        waiting = connswarm.report(pipe, 30)
        time.sleep(SETTLE)
        during = agentproc.proc_status(pid)
        calls = [self.new_client(agent.addr, context) for _ in range(CLIENTS)]
        pipe.send("status")
        after = connswarm.report(pipe, 10)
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
               agentproc.timings(alone), agentproc.timings(calls),
               after["first_error"], len(accept_errors),
               (", first: " + accept_errors[0]) if accept_errors else ""))
        print("\n" + report, file=sys.stderr, flush=True)

        for t, why in alone:
            self.assertIsNone(why, "with nothing held: " + report)
        for i, (t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d: %s" % (i + 1, report))
            self.assertLess(t, agentproc.NEW_CLIENT_BUDGET,
                            "new client %d took %.2f s: %s" % (i + 1, t, report))
        self.assertEqual(held["idle_open"], held["idle_total"], report)
        self.assertEqual(after["idle_open"], held["idle_total"], report)
        self.assertEqual(waiting["waiting_opened"], waiting["waiting_total"], report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__, idle=IDLE, stalled=STALLED, slow=SLOW, nproc=NPROC)
    FAKE_AGENT = args.fake_agent
    IDLE, STALLED, SLOW, NPROC = args.idle, args.stalled, args.slow, args.nproc
    agentproc.run_tests(args.rest)
