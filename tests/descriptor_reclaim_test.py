#!/usr/bin/env python3
"""At the descriptor limit, what the agent closes to let a new client in
costs no client its answer, and a peer cannot keep the descriptors for
itself by holding connections that never move.

Both runs are against the fake agent over TLS with a descriptor limit of its
own (RLIMIT_NOFILE, soft and hard), filled by a peer without a token whose
connections are not idle: "window 0" (SETTINGS_INITIAL_WINDOW_SIZE 0 and
one GET /healthz, whose answer's body can never go) and "one byte" (GET
/healthz answered, then the first byte of a next frame's header).

- An answer still in the kernel's send queue is not cut. A client with a
  receive buffer of 256 KiB and large windows asks for dataset.list over
  10,000 datasets (about 1.9 MB) over HTTP/2 and reads nothing for 6 s.
  Meanwhile window-0 connections fill the rest of an agent allowed 400
  descriptors, and one more client connects. The agent has handed the whole
  answer to the socket: the client's connection is the only one that holds
  nothing on the agent's side. Once it reads (acknowledging the agent's
  settings and reopening its windows as it goes, as clients do), it
  receives all of the answer, END_STREAM included.
- Connections that make no progress make room. Beside a legitimate client's
  kept-alive connection, about 1,000 connections of both kinds (held by a
  forked process) fill an agent allowed 1,000 descriptors and stay 15 s,
  past the header time-out (10 s). Then five times, with the agent topped
  up to its limit by fresh window-0 connections before each, a new client
  over HTTP/1.1 (initialize and a tools/call of agent.ping) and one over
  HTTP/2 (initialize) are each served within a second; the legitimate
  client, whose idle connection went first, reconnects and is served within
  a second too.

Needs the openssl command (for the agent's certificate).

usage: descriptor_reclaim_test.py FAKE_AGENT [unittest args]
"""
import socket
import ssl
import sys
import time

import agentproc
import connswarm
from h2wire import (DATA, END_STREAM, GOAWAY, HEADERS, PREFACE, RST_STREAM, SETTINGS,
                    SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, frame, mcp_fields, mcp_post, settings,
                    tool_call, window_update)

TOKEN = "descriptor-reclaim-token"
CALL_BUDGET = 1.0  # seconds for a new client to be served
CLIENTS = 5
MAX_WINDOW = (1 << 31) - 1
INITIALIZE = {"protocolVersion": agentproc.PROTOCOL, "capabilities": {},
              "clientInfo": {"name": "h2-client", "version": "1"}}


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


class DescriptorReclaimTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN

    @classmethod
    def setUpClass(cls):
        # The swarm needs a descriptor per connection it holds.
        agentproc.allow_descriptors(1500, need=1200)

    def setUp(self):
        super().setUp()
        self.swarm = None
        self.held = []

    def tearDown(self):
        for c in self.held:
            c.close()
        if self.swarm is not None:
            connswarm.stop(*self.swarm)
        super().tearDown()

    def fill(self, limit):
        """Opens window-0 connections until the agent holds limit
        descriptors (as /proc shows them); how many."""
        pid, n = self.agent.proc.pid, 0
        while 0 <= agentproc.descriptors(pid) < limit:
            c = window0(self.host, self.port, self.cert, 2)
            if c is None:  # the agent did not take it: it is full
                break
            self.held.append(c)
            n += 1
        return n

    def test_an_answer_in_the_send_queue_is_not_cut(self):
        limit = 400
        self.start_model_agent(10000, preexec_fn=agentproc.descriptor_limit(limit))
        pid = self.agent.proc.pid
        session = agentproc.session_id(self.agent.addr, TOKEN, "holder",
                                       connswarm.client_context(["http/1.1"]))
        holder = H2Conn(self.host, self.port, self.cert, rcvbuf=256 << 10)
        holder.send(PREFACE + settings((SETTINGS_INITIAL_WINDOW_SIZE, MAX_WINDOW))
                    + window_update(0, MAX_WINDOW - 65535)
                    + tool_call(1, mcp_fields(TOKEN, session), "dataset.list", {}))
        asked = time.monotonic()
        filled = self.fill(limit)
        at_limit = agentproc.descriptors(pid)
        one_more = socket.create_connection((self.host, self.port), timeout=5)
        time.sleep(max(0.0, asked + 6 - time.monotonic()))

        # What has arrived is read to the end, even once the agent has gone.
        body, ended, why = 0, False, None
        while not ended and why is None:
            # As an ordinary client: its settings acknowledged, its windows
            # kept open.
            f = holder.read(5)
            if f is None:
                why = "closed (or silent for 5 s)"
                break
            ftype, flags, stream, payload = f
            if stream == 1 and ftype in (HEADERS, DATA):
                if ftype == DATA:
                    body += len(payload)
                ended = bool(flags & END_STREAM)
            elif stream == 1 and ftype == RST_STREAM:
                why = "reset"
            elif ftype == GOAWAY:
                why = "GOAWAY"
        sent = holder.failed
        holder.close()
        one_more.close()
        report = ("answer: %d body bytes read, END_STREAM %s%s%s; agent descriptors %d "
                  "(limit %d), %d window-0 connections; agent log: %s"
                  % (body, ended, ", then " + why if why else "",
                     "; sending failed: " + sent if sent else "", at_limit, limit, filled,
                     [l for l in self.agent.lines() if l.startswith("http:")][:5]))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertTrue(ended, report)
        self.assertGreater(body, 1500000, report)

    def timed_initialize_h2(self):
        """(seconds, None) of an initialize over a new HTTP/2 connection,
        or (seconds, what went wrong)."""
        started = time.monotonic()
        try:
            c = H2Conn(self.host, self.port, self.cert, timeout=3)
        except (OSError, ssl.SSLError) as e:
            return time.monotonic() - started, "%s: %.200s" % (type(e).__name__, e)
        c.send(PREFACE + frame(SETTINGS, 0, 0)
               + mcp_post(1, mcp_fields(TOKEN), "initialize", INITIALIZE))
        ok, body, why = False, b"", None
        while why is None:
            f = c.read_frame(max(0.01, started + 3 - time.monotonic()))
            if f is None:
                why = "no answer"
                break
            ftype, flags, stream, payload = f
            if ftype == GOAWAY:
                why = "GOAWAY"
            elif stream == 1 and ftype == RST_STREAM:
                why = "reset"
            elif stream == 1 and ftype in (HEADERS, DATA):
                if ftype == HEADERS:
                    ok = payload[:1] == b"\x88"  # :status 200, the static table's entry 8
                else:
                    body += payload
                if flags & END_STREAM:
                    break
        c.close()
        if why is None and not (ok and b'"protocolVersion"' in body):
            why = "answered %.200r" % body
        return time.monotonic() - started, why

    def test_connections_that_make_no_progress_make_room(self):
        limit, hold = 1000, 15
        self.start_agent(preexec_fn=agentproc.descriptor_limit(limit))
        pid = self.agent.proc.pid
        h1 = connswarm.client_context(["http/1.1"])
        legit = agentproc.Session(self.agent.addr, TOKEN, client="legit", keep_alive=True,
                                  context=h1)
        legit.ok("agent.ping", {})
        room = limit - agentproc.descriptors(pid)
        self.swarm = connswarm.start((self.host, self.port),
                                     idle={"h2-byte": room // 2, "h2-window0": room - room // 2})
        held = connswarm.report(self.swarm[1], 120)
        time.sleep(hold)
        at_limit = agentproc.descriptors(pid)

        calls, topped = [], []
        for _ in range(CLIENTS):
            topped.append(self.fill(limit))
            calls.append(("h1",) + agentproc.timed_ping(self.agent.addr, TOKEN, "reclaim-test", 3,
                                                        h1))
            topped.append(self.fill(limit))
            calls.append(("h2",) + self.timed_initialize_h2())
        legit_closed = legit.peer_closed()
        legit.close()
        topped.append(self.fill(limit))
        back = agentproc.timed_ping(self.agent.addr, TOKEN, "legit", 3, h1)
        self.swarm[1].send("status")
        after = connswarm.report(self.swarm[1], 10)
        report = (
            "agent descriptors %d (limit %d); swarm: %s opened of %d, %s ended by the agent; "
            "topped up before each client by %s; new clients %s; the legitimate client's idle "
            "connection closed: %s, its reconnect %s; agent log: %s"
            % (at_limit, limit, {k: v for k, v in held["counts"].items() if "opened" in k},
               room, {k: v for k, v in after["counts"].items() if "ended" in k}, topped,
               ["%s %s" % (kind, agentproc.timings([(t, why)])[0]) for kind, t, why in calls],
               legit_closed, agentproc.timings([back])[0],
               [l for l in self.agent.lines() if l.startswith("http:")][:5]))
        print("\n" + report, file=sys.stderr, flush=True)
        for i, (kind, t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d (%s): %s" % (i + 1, kind, report))
            self.assertLess(t, CALL_BUDGET, "new client %d (%s) took %.2f s: %s"
                            % (i + 1, kind, t, report))
        self.assertTrue(legit_closed, report)
        self.assertIsNone(back[1], report)
        self.assertLess(back[0], CALL_BUDGET, report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    DescriptorReclaimTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
