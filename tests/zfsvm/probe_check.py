#!/usr/bin/env python3
"""Compares the agent's ZFS access, through zfs_probe, with the zfs and zpool
commands on the pools that smoke.sh built; then sends and receives through it.
Runs inside the ZFS guest:

    probe_check.py PROBE DATASET TARGET_POOL

DATASET is a file system with at least one file to send; TARGET_POOL receives
the copies. Prints one line per check and exits 1 when any failed.
"""

import json
import os
import subprocess
import sys

from zfscheck import Checks, md5, num, parents_first, sh, table

DISABLED = ("hostsys/zfs: mutations disabled "
            "(set QUARVEL_ZFS_ALLOW_MUTATIONS=1 only in a disposable VM)")

probe_path, dataset, target_pool = sys.argv[1:4]
checks = Checks("probe")
report, expect = checks.report, checks.expect


def probe(*args, allow=True):
    """(exit status, decoded answer) of one probe run. allow: True sets the
    mutation switch to 1, False leaves it unset, a text sets it to that text."""
    env = dict(os.environ)
    env.pop("QUARVEL_ZFS_ALLOW_MUTATIONS", None)
    if allow is True:
        env["QUARVEL_ZFS_ALLOW_MUTATIONS"] = "1"
    elif allow:
        env["QUARVEL_ZFS_ALLOW_MUTATIONS"] = allow
    r = subprocess.run([probe_path, *args], capture_output=True, text=True, env=env)
    try:
        out = json.loads(r.stdout)
    except ValueError:
        out = {"unparsed": r.stdout + r.stderr}
    return r.returncode, out


def compare_listings():
    """One pass of every comparison; returns the mismatches found."""
    bad = []

    def check(what, want, got):
        if want != got:
            bad.append("%s: want %r, got %r" % (what, want, got))

    sh("zpool", "sync")
    pools_zpool = table("zpool", "size,allocated,free,health")
    rc, pools = probe("pools", allow=False)
    props = table("zfs", "-t", "all", "type,used,available,referenced,quota,"
                  "mountpoint,compression,encryption,origin")
    names = sh("zfs", "list", "-H", "-t", "all", "-o", "name").split()
    rc2, vols = probe("datasets", allow=False)
    rc3, details = probe("details", allow=False)
    rc4, snaps = probe("snapshots", allow=False)
    rc5, own = probe("snapshots", dataset, allow=False)
    check("exit status of pools, datasets, details, snapshots", [0] * 5, [rc, rc2, rc3, rc4, rc5])
    if bad:
        return bad

    # pools
    check("pool names", sorted(pools_zpool), sorted(p["name"] for p in pools["result"]))
    for p in pools["result"]:
        z = pools_zpool.get(p["name"], {})
        check("pool %s figures" % p["name"],
              [num(z.get("size", "-")), num(z.get("allocated", "-")), num(z.get("free", "-")),
               z.get("health")],
              [p["sizeBytes"], p["allocBytes"], p["freeBytes"], p["state"]])
        check("pool %s health" % p["name"], "healthy", p["health"])

    # every file system, volume and snapshot
    listed = [v["name"] for v in vols["result"]]
    check("dataset membership", sorted(names), sorted(listed))
    check("datasets listed before their parent", [], parents_first(listed))
    for v in vols["result"]:
        if v["name"] not in props:
            continue  # reported by the membership check
        z = props[v["name"]]
        kind = z["type"]
        check("%s type" % v["name"], "zvol" if kind == "volume" else "zfs-dataset", v["type"])
        check("%s used" % v["name"], num(z["used"]), v["usedBytes"])
        if kind != "snapshot":  # a snapshot has no available of its own
            check("%s size" % v["name"], num(z["used"]) + num(z["available"]), v["sizeBytes"])
        want_mp = z["mountpoint"] if kind == "filesystem" else ""
        check("%s mountpoint" % v["name"], want_mp, v.get("mountpoint", ""))
        check("%s pool" % v["name"], v["name"].split("/")[0], v["pool"])

    # snapshots, all and of one dataset
    check("snapshot membership", sorted(n for n in names if "@" in n),
          sorted(s["name"] for s in snaps["result"] or []))
    check("snapshots of %s" % dataset, sorted(n for n in names if n.startswith(dataset + "@")),
          sorted(s["name"] for s in own["result"] or []))

    # details of every file system and volume
    d = details["result"]
    check("details complete", [True, []], [d["complete"], d["unread"]])
    detailed = [x["name"] for x in d["datasets"]]
    check("detail membership", sorted(n for n in names if "@" not in n), sorted(detailed))
    check("details listed before their parent", [], parents_first(detailed))
    for x in d["datasets"]:
        if x["name"] not in props:
            continue
        z = props[x["name"]]
        fs = z["type"] == "filesystem"
        want = {"kind": z["type"], "usedBytes": num(z["used"]),
                "availableBytes": num(z["available"]), "referencedBytes": num(z["referenced"]),
                "quotaBytes": (num(z["quota"]) or None) if fs else None,
                "mountpoint": z["mountpoint"] if fs else None,
                "compression": z["compression"], "encryption": z["encryption"],
                "origin": None if z["origin"] == "-" else z["origin"]}
        for field, value in want.items():
            check("%s %s" % (x["name"], field), value, x.get(field))
    return bad


