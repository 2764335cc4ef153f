#!/usr/bin/env python3
"""HTTP/2 peers the agent has not let in, against the real agent process
(over the in-memory ZFS model) serving TLS on a loopback port: what they
cost must not depend on what they hold back.

- A request without a token is answered 401 as soon as its head has come,
  whether its body comes later or never, and so is GET or HEAD /healthz
  (200), which needs no token; its decoded head goes with the answer, and
  a body that still comes is dropped without harm to the connection. Its
  worst case: heads that decode to about 1 MiB each from a few hundred
  bytes on the wire (one 4,000-byte field kept in the agent's HPACK table
  and named 250 times by its one-byte index), five a connection on 50
  connections, never followed by a body. A request with the token whose
  body comes in two parts a moment apart is still served.
- Body bytes read together with a refused head are dropped with it: 300
  connections at window 0, each with 16 POSTs without a token, each head
  and 8,000 body bytes in one write, cost the agent what the heads alone
  do.
- A peer that never reads and never asks for anything, yet keeps the
  agent's output to it full (PINGs, whose answers pile up), is closed at
  the header time-out (10 s) like any peer that sends no request: that the
  agent has stopped reading it while its output cannot leave stops no
  clock.

The agent's resident memory and its sockets are read from /proc (Linux);
the figures go to standard error.

usage: agent_h2_unadmitted_test.py FAKE_AGENT [unittest args]
"""
import json
import os
import select
import statistics
import sys
import time

import agentproc
import connswarm
from h2wire import (ACK, DATA, END_STREAM, GET, GOAWAY, HEADERS, PING, POST, PREFACE, RST_STREAM,
                    SETTINGS_HEADER_TABLE_SIZE, SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, abort,
                    field, frame, header_block, mcp_fields, pings, request, settings, status)

TOKEN = "h2-unadmitted-tok"
# Our HPACK table has no room: every answer's :status is spelled out (see
# h2wire.status).
NO_TABLE = settings((SETTINGS_HEADER_TABLE_SIZE, 0))
# One field of 4,000 bytes, kept in the agent's HPACK table (its entry,
# 4,038 bytes, fits the default table of 4,096) and named REFS times by its
# index (62, the first dynamic one): each reference counts 4,038 bytes
# toward the header list limit (the field's bytes plus 32), 250 of them
# about 1,009,500 with the pseudo-fields, just under the agent's 1 MiB.
FILL = field(b"x-fill", b"f" * 4000, indexed=True)
FILL_REF = b"\xbe"
REFS = 250
PROMPT = 3.0        # seconds for a lone request's 401
SWARM_PROMPT = 5.0  # the same for each of the swarm's 250 heads, sent at once
HEADER_TIMEOUT = 10.0
INITIALIZE = {"protocolVersion": agentproc.PROTOCOL, "capabilities": {},
              "clientInfo": {"name": "h2-unadmitted", "version": "1"}}
# :method HEAD, a literal with the static table's name (index 2).
HEAD = b"\x02\x04HEAD"


def without_token():
    """The fields of a POST to /mcp as a client sends it, but no token."""
    return (field(b"content-type", b"application/json")
            + field(b"accept", b"application/json, text/event-stream"))


# Requests the agent answers by their head alone, whatever becomes of their
# body: (what, :method, :path, fields, status, body or None where it is not
# looked at). /healthz needs no token.
HEAD_ANSWERS = (
    ("POST /mcp without a token", POST, b"/mcp", without_token(), 401, None),
    ("GET /healthz", GET, b"/healthz", b"", 200, connswarm.HEALTH_BODY),
    ("HEAD /healthz", HEAD, b"/healthz", b"", 200, b""),
)


def amplified(stream, first, method=POST, path=b"/mcp", fields=b""):
    """A request on stream (by default a POST to /mcp without a token), its
    head about 1 MiB once decoded: fields, then the filler field named REFS
    times, stored by the connection's first head. No END_STREAM: the body
    never comes."""
    refs = FILL + FILL_REF * (REFS - 1) if first else FILL_REF * REFS
    return header_block(stream, 0, request(method, path, fields + refs))


