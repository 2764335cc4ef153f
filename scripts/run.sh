#!/usr/bin/env bash
# Sets up, builds and starts the agent on 127.0.0.1:9744 in the foreground.
# Without QUARVEL_DEV_TOKEN or QUARVEL_AGENT_TOKEN a fresh development token
# is made and printed, so a client can call the agent at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${QUARVEL_DEV_TOKEN:-}" ] && [ -z "${QUARVEL_AGENT_TOKEN:-}" ]; then
  QUARVEL_DEV_TOKEN=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
  export QUARVEL_DEV_TOKEN
  echo "development token: $QUARVEL_DEV_TOKEN" >&2
  echo "try: curl -s -H 'Authorization: Bearer $QUARVEL_DEV_TOKEN' -H 'Accept: application/json, text/event-stream' -H 'Content-Type: application/json' -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}' http://127.0.0.1:9744/mcp" >&2
fi
exec ./build/cmd/quarvel-zfs/quarvel-zfs "$@"
