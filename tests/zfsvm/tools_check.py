#!/usr/bin/env python3
"""The agent's fifteen ZFS tools on real pools, through the agent binary over
HTTP on 127.0.0.1, compared with zpool and zfs. Runs inside the ZFS guest on
its two blank disks (zfsvm.sh; see real.sh):

    tools_check.py AGENT

Builds a mirror pool on /dev/vda and /dev/vdb and a pool on a file vdev, with
nested file systems, a quota, compression, an encrypted file system (key from
a file), a volume and snapshots; calls every tool with mutations allowed and
checks each answer and each change against the commands; restarts the agent
without the mutation switch and checks the refusals; then checks that the
audit trail holds one record per call in one unbroken hash chain. Prints one
line per check and exits 1 when any failed.
"""

import hashlib
import json
import os
import stat
import sys
import time

from zfscheck import Checks, md5, num, parents_first, sh, table

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import agentproc  # noqa: E402 (found through the path above)

AGENT = sys.argv[1]
TOKEN = "zfsvm-token-0123456789abcdef0123"
GATE = ("hostsys/zfs: mutations disabled "
        "(set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)")
WORK = "/var/tmp/qv-tools"
AUDIT = WORK + "/audit/audit.jsonl"
checks = Checks("tools")
report, expect = checks.report, checks.expect
calls = []  # (tool, failed) of every tools/call, in order