def agent_sockets(pid, port, peers):
    """{peer port: (tx, rx)} of the connections from peers (our local ports)
    to port that the agent pid still holds a descriptor for, with the bytes
    its socket holds to send and not yet read (from /proc/net/tcp; Linux)."""
    found = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            local, remote, queues, inode = cols[1], cols[2], cols[4], int(cols[9])
            peer = int(remote.split(":")[1], 16)
            if inode and int(local.split(":")[1], 16) == port and peer in peers:
                tx, rx = (int(q, 16) for q in queues.split(":"))
                found[inode] = (peer, tx, rx)
    held = {}
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            got = found.get(int(target[8:-1]))
            if got:
                held[got[0]] = got[1:]
    return held


class AgentH2UnadmittedTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN
    CLIENT = "h2-unadmitted"


    def test_a_request_without_a_token_is_answered_before_its_body(self):
        """A request that needs no body to be answered, whose body has not
        come (none of it, or 100 bytes without the end), is answered at
        once: a POST without a token 401, GET and HEAD /healthz 200 (the
        GET with its body). The body that then comes is dropped: the
        connection goes on, a PING and a new stream answered."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": INITIALIZE}).encode()
        self.start_agent()
        for (what, method, path, fields, want, want_body), (case, sent_first) in (
                (ask, part) for ask in HEAD_ANSWERS
                for part in (("head alone", 0), ("100 body bytes", 100))):
            with self.subTest(request=what, case=case):
                c = H2Conn(self.host, self.port, self.cert)
                self.addCleanup(c.close)
                c.send(PREFACE + NO_TABLE + header_block(1, 0, request(method, path, fields))
                       + (frame(DATA, 0, 1, body[:sent_first]) if sent_first else b""))
                sent = time.monotonic()
                answer = took = None
                got, done = b"", False
                while not done and time.monotonic() < sent + PROMPT:
                    f = c.read(max(0.01, sent + PROMPT - time.monotonic()))
                    if f is None:
                        break
                    ftype, flags, stream, payload = f
                    if ftype == HEADERS and stream == 1 and answer is None:
                        answer, took = status(payload), time.monotonic() - sent
                    elif ftype == DATA and stream == 1:
                        got += payload
                    elif stream == 1 and ftype == RST_STREAM or ftype == GOAWAY:
                        answer = answer or ("RST_STREAM" if ftype == RST_STREAM else "GOAWAY")
                        break
                    done = stream == 1 and ftype in (HEADERS, DATA) and bool(flags & END_STREAM)
                # The rest of the body, a PING and a new stream.
                c.send(frame(DATA, END_STREAM, 1, body[sent_first:])
                       + frame(PING, 0, 0, b"unadmit!")
                       + header_block(3, END_STREAM, request(GET, b"/healthz")))
                after = time.monotonic()
                ack = healthz = None
                ended = False
                while (ack is None or not ended) and time.monotonic() < after + PROMPT:
                    f = c.read(max(0.01, after + PROMPT - time.monotonic()))
                    if f is None:
                        break
                    ftype, flags, stream, payload = f
                    if ftype == PING and flags & ACK:
                        ack = time.monotonic() - after
                    elif ftype == HEADERS and stream == 3:
                        healthz = status(payload)
                    elif stream == 3 and ftype == RST_STREAM:
                        healthz = "RST_STREAM"
                    elif ftype == GOAWAY:
                        healthz = "GOAWAY %s" % payload[4:8].hex()
                        break
                    ended = ended or stream == 3 and bool(flags & END_STREAM)
                c.close()
                report = ("%s, %s: %s%s; then the rest of the body, a PING (%s) and GET /healthz "
                          "(%s%s)"
                          % (what, case, "%s in %.0f ms" % (answer, took * 1000) if took is not None
                             else answer or "no answer within %.0f s" % PROMPT,
                             ", %d body bytes%s" % (len(got), ", ended" if done else "")
                             if answer else "",
                             "answered in %.0f ms" % (ack * 1000) if ack is not None
                             else "not answered",
                             healthz, ", ended" if ended else ""))
                print("\n" + report, file=sys.stderr, flush=True)
                self.assertEqual(answer, want, report)
                self.assertLess(took, PROMPT, report)
                self.assertTrue(done, report)
                if want_body is not None:
                    self.assertEqual(got, want_body, report)
                self.assertIsNotNone(ack, report)
                self.assertEqual(healthz, 200, report)
                self.assertTrue(ended, report)

    def test_a_request_with_the_token_waits_for_its_body(self):
        """An initialize with the token whose body comes in two DATA frames
        half a second apart is answered 200, once the body is all there."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": INITIALIZE}).encode()
        half = len(body) // 2
        self.start_agent()
        c = H2Conn(self.host, self.port, self.cert)
        self.addCleanup(c.close)
        c.send(PREFACE + NO_TABLE + header_block(1, 0, request(POST, b"/mcp", mcp_fields(TOKEN)))
               + frame(DATA, 0, 1, body[:half]))
        early, answer, got, ended = [], None, b"", False
        # A moment between the two parts, read meanwhile: nothing is owed yet.
        pause = time.monotonic() + 0.5
        while (f := c.read(max(0.0, pause - time.monotonic()))) is not None:
            if f[2] == 1 or f[0] == GOAWAY:
                early.append(f[:2])
        c.send(frame(DATA, END_STREAM, 1, body[half:]))
        sent = time.monotonic()
        while not ended and (f := c.read(max(0.01, sent + 5 - time.monotonic()))) is not None:
            ftype, flags, stream, payload = f
            if stream == 1 and ftype == HEADERS:
                answer = status(payload)
            elif stream == 1 and ftype == DATA:
                got += payload
            elif stream == 1 and ftype == RST_STREAM or ftype == GOAWAY:
                answer = "RST_STREAM" if ftype == RST_STREAM else "GOAWAY"
                break
            ended = stream == 1 and bool(flags & END_STREAM)
        report = ("initialize with the token, its body in two parts 0.5 s apart: frames on it "
                  "before the second %s; answered %s in %.0f ms after it, %d body bytes%s"
                  % (early, answer, (time.monotonic() - sent) * 1000, len(got),
                     ", ended" if ended else ""))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(early, [], report)
        self.assertEqual(answer, 200, report)
        self.assertTrue(ended, report)
        self.assertIn(b'"protocolVersion"', got, report)

    def swarm(self, conns, payload, heads):
        """Opens conns connections to the agent, each sending payload (heads
        requests on streams 1, 3, ...) at once and read from then on, until
        every stream is answered or SWARM_PROMPT + 3 s have passed since the
        last was sent; then times a new client. (answers, goaways, growth,
        base, client): answers maps (connection, stream) to (status or
        what came instead, seconds from the send), goaways lists the
        connections told GOAWAY, growth is the agent's peak resident growth
        in MiB over base (resident MiB before), client the new client's
        timed_client. The connections are aborted."""
        pid = self.agent.proc.pid
        self.assertIsNone(self.timed_client()[1])
        base_kib = agentproc.proc_kib(pid, "VmRSS")
        clients = []  # (connection, when its heads were sent)
        answers = {}  # (client, stream) -> (status or what came instead, seconds)
        goaways, peak_kib = [], base_kib
        last_sent = None

        def take(i, c, sent):
            while (f := c.read(0)) is not None:
                ftype, flags, stream, block = f
                if ftype == HEADERS and (i, stream) not in answers:
                    answers[(i, stream)] = (status(block), time.monotonic() - sent)
                elif ftype == RST_STREAM and (i, stream) not in answers:
                    answers[(i, stream)] = ("RST_STREAM %s" % block.hex(),
                                            time.monotonic() - sent)
                elif ftype == GOAWAY:
                    goaways.append(i)

        # Each connection is read from the moment its heads are sent.
        while len(clients) < conns or (len(answers) < conns * heads
                                       and time.monotonic() < last_sent + SWARM_PROMPT + 3):
            if len(clients) < conns:
                c = H2Conn(self.host, self.port, self.cert)
                self.addCleanup(abort, c.sock)
                c.queue(payload)
                last_sent = time.monotonic()
                clients.append((c, last_sent))
            live = [(i, c, t) for i, (c, t) in enumerate(clients) if not c.ended]
            ready, _, _ = select.select([c.sock for _, c, _ in live], [], [],
                                        0 if len(clients) < conns else 0.1)
            for i, c, t in live:
                if c.sock in ready or c.sock.pending():
                    take(i, c, t)
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
        peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmHWM"))
        client = self.timed_client()
        for c, _ in clients:
            abort(c.sock)
        return answers, goaways, (peak_kib - base_kib) / 1024, base_kib / 1024, client

    def test_heads_without_a_token_cost_no_more_than_their_answers(self):
        """50 connections each send five amplified heads of a request the
        agent answers by its head alone (a POST without a token, GET and
        HEAD /healthz) and no body (5.4 KB on the wire, the filler's 4,000
        bytes once; about 5 MiB decoded): every stream is answered
        promptly, and the agent holds none of the heads."""
        conns, heads = 50, 5
        for what, method, path, fields, want, _ in HEAD_ANSWERS:
            with self.subTest(request=what):
                self.start_agent()
                payload = PREFACE + NO_TABLE + b"".join(
                    amplified(2 * i + 1, i == 0, method, path, fields) for i in range(heads))
                answers, goaways, growth, base, client = self.swarm(conns, payload, heads)
                statuses = {}
                for got, _ in answers.values():
                    statuses[got] = statuses.get(got, 0) + 1
                slowest = max((t for _, t in answers.values()), default=float("nan"))
                report = ("%d connections x %d heads of %s without a body (%d bytes on the wire "
                          "each, about %.1f MiB decoded): resident %.1f MiB before, peak growth "
                          "%.1f MiB; %d of %d streams answered, by status %s, the slowest after "
                          "%.2f s; GOAWAY on %d connections; a new client then %s"
                          % (conns, heads, what, len(payload), heads * REFS * 4038 / (1 << 20),
                             base, growth, len(answers), conns * heads, statuses, slowest,
                             len(set(goaways)), agentproc.timings([client])[0]))
                print("\n" + report, file=sys.stderr, flush=True)
                # Heads the agent has answered are gone; what it holds
                # meanwhile is the heads being decoded at the moment, within
                # its budget for unfinished heads (32 MiB), and the 50
                # connections' TLS and HTTP/2 state, with the allocator's
                # slack. Heads kept until their body comes would be 250 MiB.
                self.assertLessEqual(growth, 64, report)
                self.assertEqual(statuses, {want: conns * heads}, report)
                self.assertLess(slowest, SWARM_PROMPT, report)
                self.assertEqual(goaways, [], report)
                self.assertIsNone(client[1], report)
                self.assertIsNone(self.agent.proc.poll(), report)

    def test_a_body_that_came_with_a_refused_head_is_dropped(self):
        """300 connections at window 0 (whose answers' bodies never go, so
        their streams stay open) each send 16 POSTs without a token, each
        head followed in the same write by 8,000 body bytes without the
        end: the agent holds no more than for the same heads alone. Bytes
        read together with a head that is then refused are dropped with
        it, as those that come later are."""
        conns, heads, body = 300, 16, 8000
        sent_body = conns * heads * body / (1 << 20)
        settings_w0 = settings((SETTINGS_HEADER_TABLE_SIZE, 0), (SETTINGS_INITIAL_WINDOW_SIZE, 0))
        figures = {}
        for case, with_body in (("heads alone", False), ("heads and bodies", True)):
            self.start_agent()
            payload = PREFACE + settings_w0 + b"".join(
                header_block(2 * i + 1, 0, request(POST, b"/mcp", without_token()))
                + (frame(DATA, 0, 2 * i + 1, b"b" * body) if with_body else b"")
                for i in range(heads))
            answers, goaways, growth, base, client = self.swarm(conns, payload, heads)
            statuses = {}
            for got, _ in answers.values():
                statuses[got] = statuses.get(got, 0) + 1
            figures[case] = (growth, statuses, len(set(goaways)), client)
        held = figures["heads and bodies"][0] - figures["heads alone"][0]
        report = ("%d connections at window 0 x %d POSTs without a token, %d body bytes with "
                  "each head (%.1f MiB in all): %s; the bodies cost %.1f MiB more"
                  % (conns, heads, body, sent_body,
                     "; ".join("%s: peak growth %.1f MiB, answered %s, GOAWAY on %d "
                               "connections, a new client then %s"
                               % (case, g, st, gw, agentproc.timings([cl])[0])
                               for case, (g, st, gw, cl) in figures.items()),
                     held))
        print("\n" + report, file=sys.stderr, flush=True)
        for case, (_, st, gw, cl) in figures.items():
            self.assertEqual(st, {401: conns * heads}, report)
            self.assertEqual(gw, 0, report)
            self.assertIsNone(cl[1], report)
        # Bodies kept until their stream ends cost about what they are.
        self.assertLess(held, sent_body / 4, report)

    def test_a_peer_that_keeps_the_output_full_is_closed_at_the_header_time_out(self):
        """20 connections (4 KiB receive buffers) send 20,000 PINGs each and
        never read nor ask for anything: the agent's output to each is full
        (its socket holds about 100 KB of answers) and it has stopped reading
        them. All are closed within the header
        time-out and a margin for a loaded machine (30 s in all).

        The agent's own socket for each connection (/proc/net/tcp by the two
        ports, then its inode among the agent's descriptors) says when the
        agent has let go of it: our end could not tell (with a full receive
        buffer what the agent sends last may not reach it) without reading,
        which would let the agent's output move."""
        conns, count, bound = 20, 20000, 30.0
        self.start_agent()
        pid = self.agent.proc.pid
        payload = PREFACE + settings() + pings(count)
        clients, opened = {}, {}  # our port -> connection, when it was opened
        for _ in range(conns):
            # Small segments too: the kernel sizes a socket's send buffer by
            # its segments, and with loopback's 64 KiB ones the agent's would
            # take every answer (some MB) and the agent read every PING.
            c = H2Conn(self.host, self.port, self.cert, rcvbuf=4096, maxseg=536)
            self.addCleanup(abort, c.sock)
            c.queue(payload)
            port = c.sock.getsockname()[1]
            clients[port], opened[port] = c, time.monotonic()
        first = min(opened.values())
        closed = {}  # our port -> seconds from its opening to the agent's close
        queues = None  # (tx, rx) of the agent's sockets 2 s on
        while len(closed) < conns and time.monotonic() < first + bound:
            for c in clients.values():
                c.queue(b"")  # what the agent's socket takes of the PINGs
            held = agent_sockets(pid, self.port, set(clients))
            now = time.monotonic()
            for port in set(clients) - set(held) - set(closed):
                closed[port] = now - opened[port]
            if queues is None and now >= first + 2:
                queues = sorted(held.values())
            time.sleep(0.25)
        still = conns - len(closed)
        for c in clients.values():
            abort(c.sock)
        times = sorted(closed.values())
        report = ("%d connections of %d PINGs each (%.0f KB), never reading: 2 s on the agent's "
                  "sockets held %s bytes to send, %s not yet read; %d closed by the agent%s; "
                  "%d still held %.0f s after the first opened"
                  % (conns, count, len(payload) / 1e3,
                     "%d-%d" % (min(q[0] for q in queues), max(q[0] for q in queues))
                     if queues else "-",
                     "%d-%d" % (min(q[1] for q in queues), max(q[1] for q in queues))
                     if queues else "-",
                     len(closed), " after %.1f to %.1f s (median %.1f s)"
                     % (times[0], times[-1], statistics.median(times)) if times else "",
                     still, time.monotonic() - first))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(still, 0, report)
        self.assertLessEqual(times[-1], bound, report)
        self.assertIsNone(self.agent.proc.poll(), report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    AgentH2UnadmittedTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
