#!/bin/bash
# The client road from the page, end to end, in the WAN test's network
# namespaces (run as root; skipped with exit code 77 otherwise or without
# the tools). client_road.js runs inside the client namespace with the real
# Zorvane program and drives its page in headless Chromium.
# Usage: bash client_road_test.sh ZORVANE ZR_TESTPEER ZRETH_HOST [demo]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../../.." && pwd)
export ZORVANE_PROGRAM=$1 ZR_TESTPEER=$2 ZRETH_HOST=$3
[[ "${4:-}" == demo ]] && export ZR_DEMO=1
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root (network namespaces)"; exit 77; fi
for t in ip nft /usr/bin/python3 node npm busybox curl /usr/bin/chromium; do
  command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
done
# playwright-core as tests/browser pins it, installed once beside the build.
npm_dir=$(dirname "$ZORVANE_PROGRAM")/../browser_npm
if [[ ! -d "$npm_dir/node_modules/playwright-core" ]]; then
  mkdir -p "$npm_dir"
  cp "$src/tests/browser/package.json" "$src/tests/browser/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    { echo "SKIP: playwright-core could not be installed"; exit 77; }
fi
export NODE_PATH=$(cd "$npm_dir" && pwd)/node_modules

source "$src/tests/e2e/wan/wan_env.sh"
export TMP
ip netns exec "$NS_CLI" node "$here/client_road.js"
