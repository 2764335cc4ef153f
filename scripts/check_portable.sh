#!/usr/bin/env bash
# Fails when a Linux-only header, call or path appears in the C++ sources or
# the CMake files outside the per-system platform files, so that FreeBSD, the
# system this agent is written for, keeps building the very code the Linux
# tests run.
#
# Platform files, which may use anything their system offers: names ending
# in _linux or _freebsd (hostid_linux.cc, cmake/zfs_linux.cmake, ...).
# Not checked: the test harness scripts (Python, shell, JavaScript) under
# tests/ and bench/, which run only on the Linux test host and its guest.
# Comments are not checked ("//" to the end of the line).
#
# usage: check_portable.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# One extended regular expression per entry; a match in code is a finding.
deny=(
  # headers
  'sys/(epoll|eventfd|signalfd|timerfd|inotify|prctl|sysinfo|sendfile|syscall)\.h'
  '<linux/'
  # calls and constants
  '\bepoll_[a-z_]+' '\bEPOLL[A-Z_]*\b'
  '\beventfd' '\bsignalfd' '\btimerfd_' '\binotify_' '\bmemfd_create\b' '\bprctl\b'
  '\baccept4\b' '\bSYS_[a-z_]+' '\bgettid\b' '\btgkill\b' '\bsyscall[[:space:]]*\('
  '\bstrerror(desc|name)_np\b' '\bHOST_NAME_MAX\b'
  '\bTCP_USER_TIMEOUT\b' '\bPOLLRDHUP\b' '\bMSG_NOSIGNAL\b'
  # paths of the Linux host
  '/proc/' '/usr/include/' 'x86_64-linux-gnu'
)
pattern=$(IFS='|'; echo "${deny[*]}")

list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard -- \
      '*.cc' '*.h' '*.c' '*.cpp' '*.hpp' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake'
  else  # an unpacked source tree
    find . -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' -o -name '*.cpp' \
      -o -name '*.hpp' -o -name CMakeLists.txt -o -name '*.cmake' \) | sed 's|^\./||'
  fi
}
mapfile -t files < <(list_sources |
  grep -Ev '(^|/)build[^/]*/|node_modules/|_(linux|freebsd)\.[a-z]+$' | sort -u)

found=0
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  # Line numbers kept; "//" comments (not "://" in URLs) dropped; CMake "#"
  # comments dropped in CMake files.
  if [[ $f == *.cmake || $f == *CMakeLists.txt ]]; then
    strip='s/(^|[[:space:]])#.*$//'
  else
    strip='s/(^|[[:space:]])\/\/.*$//'
  fi
  hits=$(sed -E "$strip" "$f" | grep -nE "$pattern" || true)
  if [[ -n $hits ]]; then
    while IFS= read -r h; do
      echo "$f:${h%%:*}: $(echo "${h#*:}" | grep -oE "$pattern" | head -1)"
    done <<<"$hits"
    found=1
  fi
done
if (( found )); then
  echo "check_portable: Linux-only code outside the platform files (*_linux.*, *_freebsd.*)" >&2
  exit 1
fi
echo "check_portable: ${#files[@]} files, nothing Linux-only outside the platform files"
