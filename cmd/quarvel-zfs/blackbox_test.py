#!/usr/bin/env python3
"""Black-box tests of the ZFS agent binaries: the command line, the start-up
log, and the tools over MCP's streamable HTTP transport.

usage: blackbox_test.py AGENT AGENT_FAKE TESTDATA_DIR [unittest args]

AGENT runs over the OpenZFS libraries (on a machine without ZFS every ZFS tool
reports that the libraries cannot be used); AGENT_FAKE runs over the in-memory
shim with the host described by QUARVEL_ZFS_FAKE_MODEL.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import agentproc  # noqa: E402 (found through the path above)
from agentproc import clean_env  # noqa: E402

AGENT = AGENT_FAKE = TESTDATA = None
VERSION = "0.2.20261001.1"
TOKEN = "blackbox-token-0123456789abcdef"
GATE = ("hostsys/zfs: mutations disabled "
        "(set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)")
WARNING_LINE = ("WARNING: ZFS mutations ENABLED (QUARVEL_ZFS_ALLOW_MUTATIONS=1) "
                "\u2014 use only in disposable VMs")
DISABLED_LINE = "zfs: mutations disabled (read-only tools; enable only in a VM for tests)"
NO_TOKEN = "auth.token / auth.tokenFile / QUARVEL_AGENT_TOKEN required"


def log_lines(stderr):
    return [agentproc.bare(l) for l in stderr.splitlines()]


def run(binary, args, env=None, timeout=20):
    return subprocess.run([binary] + args, capture_output=True, text=True,
                          env=env if env is not None else clean_env(), timeout=timeout)


class CommandLineTest(unittest.TestCase):
    def test_version_help_and_errors(self):
        cases = [
            (["-version"], 0, True),
            (["--version"], 0, True),
            (["-version=true"], 0, True),
            (["-version", "-config", "/nonexistent.json"], 0, True),
            (["-config=/nonexistent.json", "--version"], 0, True),
            (["-h"], 0, False),
            (["-help"], 0, False),
            (["--help"], 0, False),
            (["-bogus"], 2, False),
            (["-version", "-bogus"], 2, False),
            (["-config"], 2, False),
            (["-version=maybe"], 2, False),
        ]
        for args, status, version in cases:
            with self.subTest(args=args):
                p = run(AGENT, args)
                self.assertEqual(p.returncode, status, p.stderr)
                if version:
                    self.assertEqual(p.stdout, VERSION + "\n")
                    self.assertEqual(p.stderr, "")
                else:
                    self.assertEqual(p.stdout, "")
                    # The usage names each flag with its help text.
                    for text in ("-config", "path to JSON config", "-version",
                                 "print the version and exit"):
                        self.assertIn(text, p.stderr)
                    if status == 2:
                        self.assertNotIn(VERSION, p.stderr)

    def test_version_false_starts_the_agent(self):
        # Without any token the framework refuses to start: one log line with
        # its error, status 1, after the mutation switch was reported.
        for args in ([], ["-version=false"], ["-config", "/nonexistent/agent.json"]):
            with self.subTest(args=args):
                p = run(AGENT, args)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertEqual(log_lines(p.stderr), [DISABLED_LINE, NO_TOKEN])

    def test_mutation_switch_line(self):
        cases = [("1", WARNING_LINE), ("true", DISABLED_LINE), ("yes", DISABLED_LINE),
                 ("01", DISABLED_LINE), (" 1", DISABLED_LINE), ("1 ", DISABLED_LINE),
                 ("", DISABLED_LINE)]
        for value, line in cases:
            with self.subTest(value=value):
                p = run(AGENT, [], env=clean_env(QUARVEL_ZFS_ALLOW_MUTATIONS=value))
                self.assertEqual(p.returncode, 1)
                self.assertEqual(log_lines(p.stderr)[0], line)


class ShutdownTest(unittest.TestCase):
    def test_signal_ends_the_agent_with_status_0(self):
        agent = Agent(AGENT_FAKE)
        try:
            agent.proc.terminate()
            self.assertEqual(agent.proc.wait(10), 0)
        finally:
            agent.stop()


class Agent(agentproc.Session):
    """One agent process serving on a free loopback port, and a session with
    it; failed calls raise AssertionError."""

    def __init__(self, binary, env_extra=None, model=None):
        self.dir = tempfile.TemporaryDirectory(prefix="quarvel-zfs-bb-")
        self.audit = os.path.join(self.dir.name, "audit", "audit.jsonl")
        cfg = {"auth": {"token": TOKEN},
               "mcp": {"listen": "127.0.0.1:0", "streamPath": "/mcp", "auditTrail": self.audit}}
        env = clean_env(**(env_extra or {}))
        if model is not None:
            model_path = os.path.join(self.dir.name, "model.json")
            with open(model_path, "w") as f:
                json.dump(model, f)
            env["QUARVEL_ZFS_FAKE_MODEL"] = model_path
        self.process = agentproc.Agent(binary, cfg, self.dir.name, env)
        self.proc = self.process.proc
        try:
            self.process.wait_listening(20)
            super().__init__(self.process.addr, TOKEN, client="blackbox", timeout=20)
        except BaseException:
            self.stop()
            raise

    def lines(self):
        return self.process.lines()

    def stop(self):
        self.process.stop()
        self.dir.cleanup()


def golden_tools():
    with open(os.path.join(TESTDATA, "zfs_tools.json"), encoding="utf-8") as f:
        return json.load(f)


AGENT_TOOLS = ["agent.health", "agent.heartbeat", "agent.identity", "agent.ping", "agent.register"]
EMPTY_REPORT = {"counts": {"pool": 0, "snapshot": 0, "volume": 0}, "samples": {"volume": []}}


class RealLibrariesTest(unittest.TestCase):
    """The agent over the OpenZFS libraries on a machine where they cannot be used."""

    @classmethod
    def setUpClass(cls):
        if os.path.exists("/dev/zfs"):
            raise unittest.SkipTest("this machine has ZFS; the real libraries would work")
        # Mutations on, so that the change tools reach the libraries too.
        cls.agent = Agent(AGENT, env_extra={"QUARVEL_ZFS_ALLOW_MUTATIONS": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_start_up_log(self):
        self.assertEqual(self.agent.lines()[0], WARNING_LINE)

    def test_tools_list_is_exact(self):
        _, result = self.agent.rpc("tools/list")
        tools = result["tools"]
        names = [t["name"] for t in tools]
        self.assertEqual(len(tools), 20)
        self.assertEqual(names, sorted(names))
        self.assertEqual(sorted(AGENT_TOOLS + [g["name"] for g in golden_tools()]), names)
        by_name = {t["name"]: t for t in tools}
        for want in golden_tools():
            with self.subTest(tool=want["name"]):
                self.assertEqual(by_name[want["name"]], want)

    def test_tools_list_wire_bytes(self):
        # The schemas' keys are sorted on the wire, and the em dash of the
        # dataset-id schema arrives as the character itself.
        _, _, body = self.agent.post({"jsonrpc": "2.0", "id": 99, "method": "tools/list"})
        self.assertIn('"inputSchema":{"properties":{"id":{"description":"Dataset / volume name '
                      '\u2014 Full ZFS name from volume.list, e.g. \\"zroot/jails/web01\\".",'
                      '"type":"string"}},"required":["id"],"type":"object"}', body)

    def test_every_zfs_tool_reports_unusable_libraries(self):
        cases = [
            ("pool.list", None, "zfs: list pools failed (rc=-1)"),
            ("dataset.list", {}, "zfs: list pools failed (rc=-1)"),
            ("volume.list", {"root": "tank"}, "zfs: list datasets failed (rc=-1)"),
            ("volume.get", {"id": "tank/a"}, "zfs: list datasets failed (rc=-1)"),
            ("snapshot.list", {}, "zfs: list datasets failed (rc=-1)"),
            ("volume.create", {"name": "tank/x"}, "zfs: lzc_create tank/x failed (rc=-1)"),
            ("volume.clone", {"origin": "tank/a@s", "target": "tank/c"},
             "zfs: clone tank/c from tank/a@s failed (rc=-1)"),
            ("volume.promote", {"id": "tank/c"}, "zfs: promote tank/c failed (rc=-1)"),
            ("volume.rollback", {"dataset": "tank/a", "snap": "s"},
             "zfs: rollback tank/a to @s failed (rc=-1)"),
            ("volume.delete", {"id": "tank/c"}, "zfs: destroy tank/c failed (rc=-1)"),
            ("snapshot.create", {"dataset": "tank/a", "name": "s1"},
             "zfs: snapshot tank/a@s1 failed (rc=-1)"),
            ("snapshot.delete", {"dataset": "tank/a", "name": "s1"},
             "zfs: destroy tank/a@s1 failed (rc=-1)"),
        ]
        for name, args, text in cases:
            with self.subTest(tool=name):
                self.assertEqual(self.agent.fail(name, args), text)
        dest = os.path.join(self.agent.dir.name, "stream.zfs")
        self.assertEqual(self.agent.fail("volume.send", {"snapshot": "tank/a@s", "dest": dest}),
                         "zfs: send tank/a@s failed (rc=-1)")
        src = os.path.join(self.agent.dir.name, "in.zfs")
        with open(src, "wb") as f:
            f.write(b"stream")
        self.assertEqual(self.agent.fail("volume.receive", {"snapshot": "tank/r@1", "src": src}),
                         "zfs: receive tank/r@1 failed (rc=-1)")

    def test_send_leaves_the_trail_and_existing_files_alone(self):
        a = self.agent
        for _ in range(3):
            a.ok("agent.ping")
        for own in (a.audit, a.audit + ".key"):
            with open(own, "rb") as f:
                before = f.read()
            self.assertEqual(a.fail("volume.send", {"snapshot": "no@such", "dest": own}),
                             'zfs: send destination "%s" is the agent\'s own file %s; '
                             "refusing to write it" % (own, own))
            with open(own, "rb") as f:
                # The trail grows by the refusal's own record, and only by that.
                self.assertTrue(f.read().startswith(before), own)
        # Without usable libraries no snapshot is known to exist: nothing is emptied.
        keep = os.path.join(a.dir.name, "keep.zfs")
        with open(keep, "wb") as f:
            f.write(b"keep")
        os.chmod(keep, 0o644)
        self.assertEqual(a.fail("volume.send", {"snapshot": "tank/a@s", "dest": keep}),
                         "zfs: send tank/a@s failed (rc=-1)")
        with open(keep, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertEqual(os.stat(keep).st_mode & 0o7777, 0o644)

    def test_heartbeat_and_preflight_still_succeed(self):
        hb = self.agent.ok("agent.heartbeat")
        self.assertEqual(hb["resources"]["counts"], EMPTY_REPORT["counts"])
        self.assertEqual(hb["resources"]["samples"], EMPTY_REPORT["samples"])
        ident = self.agent.ok("agent.identity")
        self.assertEqual(ident["version"], VERSION)
        self.assertEqual(ident["service"], "zfs")
        self.assertEqual(ident["resources"], EMPTY_REPORT)
        pf = self.agent.ok("volume.preflight", {"action": "delete", "id": "tank/a"})
        self.assertEqual(list(pf), ["agent", "preflight"])
        self.assertTrue(pf["preflight"]["viable"])


MODEL = {"pools": [
    {"name": "tank", "size": 1000, "allocated": 400, "free": 600, "datasets": [
        {"name": "tank", "mountpoint": "/tank"},
        {"name": "tank@s0", "kind": "snapshot"},
        {"name": "tank/a", "mountpoint": "/tank/a"},
        {"name": "tank/a@s", "kind": "snapshot"},
        {"name": "tank/ab", "mountpoint": "/tank/ab"},
        {"name": "tank/v", "kind": "volume"},
    ]},
    {"name": "slow", "state": "SUSPENDED", "datasets": [{"name": "slow"}]},
]}


class FakeHostTest(unittest.TestCase):
    """The agent over the in-memory shim: every tool with data, mutations off."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(AGENT_FAKE, model=MODEL)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def names(self, answer):
        return [i["name"] for i in answer["items"]]

    def test_start_up_log(self):
        self.assertEqual(self.agent.lines()[0], DISABLED_LINE)

    def test_listings(self):
        a = self.agent
        pools = a.ok("pool.list", [1, 2])
        self.assertEqual((pools["kind"], pools["count"]), ("pool", 2))
        self.assertEqual(pools["items"][0], {"name": "tank", "health": "healthy", "sizeBytes": 1000,
                                             "allocBytes": 400, "freeBytes": 600, "state": "ONLINE"})
        ds = a.ok("dataset.list")
        self.assertEqual(list(ds)[-2:], ["unread", "complete"])
        self.assertEqual(len(ds), 12)
        self.assertEqual(self.names(ds), ["tank", "tank/a", "tank/ab", "tank/v"])
        self.assertEqual([u["pool"] for u in ds["unread"]], ["slow"])
        self.assertFalse(ds["complete"])
        vols = a.ok("volume.list", {"ROOT": "tank/a"})
        self.assertEqual(sorted(self.names(vols)), ["tank/a", "tank/a@s"])
        self.assertEqual(vols["count"], 2)
        self.assertEqual(a.ok("volume.list", {"root": 5})["count"], 7)
        got = a.ok("volume.get", {"id": "tank/a@s"})
        self.assertIsInstance(got["items"], dict)
        self.assertEqual((got["items"]["name"], got["count"]), ("tank/a@s", 1))
        self.assertEqual(got["items"]["hostId"], got["hostId"])
        self.assertEqual(a.fail("volume.get", {"id": "tank/a/"}), "not found: tank/a/")
        self.assertEqual(a.fail("volume.get", {}), "id required")
        snaps = a.ok("snapshot.list", {"dataset": "tank"})
        self.assertEqual(snaps["items"], [{"name": "tank@s0"}])
        none = a.ok("snapshot.list", {"dataset": "tank/ab"})
        self.assertIsNone(none["items"])
        self.assertEqual(none["count"], 0)

    def test_gate_and_streams(self):
        a = self.agent
        self.assertEqual(a.fail("volume.create", {"name": "tank/new"}), GATE)
        self.assertEqual(a.fail("volume.delete", {}), "id required")
        dest = os.path.join(a.dir.name, "full.zfs")
        sent = a.ok("volume.send", {"snapshot": "tank/a@s", "dest": dest})
        self.assertEqual(list(sent), ["agent", "task"])
        self.assertEqual((sent["task"]["action"], sent["task"]["status"], sent["task"]["note"]),
                         ("volume.send", "accepted", "tank/a@s"))
        with open(dest) as f:
            self.assertEqual(f.read(), "full stream of tank/a@s\n")

    def test_report_and_trail(self):
        hb = self.agent.ok("agent.heartbeat")
        self.assertEqual(hb["resources"]["counts"], {"pool": 2, "snapshot": 0, "volume": 7})
        self.assertEqual(hb["resources"]["samples"]["volume"],
                         ["tank", "tank/a", "tank/a@s", "tank/ab", "tank/v", "tank@s0", "slow"])
        # The agent opened its trail where the configuration said.
        self.assertTrue(os.path.isfile(self.agent.audit))
        self.assertTrue(os.path.isfile(self.agent.audit + ".key"))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    AGENT, AGENT_FAKE, TESTDATA = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
