#!/usr/bin/env python3
"""One HTTP/2 connection under load, against the real agent process (over the
in-memory ZFS model) serving TLS on a loopback port: a client's slow calls do
not hold its other frames back, large answers read steadily leave its PINGs
prompt, and clients that open no window cost the agent a handful of threads
and a bounded number of bytes. The agent's threads and resident memory are
read from /proc (Linux); the figures go to standard error.

The case of the agent allowed 128 threads runs it as a user of its own and
needs root; without root it is skipped (exit 77 when nothing else ran).

usage: agent_h2_load_test.py FAKE_AGENT [unittest args]
"""
import socket
import ssl
import struct
import sys
import threading
import time

import agentproc
import connswarm
from h2wire import (ACK, DATA, END_STREAM, GET, GOAWAY, HEADERS, PING, PREFACE, RST_STREAM,
                    SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, abort, field, frame, header_block,
                    mcp_fields, raw_tls, request, settings, tool_call)

TOKEN = "h2-load-tok"
LISTED = 2000  # datasets in the model: a dataset.list answer of about 380 KB
MIB = 1 << 20


def ended(ftype, flags):
    """Whether a frame ends its stream (its answer complete, or reset)."""
    return ftype == RST_STREAM or ftype in (DATA, HEADERS) and bool(flags & END_STREAM)


