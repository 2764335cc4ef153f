#!/usr/bin/env bash
# Runs a command inside a throw-away QEMU guest whose kernel has the real
# OpenZFS module loaded, and hands back the command's output and exit status.
# The agent's ZFS code is tested here against real pools: the build machine's
# own kernel usually has no ZFS and may not load modules at all.
#
#   zfsvm.sh [--] COMMAND [ARGS...]   run COMMAND in the guest
#   zfsvm.sh -s SCRIPT [ARGS...]      run a bash script file in the guest
#   zfsvm.sh --prepare                only install packages and build the cache
#
# The guest
#   - boots Debian's 6.1 kernel with a zfs module built from zfs-dkms, of the
#     very version of the installed zfsutils-linux (the zfs/zpool commands and
#     libzfs of the host are the guest's too);
#   - sees the host's / read-only over 9p under a tmpfs overlay: everything
#     built on the host runs unchanged, and writes vanish at power-off;
#   - sees the current directory (QV_ZFSVM_RW_DIR) read-write at the same path,
#     where the command starts;
#   - has QV_ZFSVM_DISKS blank virtio disks /dev/vda, /dev/vdb, ... (sparse, new
#     for every run, serials zfsvm-disk0...), udev (for whole-disk vdevs and
#     /dev/zvol links), zfs loaded, lo up and no other network;
#   - runs the command as root with stdin /dev/null and a clean environment
#     (PATH, HOME=/root, LANG=C.UTF-8, ZFSVM_GUEST=1).
# The command's stdout and stderr, merged, stream to our stdout; progress lines
# go to stderr. Exit status: the command's own; 124 when the guest ran out of
# time; 125 when the guest or its preparation failed; 77 when the guest was
# skipped on purpose (QV_SKIP_ZFS_VM=1).
#
# Where the guest cannot run at all (not root, not Debian amd64, packages not
# installable, no QEMU) this fails loudly, so a test run never passes without
# having touched real ZFS; QV_SKIP_ZFS_VM=1 turns that into a visible skip.
#
# Settings (environment):
#   QV_ZFSVM_CACHE      kernel, module and initramfs cache (/var/cache/quarvel-zfsvm),
#                       one directory per kernel ABI and zfs version
#   QV_ZFSVM_KVER       kernel ABI, e.g. 6.1.0-58-amd64 (default: what
#                       linux-headers-amd64 depends on)
#   QV_ZFSVM_TIMEOUT    seconds the guest may run (600)
#   QV_ZFSVM_CPUS (4)  QV_ZFSVM_MEM (2048 MiB)  QV_ZFSVM_DISKS (2)  QV_ZFSVM_DISK_SIZE (1G)
#   QV_ZFSVM_RW_DIR     the read-write directory ($PWD)
#   QV_ZFSVM_JOBS       make jobs for the one-off module build (4)
#   QV_ZFSVM_ACCEL      tcg (default) or kvm, only where /dev/kvm is a full KVM
#   QV_ZFSVM_KEEP=1     keep the run directory (console log, disks) afterwards
#   QV_ZFSVM_QUIET=1    no progress lines
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${QV_ZFSVM_CACHE:-/var/cache/quarvel-zfsvm}
timeout_s=${QV_ZFSVM_TIMEOUT:-600}
cpus=${QV_ZFSVM_CPUS:-4}
mem=${QV_ZFSVM_MEM:-2048}
ndisks=${QV_ZFSVM_DISKS:-2}
disk_size=${QV_ZFSVM_DISK_SIZE:-1G}
jobs=${QV_ZFSVM_JOBS:-4}
accel=${QV_ZFSVM_ACCEL:-tcg}

t0=$(date +%s%N)
say() {
  [ "${QV_ZFSVM_QUIET:-0}" = 1 ] && return 0
  local ds=$((($(date +%s%N) - t0) / 100000000))
  printf 'zfsvm [%4d.%ds] %s\n' $((ds / 10)) $((ds % 10)) "$*" >&2
}
die() { echo "zfsvm: error: $*" >&2; exit 125; }

# The loud refusal: this machine cannot host the guest. (QV_SKIP_ZFS_VM=1
# has already skipped before anything could be refused.)
unavailable() {
  {
    echo "zfsvm: ================================================================"
    echo "zfsvm: CANNOT RUN THE ZFS GUEST: $*"
    echo "zfsvm: the real-ZFS tests FAIL; set QV_SKIP_ZFS_VM=1 to skip them knowingly"
    echo "zfsvm: ================================================================"
  } >&2
  exit 125
}

