#!/usr/bin/env bash
# LAN discovery on a network of namespaces made here, joined by a bridge in
# the client's namespace (multicast route 224.0.0.0/4 on every side):
#   cli  10.77.0.1   zr_discover (the program's discovery run), a listener on
#                    127.0.0.1 that must stay silent, a fake xdg-open on PATH
#   wsd  10.77.0.2   wsdd announcing host ZRHOSTB in workgroup ZRGROUP
#   zc   10.77.0.3   a python3-zeroconf "_smb._tcp" publisher (ZRSHARE), and
#                    a listener that must stay silent
#   bad  10.77.0.4-7 hostile.py: mDNS answers with pointer loops, ProbeMatches
#                    whose XAddrs name 127.0.0.1 or another host, and one
#                    device with a metadata answer of megabytes
# The list must show wsdd's host by its metadata name and the zeroconf host
# by its instance name, "done" must come from both finders, the hostile
# answers must leave the list sane and reach no listener, and the share
# opener must hand "smb://10.77.0.3" to xdg-open (and refuse a host not
# listed). Only addresses of these namespaces are targets; everything made
# here is removed at the end. Needs root (exit 77 otherwise).
# With the Zorvane program given as well (and node, Chromium and the pinned
# playwright-core at hand), the same devices are then searched from the
# program's own page (page_discover.js): the discover dialog must list them,
# and choosing one must open its share.
# usage: lan_test.sh PATH/TO/zr_discover [PATH/TO/Zorvane]
set -euo pipefail
DISC=$1
ZORVANE=${2:-}
PY=/usr/bin/python3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for c in ip wsdd; do command -v $c >/dev/null || { echo "SKIP: no $c"; exit 77; }; done
$PY -c "import zeroconf" 2>/dev/null || { echo "SKIP: no python3-zeroconf"; exit 77; }