class AgentH2LoadTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN

    def http1(self):
        return connswarm.client_context(["http/1.1"])

    def test_a_reading_clients_frames_are_not_held_behind_its_own_slow_calls(self):
        """Tool calls that each take seconds run side by side: a PING and a
        new stream sent meanwhile on the same connection are answered at
        once, not once the calls are done, and the calls all end about when
        one alone would. Once as most clients send their calls, once with a
        2 KB header on each."""
        delay = 4.0  # each ZFS change
        for calls, pad in ((200, 0), (100, 2048)):
            with self.subTest(calls=calls, pad=pad):
                self.start_model_agent(1, int(delay * 1000), QUARVEL_ZFS_ALLOW_MUTATIONS="1")
                session = agentproc.session_id(self.agent.addr, TOKEN, "h2-load", self.http1())
                c = H2Conn(self.host, self.port, self.cert)
                fields = mcp_fields(TOKEN, session)
                extra = field(b"x-pad", b"p" * pad) if pad else b""
                streams = [2 * i + 1 for i in range(calls)]
                probe = 2 * calls + 1
                started = time.monotonic()
                c.queue(PREFACE + settings() + b"".join(
                    tool_call(s, fields, "volume.create", {"name": "tank/load-%04d" % s}, extra)
                    for s in streams))
                bodies, done = {s: b"" for s in streams}, {}
                sent = ack = healthz = None
                while (len(done) < calls or ack is None or healthz is None) and \
                        time.monotonic() < started + 2 * delay + 6:
                    if sent is None and time.monotonic() >= started + 0.5:
                        sent = time.monotonic()
                        c.queue(frame(PING, 0, 0, b"h2-load!")
                                + header_block(probe, END_STREAM, request(GET, b"/healthz")))
                    f = c.read(0.05)
                    if f is None:
                        continue
                    ftype, flags, sid, payload = f
                    if ftype == PING and flags & ACK and ack is None:
                        ack = time.monotonic() - sent
                    elif ftype == HEADERS and sid == probe and healthz is None:
                        healthz = time.monotonic() - sent
                    elif sid in bodies:
                        bodies[sid] += payload if ftype == DATA else b""
                        if ended(ftype, flags):
                            done.setdefault(sid, (time.monotonic() - started, ftype))
                    elif ftype == GOAWAY:
                        break
                c.close()
                accepted = sum(b"accepted" in b for b in bodies.values())
                resets = sum(t == RST_STREAM for _, t in done.values())
                times = sorted(t for t, _ in done.values()) or [float("nan")]

                def ms(t):
                    return "%.0f ms" % (t * 1000) if t is not None else "no answer"

                report = ("%d volume.create calls of %.0f s each (%d-byte pad): PING answered in "
                          "%s, GET /healthz in %s; %d ended (%d accepted, %d reset), from %.1f s "
                          "to %.1f s" % (calls, delay, pad, ms(ack), ms(healthz), len(done),
                                         accepted, resets, times[0], times[-1]))
                print("\n" + report, file=sys.stderr, flush=True)
                self.assertIsNotNone(ack, report)
                self.assertLess(ack, 1.0, report)
                self.assertIsNotNone(healthz, report)
                self.assertLess(healthz, 1.0, report)
                self.assertEqual(accepted, calls, report)
                self.assertLessEqual(times[-1], delay + 2, report)

    def test_large_answers_read_steadily_keep_pings_prompt(self):
        """250 listings of about 380 KB, read at a steady 300 KB/s with every
        window reopened as its data is read, on a socket with a small
        receive buffer: what waits ahead of a PING's answer is what the
        buffers hold, so every PING is answered within that at this rate
        plus a margin, and a stream cancelled stops as soon."""
        streams, rate, seconds, rcvbuf, margin = 250, 300e3, 30, 32 << 10, 3.0
        self.start_model_agent(LISTED)
        session = agentproc.session_id(self.agent.addr, TOKEN, "h2-load", self.http1())
        c = H2Conn(self.host, self.port, self.cert, rcvbuf=rcvbuf)
        buffered = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)  # as the kernel has it
        # What our socket holds, as much again for what waits in the agent
        # (64 KiB), and a margin.
        bound = (buffered + (64 << 10)) / rate + margin
        fields = mcp_fields(TOKEN, session)
        c.queue(PREFACE + settings((SETTINGS_INITIAL_WINDOW_SIZE, 65535)) + b"".join(
            tool_call(2 * i + 1, fields, "dataset.list", {}) for i in range(streams)))
        started = time.monotonic()
        pings, acks, got = [], {}, {}  # got: DATA bytes by stream
        # From 2 s on, the first listing on its way is cancelled: the times
        # its DATA came after that.
        cancelled, cancel_at, late = None, None, []
        taken = 0
        while time.monotonic() < started + seconds + 8:
            now = time.monotonic()
            if now < started + seconds and now >= started + len(pings):
                c.queue(frame(PING, 0, 0, struct.pack(">Q", len(pings))))
                pings.append(now)
            if cancelled is None and now >= started + 2 and got:
                cancelled, cancel_at = min(got), now
                c.cancel(cancelled)
            if len(acks) == len(pings) and now >= started + seconds:
                break
            ahead = taken / rate - (now - started)
            if ahead > 0:  # hold the reading to the rate
                time.sleep(min(ahead, 0.02))
                continue
            f = c.read(0.02)
            if f is None:
                continue
            ftype, flags, sid, payload = f
            if ftype == DATA:
                taken += len(payload) + 9
                if sid == cancelled:
                    late.append(time.monotonic())
                elif flags & END_STREAM:
                    got.pop(sid, None)
                else:
                    got[sid] = got.get(sid, 0) + len(payload)
            elif ftype == PING and flags & ACK:
                n = struct.unpack(">Q", payload)[0]
                acks[n] = time.monotonic() - pings[n]
            elif ftype == GOAWAY:
                break
        c.close()
        longest = max(acks.values(), default=float("nan"))
        lag = late[-1] - cancel_at if late else 0.0
        report = ("%d listings read at %.0f KB/s for %.1f s (%.1f MB) with SO_RCVBUF %d "
                  "(the kernel's %d): %d of %d PINGs answered, round trips %s ms, longest "
                  "%.2f s (bound %.2f s); stream %s cancelled at %.1f s after %d bytes, DATA on it "
                  "until %.2f s after (%d frames)"
                  % (streams, rate / 1e3, time.monotonic() - started, taken / 1e6, rcvbuf,
                     buffered, len(acks), len(pings), [round(acks[n] * 1000) for n in sorted(acks)],
                     longest, bound, cancelled, (cancel_at or started) - started,
                     got.get(cancelled, 0), lag, len(late)))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(len(acks), len(pings), report)
        self.assertLessEqual(longest, bound, report)
        self.assertIsNotNone(cancelled, report)
        self.assertLessEqual(lag, bound, report)

    def test_a_client_that_opens_no_window_holds_a_handful_of_threads(self):
        """An agent allowed 128 threads: a peer whose window is 0 and never
        opens has a handful of streams at a time (the rest are refused), so
        its answers that cannot leave hold a handful of threads and bytes,
        and the agent keeps serving others."""
        agentproc.need_root()
        calls, nproc, gap = 200, 128, 0.05
        user = agentproc.User("quarvel-h2-load-", tls=True)
        self.addCleanup(user.close)
        agent = user.start(self.BINARY, TOKEN, nproc, tls=True, deadline=self.DEADLINE,
                           QUARVEL_ZFS_FAKE_MODEL=agentproc.write_model(user.dir, LISTED))
        pid = agent.proc.pid
        self.assertIsNone(agentproc.timed_ping(agent.addr, TOKEN, "h2-load", 5, self.http1())[1])
        base = agentproc.proc_status(pid)
        session = agentproc.session_id(agent.addr, TOKEN, "h2-load", self.http1())
        host, port = agent.addr.rsplit(":", 1)
        c = H2Conn(host, int(port), user.cert)
        fields = mcp_fields(TOKEN, session)
        c.queue(PREFACE + settings((SETTINGS_INITIAL_WINDOW_SIZE, 0)))
        headers, resets, threads = set(), set(), base["threads"]
        for i in range(calls + 40):  # the calls, then 2 s more
            if i < calls:
                c.queue(tool_call(2 * i + 1, fields, "dataset.list", {}))
            until = time.monotonic() + gap
            while (f := c.read(max(0.0, until - time.monotonic()), reopen=False)) is not None:
                if f[0] == HEADERS:
                    headers.add(f[2])
                elif f[0] == RST_STREAM:
                    resets.add(f[2])
            threads = max(threads, agentproc.proc_status(pid)["threads"])
        took, why = agentproc.timed_ping(agent.addr, TOKEN, "h2-load", 5, self.http1())
        growth = (agentproc.proc_kib(pid, "VmHWM") - base["rss_kib"]) / 1024
        threads = max(threads, agentproc.proc_status(pid)["threads"])
        c.close()
        report = ("%d dataset.list calls on a window of 0, agent allowed %d threads: threads %d "
                  "before, at most %d; resident %.1f MiB before, peak growth %.1f MiB; %d "
                  "answers begun, %d streams reset; a new client then %s"
                  % (calls, nproc, base["threads"], threads, base["rss_kib"] / 1024, growth,
                     len(headers), len(resets), agentproc.timings([(took, why)])[0]))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertLessEqual(threads, 48, report)
        self.assertLessEqual(growth, 96, report)
        self.assertIsNone(why, report)
        self.assertLess(took, 1.0, report)

    def test_window_zero_connections_without_a_token_hold_a_few_answers(self):
        """No token: 500 connections that never read (a small receive
        buffer) and open no window each ask 250 GET /healthz. What their
        answers hold is bounded, and a new client is still served at once."""
        conns, gets = 500, 250
        agentproc.allow_descriptors(8192, need=2 * conns + 100)
        self.start_agent()
        pid = self.agent.proc.pid
        self.assertIsNone(agentproc.timed_ping(self.agent.addr, TOKEN, "h2-load", 5,
                                               self.http1())[1])
        base_kib = agentproc.proc_kib(pid, "VmRSS")
        payload = (PREFACE + settings((SETTINGS_INITIAL_WINDOW_SIZE, 0)) + b"".join(
            header_block(2 * i + 1, END_STREAM, request(GET, b"/healthz")) for i in range(gets)))
        held, failures = [], []
        opened = threading.Event()

        def open_all():
            for _ in range(conns):
                try:
                    s = raw_tls(self.host, self.port, self.cert, rcvbuf=4096, timeout=10)
                    s.sendall(payload)
                    held.append(s)
                except (OSError, ssl.SSLError, socket.timeout) as e:
                    failures.append(str(e))
            opened.set()

        threading.Thread(target=open_all, daemon=True).start()
        while not opened.wait(0.1):
            pass
        time.sleep(1)  # the last ones' answers made
        calls = []
        for _ in range(3):
            calls.append(agentproc.timed_ping(self.agent.addr, TOKEN, "h2-load", 5,
                                              self.http1()))
            time.sleep(0.3)
        growth = (agentproc.proc_kib(pid, "VmHWM") - base_kib) / 1024
        threads = agentproc.proc_status(pid)["threads"]
        for s in held:
            abort(s)
        report = ("%d connections without a token, %d GET /healthz each on a window of 0 (%d "
                  "failed to open): resident %.1f MiB before, peak growth %.1f MiB; %d threads; "
                  "new clients meanwhile %s" % (conns, gets, len(failures), base_kib / 1024,
                                                growth, threads, agentproc.timings(calls)))
        print("\n" + report, file=sys.stderr, flush=True)
        self.assertEqual(failures, [], report)
        self.assertLessEqual(growth, 48, report)
        for took, why in calls:
            self.assertIsNone(why, report)
            self.assertLess(took, 1.0, report)
        self.assertIsNone(self.agent.proc.poll(), report)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    AgentH2LoadTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
