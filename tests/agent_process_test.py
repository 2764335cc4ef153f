#!/usr/bin/env python3
"""Process-level tests of the agent's life: the start-up log, the token and
TLS settings read at start-up, the audit trail's lock, and the ending on one
and on two signals, also with tool calls in flight. Each test starts the real
binary (or, where it needs a host with datasets, the same agent over the
in-memory ZFS model) on a free loopback port with a configuration in a
temporary directory.

usage: agent_process_test.py AGENT FAKE_AGENT [unittest args]
"""
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

import agentproc
from agentproc import clean_env

AGENT = None
FAKE_AGENT = None
DEADLINE = 20  # seconds any one agent process may live
LOG_PREFIX = agentproc.LOG_PREFIX
MUTATIONS_OFF = "zfs: mutations disabled (read-only tools; enable only in a VM for tests)"
DEV_TOKEN_LINE = "agentsvc: using DevToken (not for production)"
NO_TOKEN = "auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required"
HALF_TLS = ("QUARVEL_TLS_CERT and QUARVEL_TLS_KEY must be set together; only one was given, "
            "and half a TLS configuration is not TLS")
AUDIT_OFF = "agentsvc: WARNING auditing is DISABLED by configuration"
SECOND_SIGNAL = "agentsvc: second signal, terminating immediately"
SUMMARY = re.compile(r"^agentsvc: systemId=(\S+) agentId=(\S+) host=(\S+) service=(\S+) "
                     r"listen=(\S+) endpoint=(\S+)$")