ID=$$
CLI=zr-dc-cli-$ID WSD=zr-dc-wsd-$ID ZC=zr-dc-zc-$ID BAD=zr-dc-bad-$ID
TMP=$(mktemp -d /tmp/zr-discovery-e2e.XXXXXX)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "$CLI" "$WSD" "$ZC" "$BAD"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
wait_for() {  # file pattern seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# ---- the network ----
for n in "$CLI" "$WSD" "$ZC" "$BAD"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip -n "$CLI" link add zrbr type bridge mcast_snooping 0
ip -n "$CLI" addr add 10.77.0.1/24 dev zrbr
ip -n "$CLI" link set zrbr up
ip -n "$CLI" route add 224.0.0.0/4 dev zrbr
i=0
for n in "$WSD" "$ZC" "$BAD"; do
  i=$((i + 1))
  ip link add zd$i-$ID type veth peer name zp$i-$ID
  ip link set zd$i-$ID netns "$n"
  ip link set zp$i-$ID netns "$CLI"
  ip -n "$CLI" link set zp$i-$ID master zrbr
  ip -n "$CLI" link set zp$i-$ID up
  ip -n "$n" link set zd$i-$ID up
done
ip -n "$WSD" addr add 10.77.0.2/24 dev zd1-$ID
ip -n "$ZC" addr add 10.77.0.3/24 dev zd2-$ID
for a in 4 5 6 7; do ip -n "$BAD" addr add 10.77.0.$a/24 dev zd3-$ID; done
ip -n "$WSD" route add 224.0.0.0/4 dev zd1-$ID
ip -n "$ZC" route add 224.0.0.0/4 dev zd2-$ID
ip -n "$BAD" route add 224.0.0.0/4 dev zd3-$ID

# ---- the devices ----
ip netns exec "$WSD" wsdd -4 -i zd1-$ID -n ZRHOSTB -w ZRGROUP -s >"$TMP/wsdd.log" 2>&1 &
PIDS+=($!)
ip netns exec "$ZC" $PY "$HERE/zc_publish.py" 10.77.0.3 ZRSHARE >"$TMP/zeroconf.log" 2>&1 &
PIDS+=($!)
ip netns exec "$ZC" $PY "$HERE/listener.py" 10.77.0.3 8099 >"$TMP/listen_other.log" 2>&1 &
PIDS+=($!)
ip netns exec "$CLI" $PY "$HERE/listener.py" 127.0.0.1 8098 >"$TMP/listen_local.log" 2>&1 &
PIDS+=($!)
ip netns exec "$BAD" $PY "$HERE/hostile.py" 10.77.0.7 10.77.0.4 10.77.0.6 10.77.0.5 8098 10.77.0.3 8099 8097 \
  >"$TMP/hostile.log" 2>&1 &
PIDS+=($!)
for f in zeroconf listen_other listen_local hostile; do wait_for "$TMP/$f.log" "ready" 15 || fail "$f did not start"; done
# wsdd serves its metadata on port 5357 once it has set up the interface.
end=$((SECONDS + 15))
until ip netns exec "$WSD" ss -ltn 2>/dev/null | grep -q ':5357 '; do
  [ $SECONDS -lt $end ] || fail "wsdd did not start"
  sleep 0.2
done
echo "devices up: wsdd on 10.77.0.2, zeroconf on 10.77.0.3, hostile on 10.77.0.4-7"

# ---- one discovery run, then the share opener ----
mkdir -p "$TMP/bin"
cat >"$TMP/bin/xdg-open" <<EOF
#!/bin/sh
for a in "\$@"; do printf '[%s]' "\$a" >>"$TMP/xdg-open.log"; done
echo >>"$TMP/xdg-open.log"
EOF
chmod +x "$TMP/bin/xdg-open"
rc=0
PATH="$TMP/bin:$PATH" ip netns exec "$CLI" "$DISC" --wait 30 --open 10.77.0.3 --open 10.77.0.9 \
  >"$TMP/discover.log" 2>"$TMP/discover.err" || rc=$?
[ "$rc" = 0 ] || fail "zr_discover exited with $rc"
grep -v '^list:' "$TMP/discover.log" | sed 's/^/  /'

# ---- what the page was shown ----
[ "$(grep -c '^done$' "$TMP/discover.log")" = 2 ] || fail "not one done per finder"
LAST=$(grep '^list:' "$TMP/discover.log" | tail -1 | sed 's/^list: //')
# The last list, decoded, one entry a line.
FINAL=$(echo "$LAST" | tr '&' '\n' | while IFS='|' read -r a t n; do
  echo "$a $t $(printf '%s' "$n" | tr -- '-_.' '+=/' | base64 -d)"
done)
echo "final list:"
echo "$FINAL" | sed 's/^/  /'
want="10.77.0.2 Computer ZRHOSTB/ZRGROUP
10.77.0.3 Computer ZRSHARE.
10.77.0.4 Computer 10.77.0.4
10.77.0.5 Computer 10.77.0.5
10.77.0.6 Computer 10.77.0.6"
[ "$(echo "$FINAL" | sort)" = "$want" ] || fail "final list differs from: $want"

# ---- the hostile answers reached nothing ----
grep -q "mdns loop answer" "$TMP/hostile.log" || fail "the pointer-loop answers were not sent"
grep -q "metadata request from 10.77.0.1" "$TMP/hostile.log" || fail "the oversized metadata was not requested"
! grep -q "connection" "$TMP/listen_local.log" || fail "a connection reached 127.0.0.1"
! grep -q "connection" "$TMP/listen_other.log" || fail "a connection reached another host"
echo "hostile answers: no entry from the loops, no connection to 127.0.0.1 or another host, oversized metadata dropped"

# ---- the share opener ----
grep -q "^open: 10.77.0.3 1$" "$TMP/discover.log" || fail "listed host not opened"
grep -q "^open: 10.77.0.9 0$" "$TMP/discover.log" || fail "unlisted host opened"
[ "$(cat "$TMP/xdg-open.log")" = "[smb://10.77.0.3]" ] || fail "xdg-open got: $(cat "$TMP/xdg-open.log")"
echo "share opener: xdg-open [smb://10.77.0.3]; 10.77.0.9 refused"

# ---- the same search from the program's page ----
if [ -n "$ZORVANE" ] && command -v node >/dev/null && [ -x /usr/bin/chromium ]; then
  if ! NODE_PATH=${NODE_PATH:-} node -e "require('playwright-core')" 2>/dev/null; then
    npm_dir=$(dirname "$ZORVANE")/../browser_npm
    if [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
      mkdir -p "$npm_dir"
      cp "$HERE/../../browser/package.json" "$HERE/../../browser/package-lock.json" "$npm_dir/"
      (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || true
    fi
    export NODE_PATH=$(cd "$npm_dir" && pwd)/node_modules
  fi
  if NODE_PATH=$NODE_PATH node -e "require('playwright-core')" 2>/dev/null; then
    cat >"$TMP/zorvane.deploy" <<'DEPLOY'
cloud_host = cloud.test.invalid
builtin_key = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf
peer_check_marker = 0x5A17C3E9
web_site = https://www.test.invalid
cloud_domain = test.invalid
link_host_name = link0123456789abcdefgh
DEPLOY
    TMP=$TMP ZORVANE_PROGRAM=$ZORVANE ip netns exec "$CLI" node "$HERE/page_discover.js" >"$TMP/page.log" 2>&1 ||
      fail "the page's discover dialog"
    sed 's/^/  /' "$TMP/page.log"
  else
    echo "page part skipped: no playwright-core"
  fi
fi
echo "PASS"
