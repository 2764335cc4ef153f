#!/usr/bin/env python3
"""What an HTTP/2 connection's output costs and when its header clock runs,
against the real agent process (over the in-memory ZFS model) serving TLS on
a loopback port: header blocks that straddle TLS records are not timed out,
a client that reads its large answers slowly still has its new streams
answered, and peers that never read cannot make the agent hold the answers
they ask for. The agent's resident memory is read from /proc (Linux).

usage: agent_h2_output_test.py FAKE_AGENT [unittest args]
"""
import socket
import ssl
import sys
import threading
import time

import agentproc
import connswarm
from h2wire import (ACK, DATA, END_HEADERS, END_STREAM, GET, GOAWAY, HEADERS, PREFACE, RST_STREAM,
                    SETTINGS, H2Conn, abort, field, frame, header_block, mcp_fields, raw_tls,
                    request, tool_call)

TOKEN = "h2-output-tok"


class AgentH2OutputTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN
    CLIENT = "h2-output"


    def test_blocks_that_straddle_records_are_not_timed_out(self):
        # Each TLS record carries the second half of one GET /healthz block
        # and the first half of the next, one record every 0.2 s: every read
        # ends inside a block, yet each block is complete within 0.2 s.
        self.start_agent()
        blocks, gap = 85, 0.2  # 17 s: past the 10 s header time-out
        c = H2Conn(self.host, self.port, self.cert)
        frames = [header_block(2 * i + 1, END_STREAM, request(GET, b"/healthz"))
                  for i in range(blocks)]
        halves = [(f[:len(f) // 2], f[len(f) // 2:]) for f in frames]
        records = ([PREFACE + frame(SETTINGS, 0, 0) + halves[0][0]]
                   + [halves[i - 1][1] + halves[i][0] for i in range(1, blocks)]
                   + [halves[-1][1]])
        answered, goaway = set(), []
        ack = b""  # goes out between blocks
        started = time.monotonic()
        for i, r in enumerate(records):
            half = len(halves[i - 1][1]) if i > 0 else 0
            c.send(r[:half] + ack + r[half:])
            ack = b""
            until = started + (i + 1) * gap
            while not goaway:
                f = c.read_frame(max(0.001, until - time.monotonic()))
                if f is None:
                    break
                ftype, flags, stream, payload = f
                if ftype == SETTINGS and not flags & ACK:
                    ack = frame(SETTINGS, ACK, 0)
                elif ftype == HEADERS:
                    answered.add(stream)
                elif ftype == GOAWAY:
                    goaway.append(time.monotonic() - started)
            if goaway:
                break
        end = time.monotonic() + 2
        while len(answered) < blocks and not goaway and time.monotonic() < end:
            f = c.read_frame(0.2)
            if f and f[0] == HEADERS:
                answered.add(f[2])
        c.close()
        print("\n%d of %d blocks answered over %.1f s%s" % (
            len(answered), blocks, time.monotonic() - started,
            ", GOAWAY at %.1f s" % goaway[0] if goaway else ""), file=sys.stderr)
        self.assertEqual(goaway, [])
        self.assertEqual(len(answered), blocks)

    def test_a_reading_client_has_its_new_streams_answered(self):
        # Six listings of about 1.9 MB each are read at about 0.33 MB/s,
        # the window reopened for every DATA frame read, while GET /healthz
        # goes out on a new stream every 250 ms.
        listings = 6
        self.start_model_agent(10000)
        session = agentproc.session_id(self.agent.addr, TOKEN, "h2-output",
                                       connswarm.client_context(["http/1.1"]))
        c = H2Conn(self.host, self.port, self.cert)
        fields = mcp_fields(TOKEN, session)
        c.send(PREFACE + frame(SETTINGS, 0, 0)
               + b"".join(tool_call(2 * i + 1, fields, "dataset.list", {})
                          for i in range(listings)))
        listed = {2 * i + 1: 0 for i in range(listings)}
        asked, answered, reset = [], set(), set()
        rate, slow = 330e3, 10.0
        started = time.monotonic()
        taken = 0
        next_ask = started
        stream = 2 * listings + 1
        while time.monotonic() < started + slow + 2:
            now = time.monotonic()
            if now < started + slow and now >= next_ask:
                c.send(header_block(stream, END_STREAM, request(GET, b"/healthz")))
                asked.append(stream)
                stream += 2
                next_ask += 0.25
            # Hold the reading to the rate.
            ahead = taken / rate - (now - started)
            if ahead > 0 and now < started + slow:
                time.sleep(min(ahead, 0.05))
                continue
            # The window is reopened for every DATA frame read.
            f = c.read(0.05)
            if f is None:
                continue
            ftype, flags, sid, payload = f
            if ftype == DATA:
                taken += len(payload) + 9
                if sid in listed:
                    listed[sid] += len(payload)
            elif ftype == HEADERS and sid in asked:
                answered.add(sid)
            elif ftype == RST_STREAM:
                reset.add(sid)
            elif ftype == GOAWAY:
                self.fail("GOAWAY %s" % payload[:8].hex())
            if len(answered) + len(reset & set(asked)) == len(asked) and \
                    time.monotonic() >= started + slow:
                break
        c.close()
        print("\n%d asked, %d answered, %d reset; listing bytes read: %s" % (
            len(asked), len(answered), len(reset & set(asked)), sorted(listed.values())),
            file=sys.stderr)
        self.assertGreater(sum(listed.values()), 2e6)
        self.assertEqual(reset, set())
        self.assertEqual(answered, set(asked))

    def test_answers_to_peers_that_never_read_are_bounded(self):
        # No token: 300 connections that never read (a small receive
        # buffer) each ask 240 preflights; the first stores a 4,000-byte
        # Origin in the agent's HPACK table, the others name it by its one
        # byte, and every answer repeats it.
        conns, preflights = 300, 240
        self.start_agent()
        pid = self.agent.proc.pid
        self.assertIsNone(self.timed_client()[1])
        base_kib = agentproc.proc_kib(pid, "VmRSS")
        origin = b"http://localhost/" + b"o" * (4000 - len("http://localhost/"))
        first = request(b"\x02" + bytes([7]) + b"OPTIONS", b"/mcp", field(b"origin", origin, True))
        later = request(b"\x02" + bytes([7]) + b"OPTIONS", b"/mcp", b"\xbe")
        payload = (PREFACE + frame(SETTINGS, 0, 0)
                   + frame(HEADERS, END_STREAM | END_HEADERS, 1, first)
                   + b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 3, later)
                              for i in range(preflights - 1)))
        held, failures = [], []
        opened = threading.Event()

        def open_all():
            for _ in range(conns):
                try:
                    s = raw_tls(self.host, self.port, self.cert, rcvbuf=4096, maxseg=536)
                    s.settimeout(5)
                    s.sendall(payload)
                    held.append(s)
                except (OSError, ssl.SSLError, socket.timeout) as e:
                    failures.append(str(e))
            opened.set()

        t = threading.Thread(target=open_all, daemon=True)
        t.start()
        peak_kib, calls = base_kib, []
        while not opened.is_set():
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            time.sleep(0.1)
        for _ in range(5):
            calls.append(self.timed_client())
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            time.sleep(0.5)
        peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmHWM"))
        for s in held:
            abort(s)
        growth = (peak_kib - base_kib) / 1024
        print("\n%d connections held (%d failed), %.1f KB sent on each; resident %.1f MiB "
              "before, peak growth %.1f MiB; new clients meanwhile %s"
              % (len(held), len(failures), len(payload) / 1e3, base_kib / 1024, growth,
                 agentproc.timings(calls)), file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertLessEqual(growth, 64, "resident memory grew by %.1f MiB" % growth)
        for took, why in calls:
            self.assertIsNone(why)
            self.assertLess(took, 1.0)
        self.assertIsNone(self.agent.proc.poll())


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    AgentH2OutputTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