LISTENING = re.compile(r"^mcp: listening on (\S+) \[http\] \(streamable=(\S+), "
                       r"legacy-sse=(\S+), protocol=\S+\)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent(agentproc.Agent):
    """One agent process on a free loopback port of our choosing, killed if
    it outlives DEADLINE."""

    def __init__(self, workdir, config, env, name="agent", hold=False, binary=None):
        self.listen = "127.0.0.1:%d" % free_port()
        config = json.loads(json.dumps(config))
        config.setdefault("mcp", {}).setdefault("listen", self.listen)
        super().__init__(binary or AGENT, config, workdir, env, name, hold, DEADLINE)

    def wait_listening(self):
        line = super().wait_listening()
        m = LISTENING.match(line)
        assert m and m.group(1) == self.listen, line

    def stop(self):
        super().stop(signal.SIGKILL)


def post(base, path, token, body):
    """(status, headers, decoded JSON or None) of one POST."""
    status, headers, text = agentproc.post(base + path, body, token)
    return status, headers, json.loads(text) if status < 300 and text.strip() else None


def tools_call(session, name, arguments=None):
    """The JSON-RPC answer of one tools/call, its result or its error."""
    return session.request("tools/call", {"name": name, "arguments": arguments or {}})


def read_chain(path):
    """The trail's records, each checked against its own hash and chained to
    the one before it."""
    with open(path, "rb") as f:
        data = f.read().decode()
    assert data.endswith("\n"), "trail ends in a partial line"
    records, prev = [], ""
    for line in data.splitlines():
        if not line.strip():
            continue
        rec = json.loads(line)
        assert rec.get("prevEntryHash", "") == prev, "chain broken at record %d" % len(records)
        own = rec["entryHash"]
        unhashed = line.replace(',"entryHash":"%s"' % own, "", 1)
        assert unhashed != line
        assert hashlib.sha256((prev + unhashed).encode()).hexdigest() == own, \
            "record %d does not match its hash" % len(records)
        records.append(rec)
        prev = own
    return records


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-agent-proc-")
        self.dir = self.tmp.name
        self.trail = os.path.join(self.dir, "trail", "audit.jsonl")
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.stop()
        self.tmp.cleanup()

    def start(self, config, name="agent", hold=False, **env):
        a = Agent(self.dir, config, clean_env(**env), name, hold)
        self.agents.append(a)
        return a

    def assert_prefixed(self, agent):
        for l in agent.raw:
            self.assertRegex(l, LOG_PREFIX, "log line without its date prefix")

    def refused(self, config, **env):
        """The lines of an agent expected to refuse to start."""
        a = self.start(config, **env)
        self.assertEqual(a.wait(), 1, "\n".join(a.raw))
        self.assert_prefixed(a)
        lines = a.lines()
        self.assertFalse([l for l in lines if l.startswith("mcp: listening")], lines)
        return lines

    # ---------------------------------------------------------------- start-up

    def test_start_up_lines_in_order(self):
        cases = [
            # auditTrail, arguments for, the audit line (None: the trail's own)
            (None, ["agent.ping", "volume.get"],
             "agentsvc: audit trail %s (full arguments for [agent.ping volume.get])"),
            (None, None, "agentsvc: audit trail %s (full arguments for [])"),
            (" Off ", None, AUDIT_OFF),
        ]
        for i, (trail, args_for, audit_line) in enumerate(cases):
            with self.subTest(trail=trail, args_for=args_for):
                path = os.path.join(self.dir, "trail%d" % i, "audit.jsonl")
                mcp = {"auditTrail": trail if trail is not None else path}
                if args_for is not None:
                    mcp["auditArgumentsFor"] = args_for
                a = self.start({"hostname": "proc-host", "mcp": mcp}, QUARVEL_DEV_TOKEN="dev-tok")
                a.wait_listening()
                ident = a.session("dev-tok").ok("agent.identity", {})
                lines = a.lines()
                want = [MUTATIONS_OFF, DEV_TOKEN_LINE,
                        # The loopback listen address is reported while the
                        # identity is built.
                        re.compile(r"^agent: mcp\.listen \"%s\" accepts connections only from "
                                   r"this host" % re.escape(a.listen)),
                        audit_line % path if "%s" in audit_line else audit_line,
                        SUMMARY,
                        LISTENING]
                self.assertEqual(len(lines), len(want), lines)
                for got, w in zip(lines, want):
                    if isinstance(w, str):
                        self.assertEqual(got, w)
                    else:
                        self.assertRegex(got, w)
                self.assert_prefixed(a)
                m = SUMMARY.match(lines[4])
                self.assertEqual(m.groups(), (ident["systemId"], ident["agentId"], "proc-host",
                                              "zfs", a.listen, ident["endpoint"]))
                self.assertTrue(ident["agentId"].startswith(ident["systemId"] + "/zfs/"))
                a.proc.send_signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0)
                self.assertEqual(os.path.exists(path), trail is None)

    # ----------------------------------------------------------------- signals

    def test_signals_during_start_up(self):
        # A trail of many blank lines is read to its end at open, which keeps
        # start-up busy long enough to signal it half way.
        for signals in ([signal.SIGTERM], [signal.SIGINT, signal.SIGTERM]):
            with self.subTest(signals=signals):
                trail = os.path.join(self.dir, "slow%d" % len(signals), "audit.jsonl")
                os.makedirs(os.path.dirname(trail))
                with open(trail, "wb") as f:
                    f.write(b"\n" * (64 << 20))
                a = self.start({"mcp": {"auditTrail": trail}}, QUARVEL_DEV_TOKEN="dev-tok")
                # Logged after the agent subscribed to the signals.
                a.wait_line("^" + re.escape(DEV_TOKEN_LINE) + "$")
                for sig in signals:
                    a.proc.send_signal(sig)
                seen = a.lines()
                rc = a.wait()
                self.assertFalse([l for l in seen if l.startswith("agentsvc: audit trail")],
                                 "start-up was over before the signal: %s" % seen)
                lines = a.lines()
                summary = [i for i, l in enumerate(lines) if SUMMARY.match(l)]
                if len(signals) == 2:
                    # The second one ends the process at once, start-up
                    # unfinished: a line start-up's own thread was logging
                    # meanwhile may still come after it.
                    self.assertEqual(rc, -signal.SIGTERM, lines)
                    self.assertIn(SECOND_SIGNAL, lines)
                    self.assertEqual(summary, [])
                    continue
                # One signal waits for start-up to finish, then shuts it down.
                self.assertEqual(rc, 0, lines)
                self.assertEqual(len(summary), 1, lines)
                agent_id = SUMMARY.match(lines[summary[0]]).group(2)
                shut = lines.index("agentsvc: signal, shutting down agentId=" + agent_id)
                self.assertGreater(shut, summary[0])
                self.assertNotIn(SECOND_SIGNAL, lines)

    def test_one_signal_exits_0_and_releases_the_trail(self):
        a = self.start({"mcp": {"auditTrail": self.trail}}, QUARVEL_AGENT_TOKEN="env-tok")
        a.wait_listening()
        c = a.session("env-tok")
        c.ok("agent.ping", {})
        agent_id = c.ok("agent.identity", {})["agentId"]
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0, "\n".join(a.raw))
        lines = a.lines()
        self.assertEqual(lines[-1], "agentsvc: signal, shutting down agentId=" + agent_id)
        self.assertEqual(len(read_chain(self.trail)), 2)

        # The next agent opens the same trail and chains onto its records.
        b = self.start({"mcp": {"auditTrail": self.trail}}, name="second",
                       QUARVEL_AGENT_TOKEN="env-tok")
        b.wait_listening()
        b.session("env-tok").ok("agent.ping", {})
        b.proc.send_signal(signal.SIGINT)
        self.assertEqual(b.wait(), 0, "\n".join(b.raw))
        self.assertEqual(len(read_chain(self.trail)), 3)

    def test_two_signals_terminate_with_every_record_on_disk(self):
        a = self.start({"mcp": {"auditTrail": self.trail}}, hold=True,
                       QUARVEL_AGENT_TOKEN="env-tok")
        a.wait_listening()
        c = a.session("env-tok")
        for name in ("agent.ping", "agent.identity", "agent.ping"):
            c.ok(name, {})
        # With the log held back, the first signal's shut-down stops at its
        # first line, so the second signal surely arrives during it.
        a.hold_log()
        # Two different signals, so that the kernel cannot merge them into one
        # pending signal.
        a.proc.send_signal(signal.SIGINT)
        a.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        a.release_log()
        self.assertEqual(a.wait(), -signal.SIGTERM, "\n".join(a.raw))
        self.assertIn(SECOND_SIGNAL, a.lines())
        self.assert_prefixed(a)
        records = read_chain(self.trail)
        self.assertEqual([r["action"] for r in records],
                         ["agent.ping", "agent.identity", "agent.ping"])

    # ------------------------------------------------- calls in flight

    def fake_model(self, datasets, **extra):
        """A model file of one pool with that many datasets (root included)."""
        names = ["tank"] + ["tank/d%03d" % i for i in range(datasets - 1)]
        model = dict(extra, pools=[{"name": "tank", "size": 1 << 40, "allocated": 1 << 30,
                                    "free": (1 << 40) - (1 << 30),
                                    "datasets": [{"name": n, "used": 1 << 20} for n in names]}])
        path = os.path.join(self.dir, "model.json")
        with open(path, "w") as f:
            json.dump(model, f)
        return path

    def start_fake(self, config, model, name="agent", **env):
        a = Agent(self.dir, config, clean_env(QUARVEL_ZFS_FAKE_MODEL=model, **env), name,
                  binary=FAKE_AGENT)
        self.agents.append(a)
        return a

    def test_signal_with_calls_in_flight_exits_0(self):
        # Sixteen clients keep calls running on kept-alive connections when
        # the signal comes: the process must end in order every time, with
        # every record it wrote chained and readable.
        model = self.fake_model(300)
        for run in range(12):
            with self.subTest(run=run):
                trail = os.path.join(self.dir, "busy%d" % run, "audit.jsonl")
                a = self.start_fake({"mcp": {"auditTrail": trail}}, model,
                                    name="busy%d" % run, QUARVEL_AGENT_TOKEN="env-tok")
                a.wait_listening()
                calls, odd = [0], []
                lock = threading.Lock()

                def loop(i):
                    try:
                        c = a.session("env-tok", keep_alive=True)
                    except (OSError, AssertionError, http.client.HTTPException):
                        return
                    tool = "agent.heartbeat" if i % 2 == 0 else "volume.list"
                    try:
                        while True:
                            answer = tools_call(c, tool)
                            with lock:
                                if "result" in answer and not answer["result"].get("isError"):
                                    calls[0] += 1
                                elif answer.get("error", {}).get("code") != -32000:
                                    odd.append(answer)  # anything but the shut-down's refusal
                    except (OSError, AssertionError, ValueError, http.client.HTTPException):
                        pass  # the shut-down closed the connection
                    finally:
                        c.close()

                clients = [threading.Thread(target=loop, args=(i,), daemon=True)
                           for i in range(16)]
                for t in clients:
                    t.start()
                time.sleep(0.3)
                a.proc.send_signal(signal.SIGTERM)
                rc = a.wait()
                for t in clients:
                    t.join(10)
                self.assertEqual(rc, 0, "\n".join(a.raw[-20:]))
                self.assertGreater(calls[0], 0)
                self.assertEqual(odd, [])
                lines = a.lines()
                self.assertFalse([l for l in lines if "AUDIT WRITE FAILED" in l], lines)
                # Every call answered with a result has its record.
                self.assertGreaterEqual(len(read_chain(trail)), calls[0])

    def test_slow_change_during_shut_down_leaves_its_record(self):
        model = self.fake_model(3, changeDelayMs=1500)
        a = self.start_fake({"mcp": {"auditTrail": self.trail}}, model,
                            QUARVEL_AGENT_TOKEN="env-tok", QUARVEL_ZFS_ALLOW_MUTATIONS="1")
        a.wait_listening()
        c = a.session("env-tok", keep_alive=True)
        tools_call(c, "agent.ping")

        def slow():
            try:
                tools_call(c, "volume.create", {"name": "tank/new"})
            except (OSError, http.client.HTTPException):
                pass  # its connection is closed by the shut-down

        t = threading.Thread(target=slow, daemon=True)
        t.start()
        time.sleep(0.5)  # the change is under way
        started = time.monotonic()
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.wait(), 0, "\n".join(a.raw))
        # The shut-down waited for the change to finish.
        self.assertGreater(time.monotonic() - started, 0.5)
        t.join(10)
        c.close()
        lines = a.lines()
        self.assertFalse([l for l in lines if "AUDIT WRITE FAILED" in l], lines)
        records = read_chain(self.trail)
        self.assertEqual([(r["action"], r["result"]) for r in records],
                         [("agent.ping", "success"), ("volume.create", "success")])

        # The trail reopens, and the next record chains onto the change's.
        b = self.start({"mcp": {"auditTrail": self.trail}}, name="second",
                       QUARVEL_AGENT_TOKEN="env-tok")
        b.wait_listening()
        b.session("env-tok").ok("agent.ping", {})
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait(), 0, "\n".join(b.raw))
        self.assertEqual([r["action"] for r in read_chain(self.trail)],
                         ["agent.ping", "volume.create", "agent.ping"])

    def test_second_signal_ends_a_shut_down_that_waits_for_a_call(self):
        model = self.fake_model(3, changeDelayMs=15000)
        a = self.start_fake({"mcp": {"auditTrail": self.trail}}, model,
                            QUARVEL_AGENT_TOKEN="env-tok", QUARVEL_ZFS_ALLOW_MUTATIONS="1")
        a.wait_listening()
        c = a.session("env-tok", keep_alive=True)

        def stuck():
            try:
                tools_call(c, "volume.create", {"name": "tank/new"})
            except (OSError, http.client.HTTPException):
                pass

        threading.Thread(target=stuck, daemon=True).start()
        time.sleep(0.5)
        a.proc.send_signal(signal.SIGTERM)
        a.wait_line("^agentsvc: signal, shutting down ")
        time.sleep(0.3)
        self.assertIsNone(a.proc.poll(), "the shut-down did not wait for the call")
        started = time.monotonic()
        a.proc.send_signal(signal.SIGINT)
        self.assertEqual(a.wait(), -signal.SIGTERM, "\n".join(a.raw))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(a.lines()[-1], SECOND_SIGNAL)
        c.close()

    # ---------------------------------------------------------- refusals

    def test_second_agent_on_the_same_trail_fails_before_listening(self):
        a = self.start({"mcp": {"auditTrail": self.trail}}, QUARVEL_AGENT_TOKEN="env-tok")
        a.wait_listening()
        lines = self.refused({"mcp": {"auditTrail": self.trail}}, QUARVEL_AGENT_TOKEN="env-tok")
        self.assertTrue(lines[-1].startswith("audit trail %s: " % self.trail), lines)
        self.assertTrue(lines[-1].endswith(
            ' (set mcp.auditTrail to "off" to run without one)'), lines)
        self.assertFalse([l for l in lines if SUMMARY.match(l)], lines)
        # The first one is not disturbed.
        a.session("env-tok").ok("agent.ping", {})
        self.assertEqual(len(read_chain(self.trail)), 1)

    def test_server_that_cannot_listen_ends_the_agent(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            listen = "127.0.0.1:%d" % busy.getsockname()[1]
            lines = self.refused({"mcp": {"listen": listen, "auditTrail": self.trail}},
                                 QUARVEL_AGENT_TOKEN="env-tok")
        # Start-up completed; the server's own error ends the agent.
        self.assertTrue(SUMMARY.match(lines[-2]), lines)
        self.assertIn(listen, lines[-1])
        self.assertNotIn("signal", lines[-1])

    def test_token_settling(self):
        blank_file = os.path.join(self.dir, "blank.token")
        with open(blank_file, "w") as f:
            f.write("  \n\t\n")
        refusals = [
            # auth section, environment, the error
            ({"tokenFile": "   "}, {"QUARVEL_DEV_TOKEN": "dev-tok",
                                     "QUARVEL_AGENT_TOKEN": "env-tok"}, "auth: empty token"),
            ({"token": "  "}, {"QUARVEL_DEV_TOKEN": "dev-tok"}, "auth: empty token"),
            ({"tokenFile": blank_file}, {"QUARVEL_DEV_TOKEN": "dev-tok"}, "auth: empty token"),
            ({}, {"QUARVEL_AGENT_TOKEN": ""}, NO_TOKEN),
            ({}, {"QUARVEL_AGENT_TOKEN": "", "QUARVEL_DEV_TOKEN": ""}, NO_TOKEN),
        ]
        for auth, env, error in refusals:
            with self.subTest(auth=auth, env=env):
                lines = self.refused({"auth": auth, "mcp": {"auditTrail": "off"}}, **env)
                self.assertEqual(lines[-1], error)
                self.assertNotIn(DEV_TOKEN_LINE, lines)

        starts = [
            # auth section, environment, accepted token, refused token, DevToken line
            ({}, {"QUARVEL_DEV_TOKEN": "dev-tok", "QUARVEL_AGENT_TOKEN": "env-tok"},
             "dev-tok", "env-tok", True),
            ({}, {"QUARVEL_DEV_TOKEN": "", "QUARVEL_AGENT_TOKEN": "env-tok"},
             "env-tok", "dev-tok", False),
            ({"token": "cfg-tok"}, {"QUARVEL_DEV_TOKEN": "dev-tok",
                                    "QUARVEL_AGENT_TOKEN": "env-tok"}, "cfg-tok", "dev-tok", False),
        ]
        for auth, env, good, bad, dev_line in starts:
            with self.subTest(auth=auth, env=env):
                a = self.start({"auth": auth, "mcp": {"auditTrail": "off"}}, **env)
                a.wait_listening()
                a.session(good).ok("agent.ping", {})
                status, _, _ = post(a.base, "/mcp", bad, {"jsonrpc": "2.0", "id": 1,
                                                          "method": "tools/list"})
                self.assertEqual(status, 401)
                self.assertEqual(a.lines().count(DEV_TOKEN_LINE), 1 if dev_line else 0)
                a.proc.send_signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0)

    def test_half_tls_is_refused(self):
        pair = {"tlsCert": os.path.join(self.dir, "c.pem"),
                "tlsKey": os.path.join(self.dir, "k.pem")}
        cases = [
            ({}, {"QUARVEL_TLS_KEY": "/etc/key.pem"}),
            ({}, {"QUARVEL_TLS_KEY": "/etc/key.pem", "QUARVEL_TLS_CERT": ""}),
            (pair, {"QUARVEL_TLS_KEY": "/etc/key.pem"}),
            ({}, {"QUARVEL_TLS_CERT": "/etc/cert.pem"}),
        ]
        for mcp, env in cases:
            with self.subTest(mcp=mcp, env=env):
                mcp = dict(mcp, auditTrail=self.trail)
                lines = self.refused({"mcp": mcp}, QUARVEL_DEV_TOKEN="dev-tok", **env)
                self.assertEqual(lines[-1], HALF_TLS)
                # Refused before the trail is opened.
                self.assertFalse(os.path.exists(self.trail))

    # ------------------------------------------------------ streamable off

    def test_streamable_transport_off(self):
        warning = ('mcp: WARNING streamable HTTP is DISABLED: mcp.path="%s" collides with the '
                   'streamable endpoint, so only the deprecated 2024-11-05 transport is served. '
                   'Set mcp.path to "%s/sse" (or any /sse path) to enable it.')
        cases = [
            # mcp settings, legacy path, streamable on
            ({"path": "/mcp"}, "/mcp", False),
            ({"path": "/rpc/sse", "streamPath": "/rpc/sse"}, "/rpc/sse", False),
            ({}, "/mcp/sse", True),
        ]
        for mcp, path, stream_on in cases:
            with self.subTest(mcp=mcp):
                a = self.start({"mcp": dict(mcp, auditTrail="off")}, QUARVEL_DEV_TOKEN="dev-tok")
                a.wait_listening()
                listening = LISTENING.match(a.wait_line("^mcp: listening"))
                self.assertEqual(listening.group(2) != "DISABLED", stream_on)
                self.assertEqual(listening.group(3), path)
                warned = [l for l in a.lines() if l.startswith("mcp: WARNING streamable")]
                self.assertEqual(warned, [] if stream_on else [warning % (path, path)])
                # The legacy transport answers a POST on its path directly.
                status, _, answer = post(a.base, path, "dev-tok", {
                    "jsonrpc": "2.0", "id": 1, "method": "tools/call",
                    "params": {"name": "agent.identity", "arguments": {}}})
                self.assertEqual(status, 200, answer)
                ident = json.loads(answer["result"]["content"][0]["text"])
                for key in ("mcpStreamPath", "streamEndpoint"):
                    self.assertEqual(key in ident, stream_on, key)
                a.proc.send_signal(signal.SIGTERM)
                self.assertEqual(a.wait(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    AGENT, FAKE_AGENT = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