def tree_sums(root):
    """relative path -> md5 of every file below root."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            out[os.path.relpath(p, root)] = md5(p)
    return out


def all_names(*types):
    return sh("zfs", "list", "-H", "-o", "name", "-t", ",".join(types or ("all",))).split()


class Agent(agentproc.Session):
    """The agent on a free loopback port, with the audit trail under WORK,
    and a session with it."""

    def __init__(self, allow):
        os.makedirs(WORK, exist_ok=True)
        cfg = {"auth": {"token": TOKEN},
               "mcp": {"listen": "127.0.0.1:0", "streamPath": "/mcp", "auditTrail": AUDIT}}
        env = agentproc.clean_env()
        if allow:
            env["QUARVEL_ZFS_ALLOW_MUTATIONS"] = "1"
        self.process = agentproc.Agent(AGENT, cfg, WORK, env)
        self.process.wait_listening(60)
        self.addr = self.process.addr
        super().__init__(self.addr, TOKEN, client="zfsvm", timeout=120)

    def call(self, name, arguments=None):
        """(isError, text) of one tools/call."""
        failed, text = super().call(name, arguments)
        calls.append((name, failed))
        # a failure's text is {"error": message}
        return failed, json.loads(text).get("error", text) if failed else text

    def ok(self, name, arguments=None):
        failed, text = self.call(name, arguments)
        if failed:
            report(False, "%s %s failed: %s" % (name, arguments, text))
            return None
        return json.loads(text)

    def task(self, name, arguments, note):
        """A change: answers an accepted task of the tool noting `note`."""
        a = self.ok(name, arguments)
        if a is not None:
            t = a["task"]
            expect("%s %s answers its task" % (name, note), (["agent", "task"], name, "accepted", note),
                   (list(a), t.get("action"), t.get("status"), t.get("note")))
        return a

    def stop(self):
        self.process.stop(timeout=30)


# --- the pools ----------------------------------------------------------------
sh("zpool", "create", "-f", "-o", "ashift=12", "tank", "mirror", "/dev/vda", "/dev/vdb")
sh("truncate", "-s", "256M", "/var/tmp/fvdev.img")
sh("zpool", "create", "-o", "ashift=12", "fpool", "/var/tmp/fvdev.img")
with open("/root/zfs.key", "wb") as f:
    f.write(os.urandom(32))
for args in (["-o", "compression=lz4", "tank/data"], ["-o", "quota=64M", "tank/data/projects"],
             ["tank/data/projects/alpha"], ["-o", "mountpoint=/srv/beta", "fpool/beta"],
             ["-o", "encryption=aes-256-gcm", "-o", "keyformat=raw",
              "-o", "keylocation=file:///root/zfs.key", "tank/secret"],
             ["-s", "-V", "32M", "tank/vol"]):
    sh("zfs", "create", *args)
with open("/tank/data/projects/alpha/text", "w") as f:
    f.write("the same line, compressible\n" * 40000)
with open("/tank/secret/blob", "wb") as f:
    f.write(os.urandom(256 << 10))
sh("zpool", "sync")
for args in (["-r", "tank/data@s1"], ["tank/vol@s1"], ["fpool/beta@s1"]):
    sh("zfs", "snapshot", *args)

agent = Agent(allow=True)
report(True, "agent up with mutations allowed on " + agent.addr)


# --- the listing tools, against zpool get, zfs get and zfs list ----------------
def compare_listings():
    """Every read-only tool once, compared with the commands; the mismatches."""
    bad = []

    def check(what, want, got):
        if want != got:
            bad.append("%s: want %r, got %r" % (what, want, got))

    sh("zpool", "sync")
    zp = table("zpool", "size,allocated,free,health")
    zf = table("zfs", "-t", "all", "type,used,available,referenced,quota,mountpoint,"
               "compression,encryption,origin")
    names = all_names()
    pools = agent.ok("pool.list", {})
    datasets = agent.ok("dataset.list")
    volumes = agent.ok("volume.list", {})
    snaps = agent.ok("snapshot.list", {})
    if None in (pools, datasets, volumes, snaps):
        return ["a listing tool failed"]

    check("pool.list kind and count", ("pool", len(zp)), (pools["kind"], pools["count"]))
    check("pool names", sorted(zp), sorted(p["name"] for p in pools["items"]))
    for p in pools["items"]:
        z = zp.get(p["name"], {})
        check("pool %s" % p["name"],
              [num(z.get("size", "-")), num(z.get("allocated", "-")), num(z.get("free", "-")),
               z.get("health"), "healthy"],
              [p["sizeBytes"], p["allocBytes"], p["freeBytes"], p["state"], p["health"]])

    fs_vols = [n for n in names if "@" not in n]
    d = datasets
    check("dataset.list envelope", ("dataset", len(fs_vols), [], True),
          (d["kind"], d["count"], d["unread"], d["complete"]))
    listed = [x["name"] for x in d["items"]]
    check("dataset.list membership", sorted(fs_vols), sorted(listed))
    check("dataset.list parents first", [], parents_first(listed))
    for x in d["items"]:
        z = zf.get(x["name"])
        if z is None:
            continue
        fs = z["type"] == "filesystem"
        want = {"kind": z["type"], "usedBytes": num(z["used"]),
                "availableBytes": num(z["available"]), "referencedBytes": num(z["referenced"]),
                "quotaBytes": (num(z["quota"]) or None) if fs else None,
                "mountpoint": z["mountpoint"] if fs else None,
                "compression": z["compression"], "encryption": z["encryption"],
                "origin": None if z["origin"] == "-" else z["origin"]}
        for field, value in want.items():
            check("dataset.list %s %s" % (x["name"], field), value, x.get(field))

    check("volume.list kind and count", ("volume", len(names)), (volumes["kind"], volumes["count"]))
    listed = [v["name"] for v in volumes["items"]]
    check("volume.list membership", sorted(names), sorted(listed))
    check("volume.list parents first", [], parents_first(listed))
    for v in volumes["items"]:
        z = zf.get(v["name"])
        if z is None:
            continue
        check("volume.list %s" % v["name"],
              ["zvol" if z["type"] == "volume" else "zfs-dataset", v["name"], num(z["used"]),
               z["mountpoint"] if z["type"] == "filesystem" else "", v["name"].split("/")[0],
               "healthy"],
              [v["type"], v["id"], v["usedBytes"], v.get("mountpoint", ""), v["pool"],
               v["health"]])
        if z["type"] != "snapshot":
            check("volume.list %s size" % v["name"], num(z["used"]) + num(z["available"]),
                  v["sizeBytes"])

    want_snaps = sorted(n for n in names if "@" in n)
    check("snapshot.list", ("snapshot", len(want_snaps), want_snaps),
          (snaps["kind"], snaps["count"], sorted(s["name"] for s in snaps["items"] or [])))
    return bad


checks.settled(compare_listings, "pool.list, dataset.list, volume.list and snapshot.list "
               "agree with zpool get, zfs get and zfs list")


def volume_names(root):
    a = agent.ok("volume.list", {"root": root})
    return [] if a is None else [v["name"] for v in a["items"]]


def snapshot_names(dataset):
    a = agent.ok("snapshot.list", {"dataset": dataset})
    return None if a is None else (a["items"] and sorted(s["name"] for s in a["items"]))


expect("volume.list under tank/data", sorted(n for n in all_names() if n == "tank/data" or
                                              n.startswith(("tank/data/", "tank/data@"))),
       sorted(volume_names("tank/data")))
expect("volume.list under a mere prefix", [], volume_names("tank/da"))
g = agent.ok("volume.get", {"id": "tank/data/projects"})
zf = table("zfs", "used,available", "tank/data/projects")["tank/data/projects"]
expect("volume.get", ("volume", 1, "tank/data/projects", num(zf["used"]), "/tank/data/projects"),
       g and (g["kind"], g["count"], g["items"]["name"], g["items"]["usedBytes"],
              g["items"]["mountpoint"]))
expect("volume.get of a volume", "zvol",
       (agent.ok("volume.get", {"id": "tank/vol"}) or {}).get("items", {}).get("type"))
expect("volume.get of nothing", (True, "not found: tank/nope"),
       agent.call("volume.get", {"id": "tank/nope"}))
expect("snapshot.list of one dataset", ["tank/data@s1"], snapshot_names("tank/data"))
expect("snapshot.list without snapshots: null", None, snapshot_names("tank/secret"))
p = agent.ok("volume.preflight", {"action": "create", "id": "tank/data"})
expect("volume.preflight", ["agent", "preflight"], p and list(p))

# --- the changes, each followed by the listing that shows it --------------------
agent.task("volume.create", {"name": "tank/data/new"}, "tank/data/new")
expect("volume.list shows the new file system", ["tank/data/new"], volume_names("tank/data/new"))
expect("zfs shows it", "filesystem", sh("zfs", "get", "-H", "-o", "value", "type",
                                        "tank/data/new").strip())
sh("zfs", "mount", "tank/data/new")  # libzfs_core mounts nothing
new = "/tank/data/new"
with open(new + "/a", "wb") as f:
    f.write(os.urandom(300 << 10))
sums_r1 = tree_sums(new)
agent.task("snapshot.create", {"dataset": "tank/data/new", "name": "r1"}, "tank/data/new@r1")
expect("snapshot.list shows it", ["tank/data/new@r1"], snapshot_names("tank/data/new"))

# rollback, data checked by checksums
with open(new + "/a", "ab") as f:
    f.write(b"changed")
with open(new + "/b", "w") as f:
    f.write("written after r1\n")
agent.task("volume.rollback", {"dataset": "tank/data/new", "snap": "r1"}, "tank/data/new")
expect("rolled back data", sums_r1, tree_sums(new))
expect("snapshot kept", ["tank/data/new@r1"], snapshot_names("tank/data/new"))

# send full and incremental to files, receive into a new dataset
full, incr = "/var/tmp/new-r1.zstream", "/var/tmp/new-r2.zstream"
agent.task("volume.send", {"snapshot": "tank/data/new@r1", "dest": full}, "tank/data/new@r1")
with open(new + "/c", "wb") as f:
    f.write(os.urandom(64 << 10))
sums_r2 = tree_sums(new)
agent.task("snapshot.create", {"dataset": "tank/data/new", "name": "r2"}, "tank/data/new@r2")
agent.task("volume.send", {"snapshot": "tank/data/new@r2", "from": "tank/data/new@r1",
                           "dest": incr}, "tank/data/new@r2")
report(0 < os.path.getsize(incr) < os.path.getsize(full) + (64 << 10),
       "stream files written (full %d, incremental %d bytes)"
       % (os.path.getsize(full), os.path.getsize(incr)))
# an existing file is overwritten in place and keeps its mode
keep = "/var/tmp/keep.zstream"
with open(keep, "wb") as f:
    f.write(b"old bytes " * 100000)
os.chmod(keep, 0o644)
inode = os.stat(keep).st_ino
agent.task("volume.send", {"snapshot": "tank/data/new@r1", "dest": keep}, "tank/data/new@r1")
expect("an existing 0644 file keeps its mode and inode and holds the stream",
       (0o644, inode, md5(full)), (stat.S_IMODE(os.stat(keep).st_mode), os.stat(keep).st_ino,
                                   md5(keep)))


def timed_call(name, arguments):
    """(isError, text, seconds) of one tools/call."""
    t0 = time.monotonic()
    failed, text = agent.call(name, arguments)
    return failed, text, time.monotonic() - t0


# a FIFO with no writer is refused at once, not waited on
os.mkfifo("/var/tmp/recv.fifo")
failed, text, took = timed_call("volume.receive", {"snapshot": "fpool/fifo@r1",
                                                   "src": "/var/tmp/recv.fifo"})
expect("volume.receive from a FIFO without a writer is refused within a second",
       (True, 'zfs: receive source "/var/tmp/recv.fifo" is not a regular file (a FIFO)', True),
       (failed, text, took < 1))
agent.task("volume.receive", {"snapshot": "fpool/copy@r1", "src": full}, "fpool/copy@r1")
expect("volume.list shows the received copy", ["fpool/copy", "fpool/copy@r1"],
       sorted(volume_names("fpool/copy")))
agent.task("volume.receive", {"snapshot": "fpool/copy@r2", "src": incr}, "fpool/copy@r2")
expect("snapshot.list shows both", ["fpool/copy@r1", "fpool/copy@r2"], snapshot_names("fpool/copy"))
sh("zfs", "mount", "fpool/copy")
expect("received data", sums_r2, tree_sums("/fpool/copy"))

# clone and promote
agent.task("volume.clone", {"origin": "tank/data/new@r2", "target": "tank/new-clone"},
           "tank/new-clone")
d = {x["name"]: x for x in (agent.ok("dataset.list") or {"items": []})["items"]}
expect("dataset.list shows the clone's origin", "tank/data/new@r2",
       d.get("tank/new-clone", {}).get("origin"))
agent.task("volume.promote", {"id": "tank/new-clone"}, "tank/new-clone")
d = {x["name"]: x for x in (agent.ok("dataset.list") or {"items": []})["items"]}
zf = table("zfs", "origin", "tank/new-clone", "tank/data/new")
expect("promoted: origins swapped",
       [None, "tank/new-clone@r2", "-", "tank/new-clone@r2"],
       [d.get("tank/new-clone", {}).get("origin"), d.get("tank/data/new", {}).get("origin"),
        zf["tank/new-clone"]["origin"], zf["tank/data/new"]["origin"]])
expect("the snapshots moved", ["tank/new-clone@r1", "tank/new-clone@r2"],
       snapshot_names("tank/new-clone"))

# delete a snapshot, a clone and a file system
agent.task("snapshot.delete", {"dataset": "fpool/copy", "name": "r1"}, "fpool/copy@r1")
expect("snapshot.list after the delete", ["fpool/copy@r2"], snapshot_names("fpool/copy"))
agent.task("volume.clone", {"origin": "tank/data@s1", "target": "tank/data-clone"},
           "tank/data-clone")
expect("the clone is listed", ["tank/data-clone"], volume_names("tank/data-clone"))
agent.task("volume.delete", {"id": "tank/data-clone"}, "tank/data-clone")
expect("the clone is gone", [], volume_names("tank/data-clone"))
agent.task("volume.create", {"name": "fpool/scratch"}, "fpool/scratch")
expect("the file system is listed", ["fpool/scratch"], volume_names("fpool/scratch"))
agent.task("volume.delete", {"id": "fpool/scratch"}, "fpool/scratch")
expect("the file system is gone", [], volume_names("fpool/scratch"))
expect("zfs agrees", [], [n for n in all_names() if n.startswith(("fpool/scratch",
                                                                    "tank/data-clone"))])
# what the library refuses comes back as the call's error
expect("a mounted file system with a snapshot is not destroyed",
       (True, "zfs: destroy fpool/copy failed (rc=16)"),
       agent.call("volume.delete", {"id": "fpool/copy"}))
checks.settled(compare_listings, "after the changes the listings agree with the commands")
agent.stop()

# --- the mutation switch off -------------------------------------------------
agent = Agent(allow=False)
before = all_names()
refused = [("volume.create", {"name": "tank/x"}),
           ("volume.clone", {"origin": "tank/data@s1", "target": "tank/x"}),
           ("volume.promote", {"id": "tank/data/new"}),
           ("volume.rollback", {"dataset": "tank/data/new", "snap": "r2"}),
           ("volume.receive", {"snapshot": "tank/x@r1", "src": full}),
           ("volume.delete", {"id": "fpool/copy@r2"}),
           ("snapshot.create", {"dataset": "tank/data", "name": "x"}),
           ("snapshot.delete", {"dataset": "fpool/copy", "name": "r2"})]
for name, args in refused:
    expect("%s refused without the switch" % name, (True, GATE), agent.call(name, args))
expect("nothing changed while refused", before, all_names())
agent.task("volume.send", {"snapshot": "tank/new-clone@r2", "dest": "/var/tmp/ro.zstream"},
           "tank/new-clone@r2")
report(os.path.getsize("/var/tmp/ro.zstream") > 0, "volume.send still writes its stream")

# what volume.send refuses, untouched and at once
victim = "/var/tmp/victim"
with open(victim, "wb") as f:
    f.write(b"precious")
os.chmod(victim, 0o640)
os.symlink(victim, "/var/tmp/victim.link")
os.mkfifo("/var/tmp/send.fifo")
zvol = os.path.realpath("/dev/zvol/tank/vol")  # the volume's own device node


def untouched():
    """What the refusals must leave as it was: the file, the volume's data, the trail."""
    with open(victim, "rb") as f, open(AUDIT, "rb") as t:
        return (f.read(), stat.S_IMODE(os.stat(victim).st_mode),
                sh("sh", "-c", "head -c 1M %s | md5sum" % zvol) if os.path.exists(zvol) else None,
                t.read())


