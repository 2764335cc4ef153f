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
- Frames that move no work are no progress. Window-0 connections that send
  a PING every 5 s (and read its answer) fill an agent allowed 300
  descriptors for 15 s; then five new clients, the agent topped up before
  each, have their GET /healthz (over HTTP/1.1 and HTTP/2 in turn) served
  within 3 s.
- Neither is a full send queue the agent sees for the first time. Peers
  that ask one GET /healthz and send 15,000 PINGs, then read nothing (4 KiB
  receive buffers), fill an agent allowed 120 descriptors: the answers wait
  in its sockets, unchanged since the peers stopped reading. 12 s later a
  new client over HTTP/1.1 is served within 3 s, and one over HTTP/2 after
  a top-up too.

Needs the openssl command (for the agent's certificate).

usage: descriptor_reclaim_test.py FAKE_AGENT [unittest args]
"""
import select
import socket
import ssl
import sys
import threading
import time

import agentproc
import connswarm
from h2wire import (ACK, DATA, END_STREAM, GET, GOAWAY, HEADERS, PING, PREFACE, RST_STREAM,
                    SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, frame, header_block,
                    mcp_fields, mcp_post, pings, request, settings, tool_call, window_update)

TOKEN = "descriptor-reclaim-token"
CALL_BUDGET = 1.0  # seconds for a new client to be served
# The same where the agent has to weigh its held connections first, each
# answer's wait included, with room for a loaded machine: the fault it
# guards against costs a client the header time-out (10 s) or everything.
RECLAIM_BUDGET = 3.0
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


class Pinger(threading.Thread):
    """Sends a PING on every connection handed to it (adopt) each `every`
    seconds and reads what comes, its settings and PINGs acknowledged and no
    window opened, until stop. acks: the PINGs of ours answered."""

    def __init__(self, every):
        super().__init__(daemon=True)
        self.every = every
        self.conns = []
        self.acks = 0
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def adopt(self, conns):
        with self.lock:
            self.conns += conns

    def stop(self):
        self.stopped.set()
        self.join()

    def run(self):
        due = time.monotonic()
        while not self.stopped.is_set():
            with self.lock:
                conns = [c for c in self.conns if not c.ended and not c.failed]
            if time.monotonic() >= due:
                for c in conns:
                    c.queue(frame(PING, 0, 0, b"reclaim!"))
                due += self.every
            poll = select.poll()
            for c in conns:
                poll.register(c.sock, select.POLLIN)
            ready = {fd for fd, _ in poll.poll(200)} if conns else time.sleep(0.2) or set()
            for c in conns:
                if c.sock.fileno() in ready or c.sock.pending():
                    while (f := c.read(0, reopen=False)) is not None:
                        if f[0] == PING and f[1] & ACK:
                            self.acks += 1


class DescriptorReclaimTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN

    @classmethod
    def setUpClass(cls):
        # The swarm needs a descriptor per connection it holds.
        agentproc.allow_descriptors(1500, need=1200)

    def setUp(self):
        super().setUp()
        self.swarm = self.pinger = None
        self.held = []

    def tearDown(self):
        if self.pinger is not None:
            self.pinger.stop()
        for c in self.held:
            c.close()
        if self.swarm is not None:
            connswarm.stop(*self.swarm)
        super().tearDown()

    def fill(self, limit, open_one=window0):
        """Opens connections (window-0 ones unless open_one, which opens
        one as window0 does) until the agent holds limit descriptors (as
        /proc shows them); how many."""
        pid, n = self.agent.proc.pid, 0
        while 0 <= agentproc.descriptors(pid) < limit:
            c = open_one(self.host, self.port, self.cert, 2)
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

    def test_pings_are_no_progress(self):
        limit, hold, every = 300, 15, 5
        self.start_agent(preexec_fn=agentproc.descriptor_limit(limit))
        pid = self.agent.proc.pid
        self.pinger = Pinger(every)
        self.pinger.start()
        filled = self.fill(limit)
        self.pinger.adopt(self.held)
        time.sleep(hold)
        at_limit = agentproc.descriptors(pid)
        # Five new clients, HTTP/1.1 and HTTP/2 in turn, each with the agent
        # topped up to its limit first. What is topped up has moved too
        # recently to go, so each client's room comes from the first
        # connections; of those, enough are left for five rounds of what the
        # agent closes at a time.
        first = list(self.held)
        calls, topped, aged = [], [], []
        for i in range(CLIENTS):
            n = len(self.held)
            topped.append(self.fill(limit))
            self.pinger.adopt(self.held[n:])
            aged.append(sum(not c.ended for c in first))
            calls.append(("h2" if i % 2 else "h1",)
                         + timed_health(self.host, self.port, self.cert, bool(i % 2),
                                        RECLAIM_BUDGET + 1))
        acks = self.pinger.acks
        report = ("%d window-0 connections sending a PING every %d s (%d answered) held an agent "
                  "allowed %d descriptors (%d after %d s); topped up before each client by %s, "
                  "the first ones still open then (as we saw them) %s; new clients' GET /healthz "
                  "%s; agent log: %s"
                  % (filled, every, acks, limit, at_limit, hold, topped, aged,
                     ["%s %s" % (kind, agentproc.timings([(t, why)])[0]) for kind, t, why in calls],
                     [l for l in self.agent.lines() if l.startswith("http:")][:5]))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertGreaterEqual(acks, filled, report)  # they were alive and answered
        for i, (kind, t, why) in enumerate(calls):
            self.assertIsNone(why, "new client %d (%s): %s" % (i + 1, kind, report))
            self.assertLess(t, RECLAIM_BUDGET, "new client %d (%s) took %.2f s: %s"
                            % (i + 1, kind, t, report))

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