mode=run script=
case "${1:-}" in
  --prepare) mode=prepare; shift ;;
  -s)
    [ $# -ge 2 ] || die "-s needs a script file"
    script=$(readlink -f "$2"); shift 2
    [ -r "$script" ] || die "cannot read $script" ;;
  --) shift ;;
  '' | -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
esac
[ "$mode" = prepare ] || [ -n "$script" ] || [ $# -gt 0 ] || die "no command given"

if [ "${QV_SKIP_ZFS_VM:-0}" = 1 ]; then
  echo "zfsvm: QV_SKIP_ZFS_VM=1: the ZFS guest is SKIPPED, nothing ran on real ZFS" >&2
  exit 77
fi
[ "$(id -u)" = 0 ] || unavailable "it needs root (package installs, module build, QEMU)"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null ||
  unavailable "no apt/dpkg: the guest is built from Debian packages"
[ "$(dpkg --print-architecture)" = amd64 ] || unavailable "the guest is amd64 only"

# ---------------------------------------------------------------------------
# Packages. apt is asked only for what is missing, so a warm run never
# touches it. Other apt users on the machine are waited for, not raced.
# ---------------------------------------------------------------------------
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o APT::Sandbox::User=root)
updated=0
apt_update() {
  [ "$updated" = 1 ] && return 0
  say "apt-get update"
  apt-get "${apt_opts[@]}" update -qq || unavailable "apt-get update failed"
  updated=1
}

# Not "dpkg-query | grep -q": under pipefail grep's early exit can fail the pipe.
installed() {
  local p
  for p; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || return 1
  done
}
candidate() { [[ "$(apt-cache policy "$1" 2>/dev/null)" =~ Candidate:\ [0-9] ]]; }

# zfs-dkms and zfsutils-linux are in Debian's contrib component. It is enabled
# as scripts/setup.sh does it: a sources file of our own derived from the
# system's, the stock file left untouched.
ensure_contrib() {
  candidate zfs-dkms && return 0
  local src=/etc/apt/sources.list.d/debian.sources
  local contrib=/etc/apt/sources.list.d/zz-contrib.sources
  if [ ! -e "$contrib" ] && [ -e "$src" ] && ! grep -q '^Components:.*contrib' "$src"; then
    say "enabling contrib in $contrib"
    sed 's/^Components: .*$/Components: contrib/' "$src" > "$contrib"
  fi
  updated=0
  apt_update
  candidate zfs-dkms || unavailable "zfs-dkms has no install candidate (contrib not enabled?)"
}

need() {
  installed "$@" && return 0
  ensure_contrib
  say "apt-get install $*"
  if ! apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "$@" >/dev/null; then
    # a stale package index is the usual cause: refresh once and retry
    updated=0
    apt_update
    apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "$@" >/dev/null ||
      unavailable "cannot install $*"
  fi
}

# qemu; static busybox for the initramfs; kmod for depmod/modprobe; udev, which
# the guest starts itself; zfsutils-linux, whose zfs/zpool and libzfs the guest
# uses from the shared host root. python3 unpacks the kernel (below).
need qemu-system-x86 busybox-static kmod cpio udev zfsutils-linux python3
command -v qemu-system-x86_64 >/dev/null || unavailable "qemu-system-x86_64 is missing"

kver_of_headers() {
  local deps
  deps=$(apt-cache depends linux-headers-amd64 2>/dev/null) || true
  if [[ "$deps" =~ Depends:\ linux-headers-(6\.1\.[^[:space:]]*-amd64) ]]; then
    echo "${BASH_REMATCH[1]}"
  fi
}
# Asking apt costs a second; the answer changes only with the package lists,
# so it is kept beside the cache together with their time stamp.
kver=${QV_ZFSVM_KVER:-}
if [ -z "$kver" ]; then
  mkdir -p "$cache"
  lists=$(stat -c %Y /var/lib/apt/lists 2> /dev/null || echo 0)
  stamp=
  read -r stamp kver 2> /dev/null < "$cache/kver" || true
  if [ "$stamp" != "$lists" ] || [ -z "$kver" ]; then
    kver=$(kver_of_headers)
    [ -n "$kver" ] || { apt_update; kver=$(kver_of_headers); }
    [ -n "$kver" ] || unavailable "no Debian 6.1 kernel found behind linux-headers-amd64"
    echo "$(stat -c %Y /var/lib/apt/lists) $kver" > "$cache/kver"
  fi
fi
# The module must match the installed userland exactly: the ioctl interface
# between libzfs and zfs.ko is not stable across releases.
zver=$(dpkg-query -W -f='${Version}' zfsutils-linux)

kdir=$cache/$kver                 # the unpacked kernel package
zdir=$kdir/zfs-$zver              # module tree with zfs, its initramfs
moddir=$zdir/root/lib/modules/$kver
mkdir -p "$zdir"
say "kernel $kver, zfs $zver, cache $zdir"

