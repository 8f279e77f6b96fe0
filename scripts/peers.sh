#!/usr/bin/env bash
# Installs the test peers of tools/peers (pinned package.json and lock file) under
# tools/peers/node_modules, never globally. Quiet and quick when they are in place already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peers="$root/tools/peers"
stamp="$peers/node_modules/.installed-lock"
if [[ -f "$stamp" ]] && cmp -s "$peers/package-lock.json" "$stamp"; then
  exit 0
fi
command -v npm >/dev/null || { echo "peers.sh: npm is needed (apt-get install npm)" >&2; exit 1; }
cd "$peers"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json "$stamp"
