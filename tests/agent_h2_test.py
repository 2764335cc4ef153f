#!/usr/bin/env python3
"""HTTP/2 clients that try to make the agent hold memory, against the real
agent process (over the in-memory ZFS model) serving TLS on a loopback port.
The frames and the few HPACK bytes are written by hand: standard library
only. The agent's resident memory is read from /proc (Linux).

usage: agent_h2_test.py FAKE_AGENT [unittest args]
"""
import http.client
import json
import os
import selectors
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest

import agentproc
import connswarm
from h2wire import (ACK, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING,
                    PREFACE, RST_STREAM, SETTINGS, SETTINGS_ENABLE_PUSH,
                    SETTINGS_INITIAL_WINDOW_SIZE, H2Conn, frame, header_block, hpack_int, literal)
from agentproc import clean_env

FAKE_AGENT = None
DEADLINE = 60  # seconds the agent process may live
TOKEN = "h2-tok"
MIB = 1 << 20

class StalledBlocks:
    """n TLS HTTP/2 connections that each send the preface and one header
    block without its end, held on non-blocking sockets by one thread (the
    run method), which records how long the server kept each open."""

    OPENING = 100  # connections being opened at once

    def __init__(self, host, port, n, block):
        self.host, self.port, self.n = host, port, n
        self.payload = (PREFACE + frame(SETTINGS, 0, 0)
                        + frame(HEADERS, END_STREAM, 1, block))  # no END_HEADERS
        self.sent = 0         # connections whose block is out
        self.lifetimes = []   # seconds from each connection's start to its end
        self.failures = []
        self.stop = threading.Event()

    def run(self):
        sel = selectors.DefaultSelector()
        ctx = connswarm.client_context(["h2"])
        to_open, opening = self.n, 0
        while not self.stop.is_set() and len(self.lifetimes) + len(self.failures) < self.n:
            while to_open and opening < self.OPENING:
                to_open -= 1
                opening += 1
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((self.host, self.port))
                sel.register(s, selectors.EVENT_WRITE, {"phase": "connect", "start": time.monotonic(),
                                                        "out": self.payload})
            for key, _ in sel.select(0.2):
                s, st = key.fileobj, key.data
                try:
                    if st["phase"] == "connect":
                        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            raise OSError(err, os.strerror(err))
                        sel.unregister(s)
                        s = ctx.wrap_socket(s, do_handshake_on_connect=False)
                        sel.register(s, selectors.EVENT_WRITE, st)
                        st["phase"] = "handshake"
                    if st["phase"] == "handshake":
                        s.do_handshake()
                        st["phase"] = "send"
                    if st["phase"] == "send":
                        st["out"] = st["out"][s.send(st["out"]):]
                        if not st["out"]:
                            st["phase"] = "wait"
                            self.sent += 1
                            opening -= 1
                            sel.modify(s, selectors.EVENT_READ, st)
                        continue
                    if st["phase"] == "wait":
                        while s.recv(65536):  # a GOAWAY, then the end
                            pass
                        self.lifetimes.append(time.monotonic() - st["start"])
                        sel.unregister(s)
                        s.close()
                except ssl.SSLWantReadError:
                    sel.modify(s, selectors.EVENT_READ, st)
                except ssl.SSLWantWriteError:
                    sel.modify(s, selectors.EVENT_WRITE, st)
                except (OSError, ssl.SSLError) as e:
                    if st["phase"] == "wait":
                        self.lifetimes.append(time.monotonic() - st["start"])
                    else:
                        self.failures.append("%s: %s" % (st["phase"], e))
                        opening -= 1
                    sel.unregister(s)
                    s.close()
        for key in list(sel.get_map().values()):
            key.fileobj.close()


