#!/usr/bin/env bash
# The driver host on a real TAP device: in a network namespace made here,
# zreth_host binds zreth0; tap_check.py drives the control device while the
# kernel's own stack pings the "gateway" through the adapter (ARP request and
# echo request reach READs, the replies written by WRITEs reach the kernel).
# Then the host is stopped and must report no verifier finding. Needs root;
# exits 77 (skipped) otherwise. Cleans up the namespace, files and processes.
# usage: tap_test.sh PATH/TO/zreth_host
set -euo pipefail
HOST_BIN=$1
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (network namespaces, TAP)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
command -v ip >/dev/null || { echo "SKIP: no ip command"; exit 77; }

NS=zr-drv-$$
TMP=$(mktemp -d /tmp/zr-drv-e2e.XXXXXX)
HOST_PID=
PING_PID=
cleanup() {
  [ -n "$PING_PID" ] && kill "$PING_PID" 2>/dev/null || true
  if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then kill "$HOST_PID"; wait "$HOST_PID" || true; fi
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
export ZORVANE_ROOT=$TMP/reg ZORVANE_ZRETH_SOCKET=$TMP/sock/ZRETH
mkdir -p "$ZORVANE_ROOT"
ip netns exec "$NS" "$HOST_BIN" >"$TMP/host.log" 2>&1 &
HOST_PID=$!
for _ in $(seq 100); do grep -q "ready" "$TMP/host.log" && break; sleep 0.05; done
grep -q "ready" "$TMP/host.log" || { cat "$TMP/host.log"; echo "FAIL: host did not start"; exit 1; }
MAC=$(sed -n 's/.* mac=\([0-9a-f:]*\).*/\1/p' "$TMP/host.log")
echo "host ready, adapter MAC $MAC"
case "$MAC" in 02:50:f2:*) ;; *) echo "FAIL: adapter MAC $MAC is not 02:50:F2:xx:xx:xx"; exit 1 ;; esac
[ "$(stat -c %a "$TMP/sock")" = 700 ] || { echo "FAIL: socket directory is not 0700"; exit 1; }
ip netns exec "$NS" ip link show zreth0 | grep -q "link/ether $MAC" || { echo "FAIL: TAP MAC differs"; exit 1; }
# The driver wrote its MAC into the adapter's Net-class key.
find "$ZORVANE_ROOT" -iname '@MacAddress' | grep -q . || { echo "FAIL: no MacAddress value"; exit 1; }

ip netns exec "$NS" ip addr add 10.1.119.101/24 dev zreth0
ip netns exec "$NS" ip link set zreth0 up
ip netns exec "$NS" ping -c 1 -W 8 10.1.119.100 >"$TMP/ping.log" 2>&1 &
PING_PID=$!
/usr/bin/python3 "$HERE/tap_check.py" "$ZORVANE_ZRETH_SOCKET" "$NS" "$MAC"
if ! wait "$PING_PID"; then PING_PID=; cat "$TMP/ping.log"; echo "FAIL: ping through the adapter"; exit 1; fi
PING_PID=
echo "ping through the adapter: ok"

kill -TERM "$HOST_PID"
rc=0
wait "$HOST_PID" || rc=$?
HOST_PID=
cat "$TMP/host.log"
[ "$rc" = 0 ] || { echo "FAIL: host exited with $rc (verifier findings?)"; exit 1; }
echo "PASS"
