#!/usr/bin/env bash
# Installs every Debian package the agent needs to build and test.
# Idempotent and non-interactive: a machine that already has everything
# returns at once without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev
  libssl-dev openssl libnghttp2-dev nghttp2-client libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev curl python3
  libzfslinux-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root to install them" >&2
  exit 1
fi

# The ZFS libraries live in Debian's contrib component. Enable it in a sources
# file of our own, derived from the system's, so the stock file stays untouched.
src=/etc/apt/sources.list.d/debian.sources
contrib=/etc/apt/sources.list.d/zz-contrib.sources
if [ ! -e "$contrib" ] && [ -e "$src" ] && ! grep -q '^Components:.*contrib' "$src"; then
  sed 's/^Components: .*$/Components: contrib/' "$src" > "$contrib"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
