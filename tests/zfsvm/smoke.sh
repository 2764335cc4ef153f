#!/usr/bin/env bash
# Real-pool smoke test. Runs inside the ZFS guest (zfsvm.sh -s smoke.sh) on
# its two blank virtio disks: builds the pools the agent is tested on and
# checks with zpool and zfs that the guest's ZFS behaves as the tests assume;
# given the zfs_probe program and probe_check.py, also that the agent's ZFS
# access reports those pools as the commands do and sends and receives.
#
#   smoke.sh [PROBE CHECKER]
# Every zfs or zpool run costs a quarter of a second under emulation, so the
# properties are read in one go and checked from memory.
set -uo pipefail

if [ "${ZFSVM_GUEST:-}" != 1 ]; then
  echo "smoke.sh: runs only inside the ZFS guest: tests/zfsvm/zfsvm.sh -s $0" >&2
  exit 2
fi

probe=${1:-}
checker=${2:-}
checks=0
failures=0
# each line shows the seconds since the previous one, to point at slow steps
last=${EPOCHREALTIME/./}
report() {
  local now=${EPOCHREALTIME/./} cs
  cs=$(((now - last) / 10000))
  last=$now
  printf '%-4s %3d.%02ds %s\n' "$1" $((cs / 100)) $((cs % 100)) "$2"
}
pass() { checks=$((checks + 1)); report ok "$1"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); report FAIL "$1"; }
# expect WHAT WANT GOT
expect() {
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: want [$2], got [$3]"; fi
}
# run WHAT COMMAND...: a step that must succeed; its output is shown on failure
run() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what: $* -> $out"; fi
}
# refuse WHAT COMMAND...: a step that must fail
refuse() {
  local what=$1
  shift
  if "$@" > /dev/null 2>&1; then fail "$what: $* succeeded"; else pass "$what"; fi
}
# at_most WHAT LIMIT VALUE / more_than WHAT LIMIT VALUE
at_most() { if [ "$3" -le "$2" ]; then pass "$1 ($3)"; else fail "$1: $3 above $2"; fi; }
more_than() { if [ "$3" -gt "$2" ]; then pass "$1 ($3)"; else fail "$1: $3 not above $2"; fi; }
sum() { md5sum < "$1" | cut -d' ' -f1; }

# P["name property"] = value and P["name property source"] = source, for the
# given properties of every pool and dataset
declare -A P
load() {
  local name prop value source
  P=()
  while IFS=$'\t' read -r name prop value source; do
    P[$name $prop]=$value
    P[$name $prop source]=$source
  done < <(zfs get -Hp -t all -o name,property,value,source "$1"; zpool get -Hp -o name,property,value,source "$2")
}

v() { printf '%s' "${P["$*"]-(unset)}"; }

# parents_first: every name on stdin comes after its parent; prints those that do not
parents_first() {
  awk '{ parent = $1
         if (!sub(/@.*/, "", parent)) sub(/\/[^\/]*$/, "", parent)
         if (parent != $1 && !(parent in seen)) { print $1; bad = 1 }
         seen[$1] = 1 }
       END { exit bad }'
}

versions=$(zfs version)
echo "guest kernel $(uname -r); $(echo $versions)"
expect "module matches the userland" "$(sed -n 's/^zfs-kmod-//p' <<< "$versions")" \
  "$(sed -n 's/^zfs-\([0-9]\)/\1/p' <<< "$versions")"

# --- build: two pools, nested file systems, an encrypted one, a volume ------
run "mirror pool on two disks" zpool create -f -o ashift=12 tank mirror /dev/vda /dev/vdb
truncate -s 256M /var/tmp/fvdev.img
run "pool on a file vdev" zpool create -o ashift=12 fpool /var/tmp/fvdev.img
run "compressed file system" zfs create -o compression=lz4 tank/data
run "file system with a quota" zfs create -o quota=64M tank/data/projects
run "nested file system" zfs create tank/data/projects/alpha
run "custom mountpoint" zfs create -o mountpoint=/srv/beta fpool/beta
head -c 32 /dev/urandom > /root/zfs.key
run "encrypted file system" zfs create -o encryption=aes-256-gcm -o keyformat=raw \
  -o keylocation=file:///root/zfs.key tank/secret
run "volume" zfs create -V 32M tank/vol

yes "the same line, compressible" | head -c 2M > /tank/data/projects/alpha/text
text_sum=$(sum /tank/data/projects/alpha/text)
head -c 1M /dev/urandom > /tank/secret/blob
secret_sum=$(sum /tank/secret/blob)
head -c 4M /dev/urandom > /var/tmp/vol.data
udevadm settle
run "write the volume" dd if=/var/tmp/vol.data of=/dev/zvol/tank/vol bs=1M oflag=direct status=none
zpool sync

run "recursive snapshot" zfs snapshot -r tank/data@s1
run "volume snapshot" zfs snapshot tank/vol@s1
run "file pool snapshot" zfs snapshot fpool/beta@s1
run "clone" zfs clone tank/data/projects/alpha@s1 tank/alpha-clone

# --- check it, from one reading of the properties ----------------------------
load type,quota,available,mountpoint,mounted,compression,compressratio,encryption,keystatus,volsize,origin \
  health,size