# Concurrent runs share the cache: one prepares, the others wait.
exec 9> "$cache/.lock"
flock 9

fetch() {  # fetch DIR PACKAGE: download one .deb into DIR
  ( cd "$1" && apt-get "${apt_opts[@]}" download -qq "$2" ) ||
    { apt_update; ( cd "$1" && apt-get "${apt_opts[@]}" download -qq "$2" ); } ||
    unavailable "cannot download $2"
}

# ---------------------------------------------------------------------------
# Kernel: the linux-image package unpacked, not installed, so no boot loader
# or initramfs hook of the host ever runs.
# ---------------------------------------------------------------------------
if [ ! -e "$kdir/kernel.done" ]; then
  say "fetching linux-image-$kver"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  fetch "$tmp" "linux-image-$kver"
  rm -rf "$kdir/root"
  dpkg-deb -x "$tmp"/linux-image-*.deb "$kdir/root"
  # QEMU starts an uncompressed ELF kernel through its PVH entry point: no
  # firmware real-mode stage and no xz unpacking in the guest, several seconds
  # less per boot under emulation. Debian's payload is xz.
  python3 - "$kdir/root/boot/vmlinuz-$kver" "$kdir/vmlinux" <<'EOF'
import lzma, sys
image = open(sys.argv[1], 'rb').read()
start = image.find(b'\xfd7zXZ\x00')
if start < 0:
    sys.exit('no xz payload in ' + sys.argv[1])
open(sys.argv[2], 'wb').write(lzma.LZMADecompressor().decompress(image[start:]))
EOF
  rm -rf "$kdir/root/boot" "$kdir/root/usr/share" "$tmp"
  touch "$kdir/kernel.done"
fi

# ---------------------------------------------------------------------------
# The zfs module: zfs-dkms's sources configured and built with plain make
# against linux-headers (no dkms, nothing installed into the host's modules),
# placed beside a hard-linked copy of the kernel's own module tree.
# ---------------------------------------------------------------------------
if [ ! -e "$zdir/module.done" ]; then
  need "linux-headers-$kver" gcc make libc6-dev
  say "building the zfs $zver module (make -j$jobs)"
  tmp=$(mktemp -d "$cache/build.XXXXXX")
  fetch "$tmp" "zfs-dkms=$zver"
  dpkg-deb -x "$tmp"/zfs-dkms_*.deb "$tmp/x"
  src=$(echo "$tmp"/x/usr/src/zfs-*)
  ( cd "$src" &&
    { ./configure --prefix=/usr --with-config=kernel \
        --with-linux="/lib/modules/$kver/source" --with-linux-obj="/lib/modules/$kver/build" \
        > "$tmp/configure.log" 2>&1 || { tail -n 30 "$tmp/configure.log" >&2; exit 1; }; } &&
    { make -s -j"$jobs" > "$tmp/make.log" 2>&1 || { tail -n 30 "$tmp/make.log" >&2; exit 1; }; }
  ) || die "zfs module build failed (logs in $tmp)"
  rm -rf "$zdir/root"
  mkdir -p "$zdir/root/lib/modules"
  cp -al "$kdir/root/lib/modules/$kver" "$moddir"
  mkdir -p "$moddir/extra"
  while IFS= read -r -d '' ko; do
    # debug info makes the modules ~80 MB; the guest never needs it
    strip --strip-debug -o "$moddir/extra/$(basename "$ko")" "$ko"
  done < <(find "$src/module" -name '*.ko' -print0)
  depmod -b "$zdir/root" "$kver"
  rm -rf "$tmp" "$zdir/initrd.sum"
  touch "$zdir/module.done"
  say "zfs module built"
fi

# ---------------------------------------------------------------------------
# Initramfs: static busybox, the few modules needed to reach the host's root
# (virtio PCI and block, 9p, overlay) and our two guest init stages. Rebuilt
# whenever the init stages change.
# ---------------------------------------------------------------------------
initrd=$zdir/initrd.img
sum=$(cat "$here/guest-init" "$here/guest-run.sh" | md5sum | cut -c1-32)
if [ "$(cat "$zdir/initrd.sum" 2>/dev/null)" != "$sum" ] || [ ! -s "$initrd" ]; then
  say "building the initramfs"
  tmp=$(mktemp -d "$cache/initrd.XXXXXX")
  mkdir -p "$tmp"/{bin,mods,proc,sys,dev}
  cp /bin/busybox "$tmp/bin/busybox"
  install -m 755 "$here/guest-init" "$tmp/init"
  cp "$here/guest-run.sh" "$tmp/guest-run.sh"
  for m in virtio_pci virtio_blk 9pnet_virtio 9p overlay; do
    modprobe -d "$zdir/root" -S "$kver" --show-depends "$m"
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' > "$tmp/paths"
  while read -r ko; do
    cp "$ko" "$tmp/mods/"
    basename "$ko" >> "$tmp/modules.list"
  done < "$tmp/paths"
  rm "$tmp/paths"
  ( cd "$tmp" && find . | cpio -o -H newc --quiet | gzip -1 ) > "$initrd.new"
  mv "$initrd.new" "$initrd"
  echo "$sum" > "$zdir/initrd.sum"
  rm -rf "$tmp"
