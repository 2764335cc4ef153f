#!/usr/bin/env bash
# The agent's ZFS code on real pools, inside the ZFS guest:
#   zfsvm.sh -s real.sh SHIM_TEST AGENT TOOLS_CHECK
# first the shim alone (SHIM_TEST, a GoogleTest program; file-vdev pools it
# builds and destroys itself), then the agent's fifteen tools over HTTP
# (TOOLS_CHECK driving AGENT; a mirror on the guest's two disks and a
# file-vdev pool). Both run whatever the other's outcome.
set -uo pipefail
if [ "${ZFSVM_GUEST:-}" != 1 ]; then
  echo "real.sh: runs only inside the ZFS guest: tests/zfsvm/zfsvm.sh -s $0 ..." >&2
  exit 2
fi
[ $# = 3 ] || { echo "usage: real.sh SHIM_TEST AGENT TOOLS_CHECK" >&2; exit 2; }
rc=0
t0=${EPOCHREALTIME/./}
"$1" --gtest_brief=1 || rc=1
t1=${EPOCHREALTIME/./}
echo "real: shim test took $(((t1 - t0) / 1000)) ms"
python3 "$3" "$2" || rc=1
echo "real: tool test took $(((${EPOCHREALTIME/./} - t1) / 1000)) ms"
exit $rc
