#!/bin/sh
# Second stage of the ZFS test guest, PID 1 in the assembled root (the host's
# own /bin/sh). Starts udev, loads zfs, runs the command with its output on
# the second serial port, and reports its status through the control share.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
. /run/zfsvm/env
uptime_s() { cut -d' ' -f1 /proc/uptime; }
note() { echo "zfsvm-guest: $*" > /dev/ttyS0; }
finish() {
  echo "$1" > /run/zfsvm/status
  sync
  /bin/busybox poweroff -f || echo o > /proc/sysrq-trigger
  sleep 60
}

# libzfs waits for udev to initialise the partitions it makes on a whole disk
# (zpool create p /dev/vda fails after ~30 s without it), and udev makes the
# /dev/zvol/<pool>/<volume> links. Only block devices need triggering.
/lib/systemd/systemd-udevd --daemon --resolve-names=never 2> /dev/null || { note "udevd failed"; finish 125; }
udevadm trigger --type=devices --subsystem-match=block --action=add
udevadm settle --timeout=60 || note "udev did not settle"
note "udev ready at $(uptime_s)s"
modprobe zfs || { note "modprobe zfs failed"; finish 125; }
note "zfs $(cat /sys/module/zfs/version) loaded at $(uptime_s)s"

stty -F /dev/ttyS1 raw -echo  # the output port passes bytes unchanged
env -i PATH="$PATH" HOME=/root TERM=dumb LANG=C.UTF-8 ZFSVM_GUEST=1 \
  /bin/bash /run/zfsvm/cmd.sh < /dev/null > /dev/ttyS1 2>&1
rc=$?
note "command exited with status $rc at $(uptime_s)s"
finish $rc