class AgentH2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Many connections at once: this process and the agent need a
        # descriptor each.
        agentproc.allow_descriptors(4096)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-agent-h2-")
        d = self.tmp.name
        self.cert, key = agentproc.make_cert(d)
        config = {"mcp": {"listen": "127.0.0.1:0", "tlsCert": self.cert, "tlsKey": key,
                          "auditTrail": "off"}}
        self.agent = agentproc.Agent(FAKE_AGENT, config, d,
                                     clean_env(QUARVEL_AGENT_TOKEN=TOKEN), deadline=DEADLINE)
        self.agent.wait_listening()
        self.host, port = self.agent.addr.rsplit(":", 1)
        self.port = int(port)

    def tearDown(self):
        self.agent.stop()
        self.tmp.cleanup()

    def legit_initialize(self):
        """The status of an MCP initialize over HTTPS/1.1 on a connection of its own."""
        ctx = ssl.create_default_context(cafile=self.cert)
        c = http.client.HTTPSConnection(self.host, self.port, timeout=10, context=ctx)
        try:
            body = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": agentproc.PROTOCOL, "capabilities": {},
                               "clientInfo": {"name": "h2-test", "version": "1"}}}
            c.request("POST", "/mcp", json.dumps(body).encode(),
                      {"Content-Type": "application/json",
                       "Accept": "application/json, text/event-stream",
                       "Authorization": "Bearer " + TOKEN})
            r = c.getresponse()
            r.read()
            return r.status
        finally:
            c.close()

    def timed_client(self):
        """timed_ping over HTTPS/1.1."""
        return agentproc.timed_ping(self.agent.addr, TOKEN, "h2-test", 5,
                                    connswarm.client_context(["http/1.1"]))

    def test_headers_held_behind_a_closed_window_are_bounded(self):
        # A client without a token closes its window (every answer, a 401,
        # then waits unsent), keeps one short field in the HPACK dynamic
        # table and opens 250 streams that each repeat it by its one-byte
        # index 30,000 times: about 1 MiB per stream by the header-list rule,
        # 30 KB on the wire.
        streams, repeats = 250, 30000
        self.assertEqual(self.legit_initialize(), 200)
        pid = self.agent.proc.pid
        base_kib = agentproc.proc_kib(pid, "VmRSS")

        authority = ("%s:%d" % (self.host, self.port)).encode()
        pseudo = (b"\x83"                      # :method POST
                  + b"\x87"                    # :scheme https
                  + literal(0x04, b"/mcp")     # :path
                  + literal(0x01, authority))  # :authority
        x_y = b"\x40\x01x\x01y"                # x: y, added to the dynamic table (index 62)
        repeated = b"\xbe" * repeats
        c = H2Conn(self.host, self.port, self.cert)
        answered, refused, other = set(), set(), []
        sent = [0]

        def attack():
            c.send(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_ENABLE_PUSH, 0)
                                   + struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)))
            for i in range(streams):
                block = pseudo + (x_y if i == 0 else b"") + repeated
                data = header_block(2 * i + 1, END_STREAM, block)
                c.send(data)
                sent[0] += len(data)
            # Hold the connection and read what comes, acknowledging the
            # server's SETTINGS and PINGs, until the main thread is done.
            while not done.is_set():
                f = c.read_frame(0.2)
                if f is None:
                    if c.buf == b"" and done.is_set():
                        break
                    continue
                ftype, flags, stream, payload = f
                if ftype == SETTINGS and not flags & ACK:
                    c.send(frame(SETTINGS, ACK, 0))
                elif ftype == PING and not flags & ACK:
                    c.send(frame(PING, ACK, 0, payload))
                elif ftype == HEADERS:
                    answered.add(stream)
                elif ftype == RST_STREAM:
                    refused.add(stream)
                elif ftype == GOAWAY:
                    other.append(("GOAWAY", payload[:8].hex()))

        done = threading.Event()
        t = threading.Thread(target=attack, daemon=True)
        t.start()
        peak_kib = base_kib
        legit = None
        hold_end = time.monotonic() + 5
        while time.monotonic() < hold_end:
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            if legit is None and time.monotonic() > hold_end - 3.5:
                legit = self.legit_initialize()
            time.sleep(0.05)
        peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmHWM"))
        done.set()
        t.join(10)
        c.close()

        growth = (peak_kib - base_kib) / 1024
        print("\nsent %.1f MB on one connection; resident %.1f MiB before, peak growth %.1f MiB; "
              "%d streams answered, %d reset" % (sent[0] / 1e6, base_kib / 1024, growth,
                                                 len(answered), len(refused)),
              file=sys.stderr)
        self.assertEqual(other, [])
        # Every stream was taken in and answered or refused.
        self.assertEqual(answered | refused, {2 * i + 1 for i in range(streams)})
        self.assertLessEqual(growth, 32, "resident memory grew by %.1f MiB" % growth)
        self.assertEqual(legit, 200)
        self.assertIsNone(self.agent.proc.poll())

    def test_a_peer_that_does_not_read_is_not_read_either(self):
        # No token needed: GET /healthz on ever new streams (13 bytes each
        # once its fields are in the HPACK dynamic table) over a connection
        # with a small receive buffer that never reads. Every answer, and
        # every refusal of a stream past the concurrency limit, waits unsent.
        streams, hold = 1000000, 15
        self.assertEqual(self.legit_initialize(), 200)
        pid = self.agent.proc.pid
        base_kib = agentproc.proc_kib(pid, "VmRSS")

        authority = ("%s:%d" % (self.host, self.port)).encode()
        # :path and :authority go into the dynamic table (indices 63 and 62).
        first = b"\x82\x87" + b"\x44\x08/healthz" + b"\x41" + bytes([len(authority)]) + authority
        later = b"\x82\x87\xbf\xbe"
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.connect((self.host, self.port))
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.set_alpn_protocols(["h2"])
        c = ctx.wrap_socket(raw, server_hostname=self.host)
        self.assertEqual(c.selected_alpn_protocol(), "h2")
        sent = [0]
        done = threading.Event()

        def flood():
            head = struct.pack(">I", len(later))[1:] + bytes([HEADERS, END_STREAM | END_HEADERS])
            try:
                c.sendall(PREFACE + frame(SETTINGS, 0, 0)
                          + frame(HEADERS, END_STREAM | END_HEADERS, 1, first))
                stream = 3
                while not done.is_set() and stream < 2 * streams:
                    batch = b"".join(head + struct.pack(">I", stream + 2 * i) + later
                                     for i in range(1000))
                    c.sendall(batch)
                    sent[0] += len(batch)
                    stream += 2000
            except OSError:  # cut at the end
                pass

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        peak_kib = base_kib
        calls = []
        end = time.monotonic() + hold
        while time.monotonic() < end:
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            if len(calls) < 3 and time.monotonic() > end - hold + 4 * (len(calls) + 1):
                calls.append(self.timed_client())
            time.sleep(0.1)
        peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmHWM"))
        done.set()
        try:
            raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        t.join(10)
        c.close()

        growth = (peak_kib - base_kib) / 1024
        print("\nsent %.1f MB of requests in %d s without reading; resident %.1f MiB before, "
              "peak growth %.1f MiB; new clients meanwhile %s"
              % (sent[0] / 1e6, hold, base_kib / 1024, growth,
                 agentproc.timings(calls)),
              file=sys.stderr)
        self.assertLessEqual(growth, 32, "resident memory grew by %.1f MiB" % growth)
        for s, why in calls:
            self.assertIsNone(why)
        self.assertIsNone(self.agent.proc.poll())

    def test_header_blocks_that_never_end_are_timed_out_and_bounded(self):
        # No token needed: 1,000 connections each open a header block that
        # never ends. It stores one 4,000-byte field in the HPACK dynamic
        # table and refers to it 230 times by its one-byte index: 4.3 KB on
        # the wire, about 0.95 MB decoded.
        conns, lifetime, clients = 1000, 14, 5
        self.assertEqual(self.legit_initialize(), 200)
        pid = self.agent.proc.pid
        base_kib = agentproc.proc_kib(pid, "VmRSS")
        authority = ("%s:%d" % (self.host, self.port)).encode()
        block = (b"\x83\x87" + literal(0x04, b"/mcp") + literal(0x01, authority)
                 + b"\x40\x05x-pad" + hpack_int(4000, 7) + b"p" * 4000  # index 62
                 + b"\xbe" * 230)
        swarm = StalledBlocks(self.host, self.port, conns, block)
        t = threading.Thread(target=swarm.run, daemon=True)
        started = time.monotonic()
        t.start()
        peak_kib = base_kib
        while swarm.sent + len(swarm.failures) < conns and time.monotonic() < started + 8:
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            time.sleep(0.1)
        opened = time.monotonic() - started
        calls = []
        for _ in range(clients):
            calls.append(self.timed_client())
            peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmRSS"))
            time.sleep(0.3)
        t.join(max(0, started + lifetime + 2 - time.monotonic()))
        swarm.stop.set()
        peak_kib = max(peak_kib, agentproc.proc_kib(pid, "VmHWM"))
        t.join(5)

        growth = (peak_kib - base_kib) / 1024
        lifetimes = sorted(swarm.lifetimes)
        print("\n%d of %d header blocks sent in %.1f s (%d failed%s); %d connections ended, "
              "the last after %.1f s; resident %.1f MiB before, peak growth %.1f MiB; "
              "new clients meanwhile %s"
              % (swarm.sent, conns, opened, len(swarm.failures),
                 (", first: " + swarm.failures[0]) if swarm.failures else "",
                 len(lifetimes), lifetimes[-1] if lifetimes else 0, base_kib / 1024, growth,
                 agentproc.timings(calls)),
              file=sys.stderr)
        self.assertEqual(swarm.failures, [])
        self.assertEqual(swarm.sent, conns)
        self.assertEqual(len(lifetimes), conns, "connections still open after %d s" % lifetime)
        self.assertLessEqual(lifetimes[-1], lifetime)
        self.assertLessEqual(growth, 160, "resident memory grew by %.1f MiB" % growth)
        for s, why in calls:
            self.assertIsNone(why)
            self.assertLess(s, 1.0)
        self.assertIsNone(self.agent.proc.poll())


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    FAKE_AGENT = args.fake_agent
    agentproc.run_tests(args.rest)
