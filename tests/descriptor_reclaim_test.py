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
  HTTP/2 (initialize) are each served within 4 s; the legitimate client,
  whose idle connection went first, reconnects and is served within 4 s
  too.
- What anyone may ask is no progress. Peers of one kind fill an agent
  allowed 300 descriptors for 15 s; then five new clients, the agent topped
  up before each, have their GET /healthz (over HTTP/1.1 and HTTP/2 in
  turn) served within 5 s. Each kind asks, now and then, only what needs
  no token: window-0 connections that send a PING every 5 s; HTTP/1.1 GET
  /mcp, answered 401, every 4 s, the next one's first byte sent after each
  answer; GET /healthz heads without END_STREAM, a new one every 4 s and
  the one before reset; one such head and a body byte every 4 s; at window
  0, GET /healthz and a 1-byte WINDOW_UPDATE every 3 s; at window 0, GET
  /healthz reset and asked again every 3 s. The kinds run side by side,
  each against an agent of its own.
- Neither is a full send queue the agent sees for the first time. Peers
  that ask one GET /healthz and send 15,000 PINGs, then read nothing (4 KiB
  receive buffers), fill an agent allowed 120 descriptors: the answers wait
  in its sockets, unchanged since the peers stopped reading. 12 s later a
  new client over HTTP/1.1 is served within 5 s, and one over HTTP/2 after
  a top-up too.

