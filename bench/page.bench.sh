#!/bin/bash
# The program's start: time from its start to the first frame drawn in
# headless Chromium (the browser already running, as a user's would be),
# and its resident memory while idle with the page open.
# Usage: bash bench/page.bench.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prog="$build/app/Zorvane"
[[ -x $prog ]] || { echo "page: $prog not built" >&2; exit 1; }
npm_dir="$build/browser_npm"
if [[ ! -f $npm_dir/node_modules/.package-lock.json ]]; then
  mkdir -p "$npm_dir"
  cp "$here/../tests/browser/package.json" "$here/../tests/browser/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --silent)
fi
ZORVANE_PROGRAM=$prog NODE_PATH="$npm_dir/node_modules" node "$here/page_start.js"