before = untouched()
q = 'zfs: send destination "%s" '
rows = [("a symbolic link", {"dest": "/var/tmp/victim.link"},
         q % "/var/tmp/victim.link" + "is a symbolic link (not followed)"),
        ("a FIFO without a reader", {"dest": "/var/tmp/send.fifo"},
         q % "/var/tmp/send.fifo" + "is not a regular file (a FIFO)"),
        ("a character device", {"dest": "/dev/null"},
         q % "/dev/null" + "is not a regular file (a character device)"),
        ("the audit trail", {"dest": AUDIT},
         q % AUDIT + "is the agent's own file %s; refusing to write it" % AUDIT),
        ("a missing snapshot", {"snapshot": "tank/new-clone@nosuch", "dest": victim},
         "zfs: send tank/new-clone@nosuch failed (rc=2)"),
        ("a missing base", {"from": "tank/new-clone@nosuch", "dest": victim},
         "zfs: send tank/new-clone@r2 failed (rc=2)")]
if os.path.exists(zvol):
    rows.append(("a volume's block device", {"dest": zvol},
                 q % zvol + "is not a regular file (a block device)"))
else:
    report(False, "no device node for tank/vol at /dev/zvol/tank/vol")
for what, args, want in rows:
    failed, text, took = timed_call("volume.send", dict({"snapshot": "tank/new-clone@r2"}, **args))
    expect("volume.send to %s is refused within a second" % what, (True, want, True),
           (failed, text, took < 1))
