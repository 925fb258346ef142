#!/bin/bash
# The server road from its page in network namespaces made here (run as
# root; skipped with exit code 77 otherwise): the real Zorvane program as the
# server, driven by headless Chromium (server_e2e.js), the cloud double, a
# zr_testpeer client. Every namespace, process and temp dir is removed by
# the EXIT trap.
# Usage: bash server_test.sh PATH/TO/Zorvane PATH/TO/zr_testpeer [PATH/TO/zreth_host] [demo]
# With "demo": the short road of server_demo.js, run from the client's
# namespace through server_side.js (the helper other roads use).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root (network namespaces)"; exit 77; fi
for t in ip node /usr/bin/python3 /usr/bin/chromium; do
  command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
done
# playwright-core as tests/browser pins it, installed once beside the build
# (the same folder the other page roads use).
if ! NODE_PATH=${NODE_PATH:-} node -e "require('playwright-core')" 2>/dev/null; then
  npm_dir=$(dirname "$1")/../browser_npm
  if [[ ! -d "$npm_dir/node_modules/playwright-core" ]]; then
    mkdir -p "$npm_dir"
    cp "$here/../../browser/package.json" "$here/../../browser/package-lock.json" "$npm_dir/"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
      { echo "SKIP: playwright-core could not be installed"; exit 77; }
  fi
  export NODE_PATH=$(cd "$npm_dir" && pwd)/node_modules
fi
S=$$
TMP=$(mktemp -d /tmp/zr-server-e2e.XXXXXX)
source "$here/server_netns.sh"
cleanup() {
  zr_server_ns_cleanup
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
zr_server_ns_setup
zr_server_cloud_start "$TMP"
zr_server_web_start "$TMP"
if [[ "${4:-}" == demo ]]; then
  ip netns exec "$NS_CLI" env ZORVANE_PROGRAM="$1" ZR_TESTPEER="$2" ZR_TMP="$TMP" node "$here/server_demo.js"
  exit
fi
ip netns exec "$NS_SRV" env ZORVANE_PROGRAM="$1" ZR_TESTPEER="$2" ZRETH_HOST="${3:-}" ZR_TMP="$TMP" \
  node "$here/server_e2e.js"