expect "pools" "fpool tank" "$(zpool list -H -o name | xargs)"
expect "mirror health" ONLINE "$(v tank health)"
expect "file pool health" ONLINE "$(v fpool health)"
expect "mirror layout" "mirror-0 vda vdb" "$(zpool status tank | awk '$1 ~ /^(mirror-0|vd)/ { print $1 }' | xargs)"
expect "file vdev" /var/tmp/fvdev.img "$(zpool status -P fpool | awk '$1 ~ /^\// { print $1 }')"
more_than "mirror size" $((900 << 20)) "$(v tank size)"
at_most "mirror size" $((1 << 30)) "$(v tank size)"
expect "compression" lz4 "$(v tank/data/projects/alpha compression)"
expect "compression inherited" "inherited from tank/data" "$(v tank/data/projects/alpha compression source)"
expect "compressed" 1 "$(awk -v r="$(v tank/data/projects/alpha compressratio)" 'BEGIN { print (r > 2) }')"
expect "quota" 67108864 "$(v tank/data/projects quota)"
expect "quota not inherited" 0 "$(v tank/data/projects/alpha quota)"
at_most "quota bounds available" 67108864 "$(v tank/data/projects available)"
expect "mountpoint" /srv/beta "$(v fpool/beta mountpoint)"
expect "mounted" yes "$(v fpool/beta mounted)"
expect "default mountpoint" /tank/data/projects/alpha "$(v tank/data/projects/alpha mountpoint)"
expect "encryption" aes-256-gcm "$(v tank/secret encryption)"
expect "key loaded" available "$(v tank/secret keystatus)"
expect "plain file system" off "$(v tank/data encryption)"
expect "volume" "volume 33554432" "${P[tank/vol type]} ${P[tank/vol volsize]}"
expect "volume device" yes "$([ -b /dev/zvol/tank/vol ] && echo yes)"
expect "snapshot type" snapshot "$(v tank/vol@s1 type)"
expect "clone origin" tank/data/projects/alpha@s1 "$(v tank/alpha-clone origin)"
expect "no origin" - "$(v tank/data/projects/alpha origin)"
zfs list -H -t all -o name > /var/tmp/all.list
if bad=$(parents_first < /var/tmp/all.list); then pass "parents listed first"; else fail "listed before its parent: $bad"; fi
expect "membership" \
  "fpool fpool/beta fpool/beta@s1 tank tank/alpha-clone tank/data tank/data/projects tank/data/projects/alpha tank/data/projects/alpha@s1 tank/data/projects@s1 tank/data@s1 tank/secret tank/vol tank/vol@s1" \
  "$(sort /var/tmp/all.list | xargs)"

# --- data ------------------------------------------------------------------
expect "volume data" "$(sum /var/tmp/vol.data)" \
  "$(dd if=/dev/zvol/tank/vol bs=1M count=4 iflag=direct status=none | md5sum | cut -d' ' -f1)"
expect "clone data" "$text_sum" "$(sum /tank/alpha-clone/text)"
echo changed > /tank/data/projects/alpha/text
run "rollback" zfs rollback tank/data/projects/alpha@s1
expect "rolled-back data" "$text_sum" "$(sum /tank/data/projects/alpha/text)"
# Near its quota a file system syncs on almost every write, dozens of times
# slower under emulation: the overflow is tried on a small one of its own.
run "small quota" zfs create -o quota=1M tank/data/tiny
refuse "writes beyond the quota" dd if=/dev/urandom of=/tank/data/tiny/big bs=1M count=4 conv=fsync status=none
run "destroy the small one" zfs destroy tank/data/tiny

# --- the key lives in its file ------------------------------------------------
run "unmount and unload the key" zfs unmount -u tank/secret
expect "key unloaded" unavailable "$(zfs get -H -o value keystatus tank/secret)"
refuse "mount without the key" zfs mount tank/secret
run "load the key from its file" zfs load-key tank/secret
run "mount again" zfs mount tank/secret
expect "encrypted data intact" "$secret_sum" "$(sum /tank/secret/blob)"

# --- send and receive, full then incremental ----------------------------------
echo second > /tank/data/projects/alpha/second
run "second snapshot" zfs snapshot tank/data/projects/alpha@s2
run "full send" sh -c 'zfs send tank/data/projects/alpha@s1 > /var/tmp/full.zstream'
run "incremental send" sh -c 'zfs send -i @s1 tank/data/projects/alpha@s2 > /var/tmp/incr.zstream'
# unmounted until both are in: a mounted copy may change (atime) and then
# refuses the incremental stream
run "receive full" sh -c 'zfs receive -u fpool/copy < /var/tmp/full.zstream'
run "receive incremental" sh -c 'zfs receive fpool/copy < /var/tmp/incr.zstream'
run "mount the copy" zfs mount fpool/copy
expect "received snapshots" "fpool/copy@s1 fpool/copy@s2" "$(zfs list -H -t snapshot -o name -r fpool/copy | xargs)"
expect "received data" "$text_sum second" "$(sum /fpool/copy/text) $(cat /fpool/copy/second)"

# --- the agent's own ZFS access, over the real libraries --------------------
if [ -n "$probe" ]; then
  if python3 "$checker" "$probe" tank/data/projects/alpha fpool; then
    pass "zfs_probe agrees with zpool and zfs"
  else
    fail "zfs_probe disagrees with zpool and zfs (above)"
  fi
fi

# --- export and import keep everything ----------------------------------------
run "export" zpool export fpool
run "import from the file vdev" zpool import -d /var/tmp fpool
expect "imported" "$text_sum /srv/beta" "$(sum /fpool/copy/text) $(zfs get -H -o value mountpoint fpool/beta)"

run "destroy the file pool" zpool destroy fpool
run "destroy the mirror" zpool destroy tank
echo "smoke: $checks checks, $failures failed"
[ "$failures" = 0 ]