fi
flock -u 9
exec 9>&-
if [ "$mode" = prepare ]; then
  say "prepared $zdir"
  exit 0
fi

# ---------------------------------------------------------------------------
# One run: a private directory with the control share (settings in, status
# out), the command, the logs and the disks.
# ---------------------------------------------------------------------------
run=$(mktemp -d "${TMPDIR:-/tmp}/zfsvm-run.XXXXXX")
qpid=
finish() {
  [ -n "$qpid" ] && kill "$qpid" 2>/dev/null
  if [ "${QV_ZFSVM_KEEP:-0}" = 1 ]; then say "kept $run"; else rm -rf "$run"; fi
}
trap finish EXIT
trap 'exit 143' TERM INT  # a test runner's time limit: still stop the guest
rw=$(readlink -f "${QV_ZFSVM_RW_DIR:-$PWD}")
mkdir -p "$run/ctl"
printf 'KVER=%q\nMODDIR=%q\nRWDIR=%q\n' "$kver" "$moddir" "$rw" > "$run/ctl/env"
{
  printf 'cd %q || exit 125\n' "$rw"
  if [ -n "$script" ]; then
    cp "$script" "$run/ctl/script.sh"
    printf 'exec /bin/bash /run/zfsvm/script.sh'
  else
    printf 'exec'
  fi
  [ $# -gt 0 ] && printf ' %q' "$@"
  echo
} > "$run/ctl/cmd.sh"
: > "$run/output.log"
disks=()
for ((i = 0; i < ndisks; i++)); do
  truncate -s "$disk_size" "$run/disk$i.img"
  disks+=(-drive "if=none,id=d$i,file=$run/disk$i.img,format=raw,cache=unsafe,discard=unmap"
          -device "virtio-blk-pci,drive=d$i,serial=zfsvm-disk$i")
done
case "$accel" in
  kvm) accel_args=(-accel kvm -cpu host) ;;
  # a paravirtualised /dev/kvm cannot run a stock kernel, so emulation is the
  # default; "max" offers the host binaries every instruction they may use
  *) accel_args=(-accel tcg,thread=multi -cpu max) ;;
esac

say "booting the guest ($accel, $cpus cpus, ${mem} MiB, $ndisks disks of $disk_size)"
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
  -M pc "${accel_args[@]}" -smp "$cpus" -m "$mem" \
  -nodefaults -no-user-config -display none -no-reboot -net none \
  -kernel "$kdir/vmlinux" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off" \
  -serial "file:$run/console.log" -serial "file:$run/output.log" \
  -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev "local,id=ctl,path=$run/ctl,security_model=none" \
  -device virtio-9p-pci,fsdev=ctl,mount_tag=zfsvmctl \
  -fsdev "local,id=rw,path=$rw,security_model=none,multidevs=remap" \
  -device virtio-9p-pci,fsdev=rw,mount_tag=zfsvmrw \
  "${disks[@]}" < /dev/null > "$run/qemu.log" 2>&1 &
qpid=$!
tail -n +1 -s 0.2 -f --pid="$qpid" "$run/output.log" &
tpid=$!
qrc=0
wait "$qpid" || qrc=$?
qpid=
wait "$tpid" 2>/dev/null || true

if [ -s "$run/ctl/status" ]; then
  rc=$(cat "$run/ctl/status")
elif [ "$qrc" = 124 ] || [ "$qrc" = 137 ]; then
  rc=124
  echo "zfsvm: the guest ran out of time (${timeout_s}s)" >&2
else
  rc=125
fi
while IFS= read -r line; do
  say "guest: ${line#zfsvm-guest: }"
done < <(tr -d '\r' < "$run/console.log" | grep '^zfsvm-guest:' || true)
if [ "$rc" -ge 124 ]; then
  echo "zfsvm: guest failed (status $rc, qemu $qrc); console and qemu log:" >&2
  tail -n 40 "$run/console.log" "$run/qemu.log" >&2 || true
fi
say "done, status $rc"
exit "$rc"