Needs the openssl command (for the agent's certificate).

usage: descriptor_reclaim_test.py FAKE_AGENT [unittest args]
"""
import socket
import ssl
import sys
import time

import agentproc
import connswarm
from freepeers import KINDS, Ticker, window0
from h2wire import (DATA, END_STREAM, GET, GOAWAY, HEADERS, PREFACE, RST_STREAM, SETTINGS,
                    SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, frame, header_block, mcp_fields,
                    mcp_post, pings, request, settings, tool_call, window_update)

TOKEN = "descriptor-reclaim-token"
CALL_BUDGET = agentproc.NEW_CLIENT_BUDGET  # seconds for a new client to be served
# The same where the agent has to weigh its held connections first, each
# answer's wait included: the fault it guards against costs a client the
# header time-out (10 s) or everything.
RECLAIM_BUDGET = 5.0
CLIENTS = 5
MAX_WINDOW = (1 << 31) - 1
INITIALIZE = {"protocolVersion": agentproc.PROTOCOL, "capabilities": {},
              "clientInfo": {"name": "h2-client", "version": "1"}}


def flooder(host, port, cafile, timeout, count=15000):
    """A connection that has asked one GET /healthz and sent count PINGs
    (queued: what its socket does not take now stays unsent) and reads
    nothing, on a socket with a 4 KiB receive buffer; None when the agent
    did not take it within timeout seconds."""
    try:
        c = H2Conn(host, port, cafile, rcvbuf=4096, timeout=timeout)
    except (OSError, ssl.SSLError):
        return None
    c.queue(PREFACE + settings() + header_block(1, END_STREAM, request(GET, b"/healthz"))
            + pings(count))
    return c


def health_h2(host, port, cafile, left):
    """GET /healthz over a new HTTP/2 connection: None once answered 200 with
    its body, else what went wrong; left() is the time left for each step."""
    c = H2Conn(host, port, cafile, timeout=left())
    try:
        c.send(PREFACE + settings() + header_block(1, END_STREAM, request(GET, b"/healthz")))
        ok, got = False, b""
        while True:
            f = c.read(left())
            if f is None:
                return "no answer"
            ftype, flags, stream, payload = f
            if ftype == GOAWAY or stream == 1 and ftype == RST_STREAM:
                return "GOAWAY" if ftype == GOAWAY else "reset"
            if stream == 1 and ftype == HEADERS:
                ok = payload[:1] == b"\x88"  # :status 200, the static table's entry 8
            elif stream == 1 and ftype == DATA:
                got += payload
            if stream == 1 and flags & END_STREAM:
                return None if ok and got == connswarm.HEALTH_BODY else "answered %.200r" % got
    finally:
        c.close()


def health_h1(host, port, cafile, left):
    """health_h2 over HTTP/1.1."""
    raw = socket.create_connection((host, port), timeout=left())
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["http/1.1"])
    got = b""
    with ctx.wrap_socket(raw, server_hostname=host) as t:
        t.settimeout(left())
        t.sendall(connswarm.HEALTH)
        while connswarm.HEALTH_BODY not in got:
            t.settimeout(left())
            chunk = t.recv(65536)
            if not chunk:
                break
            got += chunk
    if got.startswith(b"HTTP/1.1 200 ") and connswarm.HEALTH_BODY in got:
        return None
    return "answered %.200r" % got


def timed_health(host, port, cafile, h2, timeout):
    """(seconds, None) of a new client's GET /healthz over TLS, HTTP/2 with h2
    else HTTP/1.1, answered 200 with its body, or (seconds, what went
    wrong); all of it within timeout seconds."""
    started = time.monotonic()

    def left():
        return max(0.01, started + timeout - time.monotonic())

    try:
        why = (health_h2 if h2 else health_h1)(host, port, cafile, left)
    except (OSError, ssl.SSLError) as e:
        why = "%s: %.200s" % (type(e).__name__, e)
    return time.monotonic() - started, why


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

    def fill(self, limit, open_one=window0, agent=None, held=None):
        """Opens connections (window-0 ones unless open_one, which opens
        one as window0 does) to agent (ours unless given) until it holds
        limit descriptors (as /proc shows them), kept in held (ours unless
        given); how many."""
        agent = agent or self.agent
        held = self.held if held is None else held
        host, port = agent.addr.rsplit(":", 1)
        n = 0
        while 0 <= agentproc.descriptors(agent.proc.pid) < limit:
            c = open_one(host, int(port), self.cert, 2)
            if c is None:  # the agent did not take it: it is full
                break
            held.append(c)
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
            c = H2Conn(self.host, self.port, self.cert, timeout=CALL_BUDGET + 1)
        except (OSError, ssl.SSLError) as e:
            return time.monotonic() - started, "%s: %.200s" % (type(e).__name__, e)
        c.send(PREFACE + frame(SETTINGS, 0, 0)
               + mcp_post(1, mcp_fields(TOKEN), "initialize", INITIALIZE))
        ok, body, why = False, b"", None
        while why is None:
            f = c.read_frame(max(0.01, started + CALL_BUDGET + 1 - time.monotonic()))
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
            calls.append(("h1",) + agentproc.timed_ping(self.agent.addr, TOKEN, "reclaim-test",
                                                        CALL_BUDGET + 1, h1))
            topped.append(self.fill(limit))
            calls.append(("h2",) + self.timed_initialize_h2())
        legit_closed = legit.peer_closed()
        legit.close()
        topped.append(self.fill(limit))
        back = agentproc.timed_ping(self.agent.addr, TOKEN, "legit", CALL_BUDGET + 1, h1)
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

    def hold_kind(self, kind, agent, limit, hold, pipe):
        """In a process of its own (see test_what_anyone_may_ask_is_no_progress):
        fills agent with peers of kind, ticks them (one thread), then times
        five new clients; reports the figures through pipe."""
        held = []
        try:
            host, port = agent.addr.rsplit(":", 1)
            topped, aged, calls = [], [], []
            filled = self.fill(limit, kind.open, agent, held)
            ticker = Ticker()  # started once the peers are open
            ticker.adopt(held)
            ticker.start()
            time.sleep(hold)
            at_limit = agentproc.descriptors(agent.proc.pid)
            # Five new clients, HTTP/1.1 and HTTP/2 in turn, each with the
            # agent topped up to its limit first. What is topped up has
            # moved too recently to go, so each client's room comes from the
            # first connections; of those, enough are left for five rounds
            # of what the agent closes at a time.
            first = list(held)
            for i in range(CLIENTS):
                n = len(held)
                topped.append(self.fill(limit, kind.open, agent, held))
                ticker.adopt(held[n:])
                aged.append(sum(not p.ended for p in first))
                calls.append(("h2" if i % 2 else "h1",)
                             + timed_health(host, int(port), self.cert, bool(i % 2),
                                            RECLAIM_BUDGET + 1))
            ticker.stop()
            pipe.send({"filled": filled, "at_limit": at_limit, "topped": topped, "aged": aged,
                       "calls": calls, "replies": sum(p.replies for p in held)})
        except BaseException as e:  # reported to the test, which fails on it
            pipe.send({"crash": repr(e)})
            raise
        finally:
            for p in held:
                p.close()

    def test_what_anyone_may_ask_is_no_progress(self):
        limit, hold = 300, 15
        # Side by side, an agent for each kind and a process that holds its
        # peers: select() in each sees a few hundred descriptors at most.
        runs = []
        for kind in KINDS:
            agent = agentproc.Agent(self.BINARY, agentproc.serving_config(TOKEN, self.cert,
                                                                          self.key),
                                    self.tmp.name, agentproc.clean_env(), name=kind.__name__,
                                    deadline=self.DEADLINE,
                                    preexec_fn=agentproc.descriptor_limit(limit))
            self.addCleanup(agent.stop)
            agent.wait_listening(20)
            runs.append((kind, agent))
        procs = []
        for kind, agent in runs:
            procs.append(connswarm.fork(self.hold_kind, kind, agent, limit, hold))
            self.addCleanup(connswarm.stop, *procs[-1])
        for (kind, agent), (_, pipe) in zip(runs, procs):
            got = connswarm.report(pipe, self.DEADLINE, "the %s peers" % kind.__name__)
            report = ("%d connections (%s; their ticks answered %d times) held an agent allowed "
                      "%d descriptors (%d after %d s); topped up before each client by %s, the "
                      "first ones still open then (as we saw them) %s; new clients' GET /healthz "
                      "%s; agent log: %s"
                      % (got["filled"], kind.says, got["replies"], limit, got["at_limit"], hold,
                         got["topped"], got["aged"],
                         ["%s %s" % (k, agentproc.timings([(t, why)])[0])
                          for k, t, why in got["calls"]],
                         [l for l in agent.lines() if l.startswith("http:")][:3]))
            print("\n" + report, file=sys.stderr, flush=True)
            with self.subTest(kind=kind.__name__):
                if kind.ticks_answered:  # they were alive and answered
                    self.assertGreaterEqual(got["replies"], got["filled"], report)
                for i, (k, t, why) in enumerate(got["calls"]):
                    self.assertIsNone(why, "new client %d (%s): %s" % (i + 1, k, report))
                    self.assertLess(t, RECLAIM_BUDGET, "new client %d (%s) took %.2f s: %s"
                                    % (i + 1, k, t, report))

    def test_a_send_queue_seen_full_at_first_is_no_progress(self):
        limit, hold = 120, 12
        self.start_agent(preexec_fn=agentproc.descriptor_limit(limit))
        pid = self.agent.proc.pid
        filled = self.fill(limit, flooder)
        time.sleep(hold)
        at_limit = agentproc.descriptors(pid)
        # Each given long enough to see a wait of the header time-out.
        first = timed_health(self.host, self.port, self.cert, False, 15)
        topped = self.fill(limit, flooder)
        second = timed_health(self.host, self.port, self.cert, True, 15)
        report = ("%d connections that asked GET /healthz and sent 15,000 PINGs, reading nothing, "
                  "held an agent allowed %d descriptors (%d after %d s); a new client's GET "
                  "/healthz over HTTP/1.1 %s, then (%d connections topped up) over HTTP/2 %s; "
                  "agent log: %s"
                  % (filled, limit, at_limit, hold, agentproc.timings([first])[0], topped,
                     agentproc.timings([second])[0],
                     [l for l in self.agent.lines() if l.startswith("http:")][:5]))
        print("\n" + report, file=sys.stderr, flush=True)
        for kind, (t, why) in (("h1", first), ("h2", second)):
            self.assertIsNone(why, "%s: %s" % (kind, report))
            self.assertLess(t, RECLAIM_BUDGET, "%s took %.2f s: %s" % (kind, t, report))


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    DescriptorReclaimTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
