#!/usr/bin/env bash
# Listing benchmark on real ZFS (not a test): the agent's volume.list and
# dataset.list over HTTP beside `zfs list` on one pool with over 5,000
# entries, in the same guest run.
#
#   tests/zfsvm/bench_listing.sh [AGENT]
#     AGENT defaults to build/cmd/quarvel-zfs/quarvel-zfs; run from the host,
#     as root: it starts the ZFS guest itself (tests/zfsvm/zfsvm.sh).
# Settings: BENCH_FS (100 file systems), BENCH_SNAPS (50 snapshots of each),
# BENCH_RUNS (3 timed runs of each; the best and the median are printed).
# Under emulation one `zfs list -t all` of the 5,101 entries takes over a
# minute: the whole run takes about 15 minutes.
#
# The pool: a single-disk pool on the guest's first disk, BENCH_FS file
# systems made through the agent's volume.create (one library call each, far
# quicker than `zfs create` under emulation) and the snapshots by one
# `zfs program` channel program per round, a snapshot of every file system.
# Compared, per run:
#   volume.list     vs  zfs list -H -t all -o name,used,avail,mountpoint
#   dataset.list    vs  zfs list -H -t filesystem,volume -o name,used,avail,
#                        refer,quota,mountpoint,compression,encryption,origin
# The agent's time is the whole HTTP call as a client sees it (request,
# listing, JSON answer, audit record); the command's is the process's run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${ZFSVM_GUEST:-}" != 1 ]; then
  agent=$(readlink -f "${1:-$here/../../build/cmd/quarvel-zfs/quarvel-zfs}")
  [ -x "$agent" ] || { echo "bench_listing.sh: no agent at $agent (build quarvel-zfs)" >&2; exit 2; }
  # The guest runs a copy of this script, so it is told where the agent
  # driver (tests/agentproc.py) is; the host's tree is at the same path there.
  QV_ZFSVM_DISKS=1 QV_ZFSVM_TIMEOUT=${QV_ZFSVM_TIMEOUT:-1800} QV_ZFSVM_DISK_SIZE=${QV_ZFSVM_DISK_SIZE:-2G} \
    exec bash "$here/zfsvm.sh" -s "$here/bench_listing.sh" "$agent" \
    "${BENCH_FS:-100}" "${BENCH_SNAPS:-50}" "${BENCH_RUNS:-3}" "$(dirname "$here")"
fi

agent=$1 nfs=$2 nsnaps=$3 runs=$4 tests=$5
zpool create -f -o ashift=12 bench /dev/vda
exec python3 - "$agent" "$nfs" "$nsnaps" "$runs" "$tests" <<'PY'
import json, os, statistics, subprocess, sys, time

agent, nfs, nsnaps, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
import agentproc

token = "bench-token-0123456789abcdef0123"
os.makedirs("/var/tmp/bench", exist_ok=True)
server = agentproc.Agent(agent, {"auth": {"token": token},
                                 "mcp": {"listen": "127.0.0.1:0", "streamPath": "/mcp",
                                         "auditTrail": "/var/tmp/bench/audit.jsonl"}},
                         "/var/tmp/bench", agentproc.clean_env(QUARVEL_ZFS_ALLOW_MUTATIONS="1"))
server.wait_listening(120)
mcp = server.session(token, client="bench", timeout=600)


def tool(name, args):
    failed, text = mcp.call(name, args)
    if failed:
        sys.exit("%s failed: %s" % (name, text))
    return json.loads(text)


t = time.monotonic()
for i in range(nfs):
    tool("volume.create", {"name": "bench/fs%03d" % i})
made = time.monotonic() - t
print("bench: %d file systems made in %.1f s" % (nfs, made), flush=True)
# One channel program per round, one snapshot of every file system each (a
# program may snapshot a file system only once).
lua = ("local j = ...\nfor i = 0, %d do\n"
       "  local err = zfs.sync.snapshot(string.format('bench/fs%%03d@s%%s', i, j))\n"
       "  if err ~= 0 then error('snapshot of fs ' .. i .. ': ' .. err) end\n"
       "end\n" % (nfs - 1))
with open("/var/tmp/bench/snap.lua", "w") as f:
    f.write(lua)
for j in range(nsnaps):
    r = subprocess.run(["zfs", "program", "-t", "100000000", "bench", "/var/tmp/bench/snap.lua",
                        "%03d" % j], capture_output=True, text=True)
    if r.returncode:
        sys.exit("bench: zfs program failed: " + r.stdout + r.stderr)
    if j % 10 == 9:
        print("bench:   %d snapshots after %.1f s" % ((j + 1) * nfs, time.monotonic() - t),
              flush=True)
subprocess.run(["zpool", "sync"], check=True)
entries = len(subprocess.run(["zfs", "list", "-H", "-t", "all", "-o", "name", "-r", "bench"],
                             check=True, capture_output=True).stdout.splitlines())
print("bench: pool with %d entries (%d file systems, %d snapshots): file systems made in "
      "%.1f s, snapshots in %.1f s" % (entries, nfs + 1, nfs * nsnaps, made,
                                       time.monotonic() - t - made), flush=True)


def timed(f):
    times = []
    for _ in range(runs):
        t = time.monotonic()
        out = f()
        times.append(time.monotonic() - t)
        print("bench:   %.3f s" % times[-1], flush=True)
    return min(times), statistics.median(times), out


print("bench: timing zfs list -t all, volume.list, zfs list -t filesystem,volume, dataset.list",
      flush=True)
cli_all = ["zfs", "list", "-H", "-t", "all", "-o", "name,used,avail,mountpoint"]
cli_fs = ["zfs", "list", "-H", "-t", "filesystem,volume", "-o",
          "name,used,avail,refer,quota,mountpoint,compression,encryption,origin"]
cli = lambda a: subprocess.run(a, check=True, capture_output=True).stdout.count(b"\n")
rows = [("zfs list -t all", timed(lambda: cli(cli_all))),
        ("volume.list", timed(lambda: tool("volume.list", {})["count"])),
        ("zfs list -t filesystem,volume", timed(lambda: cli(cli_fs))),
        ("dataset.list", timed(lambda: tool("dataset.list", {})["count"]))]
for name, (best, median, n) in rows:
    print("bench: %-30s %5d entries  best %7.3f s  median %7.3f s" % (name, n, best, median))
for (cname, c), (aname, a) in ((rows[0], rows[1]), (rows[2], rows[3])):
    print("bench: %s / %s = %.2f (median), aim <= 1.2" % (aname, cname, a[1] / c[1]))
server.stop(timeout=30)
PY