after = untouched()
expect("the refusals left the file, the volume and the trail as they were",
       before[:3] + (True,), after[:3] + (after[3].startswith(before[3]),))
expect("pool.list still answers", ["fpool", "tank"],
       sorted(p["name"] for p in (agent.ok("pool.list") or {"items": []})["items"]))
agent.stop()

# --- the audit trail -----------------------------------------------------------
with open(AUDIT, encoding="utf-8") as f:
    lines = f.read().split("\n")
expect("the trail ends with a line feed", "", lines.pop())
records = [json.loads(l) for l in lines]
expect("one record per call, in order", [(n, "failure" if bad else "success") for n, bad in calls],
       [(r.get("action"), r.get("result")) for r in records])
chain_bad = []
prev = ""
for i, (line, r) in enumerate(zip(lines, records)):
    if r.get("prevEntryHash", "") != prev:
        chain_bad.append("line %d: prevEntryHash %r, previous entryHash %r"
                         % (i + 1, r.get("prevEntryHash"), prev))
    # The stored line is the hashed JSON text with "entryHash" put in.
    hashed = line.replace(',"entryHash":"%s"' % r.get("entryHash"), "", 1)
    if hashlib.sha256((prev + hashed).encode()).hexdigest() != r.get("entryHash"):
        chain_bad.append("line %d: entryHash does not match its content" % (i + 1))
    prev = r.get("entryHash", "")
report(not chain_bad and len(records) == len(calls),
       "%d records in one unbroken hash chain across both agent runs" % len(records)
       + "".join("\n       " + m for m in chain_bad[:5]))

checks.finish()