checks.settled(compare_listings, "listings agree with zpool get, zfs get and zfs list")


def snapshots_of(name):
    return sh("zfs", "list", "-H", "-t", "snapshot", "-d", "1", "-o", "name", name).split()


# The mutation gate: refused without the switch and with any value but "1";
# nothing is made.
for allow in (False, "true"):
    expect("snapshot refused with QUARVEL_ZFS_ALLOW_MUTATIONS=%s" % (allow or "(unset)"),
           (1, {"error": DISABLED}), probe("snapshot", dataset, "p1", allow=allow))
expect("nothing made while refused", [], [s for s in snapshots_of(dataset) if s.endswith("@p1")])

# Snapshots, a full and an incremental stream, received into a new file system.
mnt = sh("zfs", "get", "-H", "-o", "value", "mountpoint", dataset).strip()
expect("snapshot p1", (0, {"result": None}), probe("snapshot", dataset, "p1"))
with open(os.path.join(mnt, "after-p1"), "w") as f:
    f.write("written between the two snapshots\n")
expect("snapshot p2", (0, {"result": None}), probe("snapshot", dataset, "p2"))
full, incr = "/var/tmp/probe-full.zstream", "/var/tmp/probe-incr.zstream"
expect("full send, not gated", (0, {"result": None}),
       probe("send", dataset + "@p1", "", full, allow=False))
expect("incremental send", (0, {"result": None}),
       probe("send", dataset + "@p2", dataset + "@p1", incr))
expect("stream files private", ["0o600", "0o600"],
       [oct(os.stat(p).st_mode & 0o777) for p in (full, incr)])
report(os.path.getsize(incr) < os.path.getsize(full),
       "incremental stream smaller (%d < %d bytes)" % (os.path.getsize(incr), os.path.getsize(full)))
copy = target_pool + "/probe-copy"
expect("receive full", (0, {"result": None}), probe("receive", copy + "@p1", full))
expect("receive incremental", (0, {"result": None}), probe("receive", copy + "@p2", incr))
expect("received snapshots", [copy + "@p1", copy + "@p2"], snapshots_of(copy))
rc, again = probe("receive", copy + "@p2", incr)
report(rc == 1 and again.get("error", "").startswith("zfs: receive %s@p2 failed (rc=" % copy),
       "receiving the same stream again fails: %s" % again)
sh("zfs", "mount", copy)
copy_mnt = sh("zfs", "get", "-H", "-o", "value", "mountpoint", copy).strip()
files = sorted(os.listdir(mnt))
expect("received files", files, sorted(os.listdir(copy_mnt)))
expect("received data", [md5(os.path.join(mnt, f)) for f in files],
       [md5(os.path.join(copy_mnt, f)) for f in files])
rc, listed = probe("snapshots", copy, allow=False)
# Snapshots come in the library's order, which is not creation order.
expect("probe lists the received snapshots", [copy + "@p1", copy + "@p2"],
       sorted(s["name"] for s in listed.get("result") or []))

checks.finish()
