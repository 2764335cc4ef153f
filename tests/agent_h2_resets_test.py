#!/usr/bin/env python3
"""HTTP/2 streams that end before a handler ever runs for them, against the
real agent process (over the in-memory ZFS model) serving TLS on a loopback
port. No token is needed to send any of them. The peer fills the server's
socket with PING acknowledgements (it never reads), so that the resets of its
streams cannot go out at once and stay in the connection's table, then
vanishes: the agent must live on and serve the next client.

usage: agent_h2_resets_test.py FAKE_AGENT [unittest args]
"""
import socket
import ssl
import struct
import time

import agentproc
import connswarm
from h2wire import (END_STREAM, PING, PREFACE, SETTINGS, abort, frame, header_block, hpack_int,
                    literal, raw_tls)

TOKEN = "h2-resets-tok"


def block(authority, method=b"\x82", path=b"/healthz", authority_field=None, extra=b""):
    """A request's header block: :method (an encoded field), :scheme https,
    :path and :authority as literals, then extra."""
    return (method + b"\x87" + literal(0x04, path)
            + (authority_field if authority_field is not None else literal(0x01, authority))
            + extra)


def oversized_fields():
    """Fields whose header list passes the server's 1 MiB limit."""
    field = b"\x00" + hpack_int(5, 7) + b"x-big" + hpack_int(16000, 7) + b"v" * 16000
    return field * 70


class StreamsEndedBeforeTheirHandlerTest(agentproc.TlsAgentTest):
    TOKEN = TOKEN

    def vanish_after(self, records):
        """A peer that never reads sends the preface, then each record of
        records behind 900 PINGs (whose acknowledgements fill the server's
        socket), 0.2 s apart, and vanishes with a reset half a second later."""
        c = raw_tls(self.host, self.port, self.cert, rcvbuf=4096, maxseg=1000)
        c.settimeout(2)
        pings = b"".join(frame(PING, 0, 0, struct.pack(">Q", i)) for i in range(900))
        try:
            c.sendall(PREFACE + frame(SETTINGS, 0, 0))
            for r in records:
                c.sendall(pings + r)
                time.sleep(0.2)
        except (socket.timeout, ssl.SSLError, OSError):
            pass  # the server no longer reads a peer that does not read: enough sent
        time.sleep(0.5)
        abort(c)

    def test_the_agent_lives_on(self):
        authority = b"127.0.0.1"
        get = lambda **kw: block(authority, **kw)  # noqa: E731
        cases = [
            # (what, the records: one per stream unless said)
            ("a path that does not decode",
             [header_block(2 * i + 1, END_STREAM, get(path=b"/%zz")) for i in range(20)]),
            ("a method that is no token",
             [header_block(2 * i + 1, END_STREAM, get(method=literal(0x02, b"GE T")))
              for i in range(20)]),
            ("an authority with a blank",
             [header_block(2 * i + 1, END_STREAM, get(authority_field=literal(0x01, b"a b")))
              for i in range(20)]),
            ("a header list past the limit",
             [header_block(2 * i + 1, END_STREAM, get(extra=oversized_fields()))
              for i in range(3)]),
            # Streams left open by the client (no END_STREAM) whose answers
            # cannot go out: past 250 at once they are refused.
            ("streams past the concurrency limit",
             [b"".join(header_block(26 * i + 2 * j + 1, 0, get()) for j in range(13))
              for i in range(20)]),
        ]
        for what, records in cases:
            with self.subTest(what):
                # A new agent for each case: one that ended tells only of its own.
                self.start_agent()
                self.vanish_after(records)
                time.sleep(0.3)
                self.assertIsNone(self.agent.proc.poll(),
                                  "the agent ended: %s" % self.agent.lines()[-3:])
                took, why = agentproc.timed_ping(self.agent.addr, TOKEN, "h2-resets", 5,
                                                 connswarm.client_context(["http/1.1"]))
                self.assertIsNone(why)
                self.assertLess(took, 1.0)


if __name__ == "__main__":
    args = agentproc.command_line(__doc__)
    StreamsEndedBeforeTheirHandlerTest.BINARY = args.fake_agent
    agentproc.run_tests(args.rest)
