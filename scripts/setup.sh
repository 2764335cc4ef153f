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

# The MCP client tests run the official SDK client and the conformance suite
# with Node.js, from the versions pinned in tests/mcp-clients/package-lock.json.
install_mcp_clients() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/mcp-clients"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "setup: node or npm missing; the MCP client tests will be skipped" >&2
    return 0
  fi
  if [ ! -d "$dir/node_modules" ] || [ ! "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then install_mcp_clients; exit 0; fi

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
install_mcp_clients
