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
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import agentproc
from agentproc import clean_env

FAKE_AGENT = None
DEADLINE = 60  # seconds the agent process may live
TOKEN = "h2-tok"
MIB = 1 << 20

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 0x2, 0x4
MAX_FRAME = 16384


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def header_block(stream, flags, block):
    """HEADERS plus as many CONTINUATION frames as the block needs."""
    chunks = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        f = flags if i == 0 else 0
        if i == len(chunks) - 1:
            f |= END_HEADERS
        out.append(frame(HEADERS if i == 0 else CONTINUATION, f, stream, chunk))
    return b"".join(out)


def literal(name_index, value):
    """A literal field without indexing, its name from the static table (value < 127 bytes)."""
    return bytes([name_index, len(value)]) + value


def vm_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


class H2Conn:
    """A TLS connection that speaks HTTP/2 (ALPN "h2") frame by frame. One
    thread uses it at a time."""

    def __init__(self, host, port, cafile):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.set_alpn_protocols(["h2"])
        self.sock = ctx.wrap_socket(socket.create_connection((host, port), timeout=10),
                                    server_hostname=host)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self, timeout):
        """(type, flags, stream, payload), or None at the time-out or the end."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + n:
                    ftype, flags, stream = struct.unpack(">BBI", self.buf[3:9])
                    payload = self.buf[9:9 + n]
                    self.buf = self.buf[9 + n:]
                    return ftype, flags, stream & 0x7fffffff, payload
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                return None
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        self.sock.close()


class AgentH2Test(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-agent-h2-")
        d = self.tmp.name
        self.cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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

    def test_headers_held_behind_a_closed_window_are_bounded(self):
        # A client without a token closes its window (every answer, a 401,
        # then waits unsent), keeps one short field in the HPACK dynamic
        # table and opens 250 streams that each repeat it by its one-byte
        # index 30,000 times: about 1 MiB per stream by the header-list rule,
        # 30 KB on the wire.
        streams, repeats = 250, 30000
        self.assertEqual(self.legit_initialize(), 200)
        pid = self.agent.proc.pid
        base_kib = vm_kib(pid, "VmRSS")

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
            peak_kib = max(peak_kib, vm_kib(pid, "VmRSS"))
            if legit is None and time.monotonic() > hold_end - 3.5:
                legit = self.legit_initialize()
            time.sleep(0.05)
        peak_kib = max(peak_kib, vm_kib(pid, "VmHWM"))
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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    FAKE_AGENT = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
