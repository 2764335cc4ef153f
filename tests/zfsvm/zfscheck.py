"""Helpers shared by the real-ZFS checks that run inside the guest."""

import hashlib
import subprocess
import sys
import time


class Checks:
    """Prints one line per check with the time since the previous one, and
    counts the failures."""

    def __init__(self, name):
        self.name = name
        self.failures = 0
        self.last = time.monotonic()

    def report(self, ok, what):
        now = time.monotonic()
        print("%-4s %6.2fs %s: %s" % ("ok" if ok else "FAIL", now - self.last, self.name, what),
              flush=True)
        self.last = now
        if not ok:
            self.failures += 1

    def expect(self, what, want, got):
        self.report(want == got, what if want == got else "%s: want %r, got %r" % (what, want, got))

    def settled(self, compare, what):
        """Reports whether compare() finds no mismatch. The figures move while
        ZFS settles its last transaction groups, so a listing counts as
        agreeing when one of a few passes matches the commands throughout."""
        for _ in range(3):
            mismatches = compare()
            if not mismatches:
                break
            time.sleep(1)
        self.report(not mismatches, what + "".join("\n       " + m for m in mismatches))

    def finish(self):
        print("%s: %d failed" % (self.name, self.failures))
        sys.exit(1 if self.failures else 0)


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def table(cmd, *args):
    """name -> {property: value} from `zfs get -Hp` or `zpool get -Hp`."""
    props = {}
    for line in sh(cmd, "get", "-Hp", "-o", "name,property,value", *args).splitlines():
        name, prop, value = line.split("\t")
        props.setdefault(name, {})[prop] = value
    return props


def parents_first(names):
    """The names listed before their parent (a snapshot's parent is its dataset)."""
    seen, bad = set(), []
    for n in names:
        parent = n.split("@")[0] if "@" in n else n.rpartition("/")[0]
        if parent and parent not in seen:
            bad.append(n)
        seen.add(n)
    return bad


def num(v):
    return None if v == "-" else int(v)
