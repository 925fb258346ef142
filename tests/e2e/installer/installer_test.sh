#!/usr/bin/env bash
# zrextra as root in a network namespace made here, with its own registry
# root, control-device socket, runtime dir and a cloud double inside the
# namespace:
#   /d makes the TAP zreth0 and the Net-class key (ComponentId zreth, the
#   driver's MacAddress = the TAP's MAC), exits 0; a second /D leaves one
#   device; /t finds it; odd command lines change nothing and exit 0;
#   /u sends "close 2" to a running program, waits, removes TAP, keys and
#   driver host; /u removes only the first of two adapters; a missing INF,
#   a missing driver host and a driver host that never starts give their
#   codes (2, 2, 11010) and each is reported once to the double.
# Needs root; exits 77 (skipped) otherwise. Cleans up everything it made.
# With the program given, the real Zorvane (no browser) is closed by /u too.
# usage: installer_test.sh PATH/TO/zrextra SOURCE_ROOT [PATH/TO/Zorvane]
set -euo pipefail
ZREXTRA=$(readlink -f "$1")
SRC=$2
ZORVANE=${3:-}
PY=/usr/bin/python3
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (network namespaces, TAP)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
command -v ip >/dev/null || { echo "SKIP: no ip command"; exit 77; }
[ -d "$(dirname "$ZREXTRA")/zreth" ] || { echo "FAIL: no driver package beside $ZREXTRA"; exit 1; }

ID=$$
NS=zr-inst-$ID
TMP=$(mktemp -d /tmp/zr-installer-e2e.XXXXXX)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  # A driver host the installer started (and anything else) goes with the namespace.
  for p in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$TMP"/*.log "$TMP"/sock/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
export ZORVANE_ROOT=$TMP/reg ZORVANE_ZRETH_SOCKET=$TMP/sock/ZRETH ZORVANE_RUNTIME_DIR=$TMP/run
mkdir -p "$ZORVANE_ROOT" "$ZORVANE_RUNTIME_DIR"
chmod 700 "$ZORVANE_RUNTIME_DIR"

# The cloud double, inside the namespace, where the installer can reach it.
KEYHEX=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf
deploy() {  # file cloud_host
  cat >"$1" <<EOT
cloud_host = $2
builtin_key = $KEYHEX
peer_check_marker = 0x5A17C3E9
web_site = https://www.test.invalid
cloud_domain = test.invalid
link_host_name = link0123456789abcdefgh
EOT
}
deploy "$TMP/double.deploy" localhost
ip netns exec "$NS" $PY "$SRC/tests/cloud/cloud_double.py" --deployment "$TMP/double.deploy" \
  --state-dir "$TMP/cloud" --max-seconds 170 >"$TMP/double.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do [ -s "$TMP/cloud/ready.json" ] && break; sleep 0.05; done
PORT=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["https_port"])' "$TMP/cloud/ready.json") ||
  fail "the cloud double did not start"
deploy "$TMP/zorvane.deploy" "localhost:$PORT"
export ZORVANE_DEPLOYMENT=$TMP/zorvane.deploy ZORVANE_CA_FILE=$TMP/cloud/ca.pem

installs() {  # the install-error codes the double has received, as "[..]"
  ip netns exec "$NS" curl -s --cacert "$ZORVANE_CA_FILE" "https://localhost:$PORT/control/state" |
    $PY -c 'import json,sys; print(json.load(sys.stdin)["installs"])'
}
# zx DIR ARGS...: zrextra from DIR (its own copy) in the namespace; sets RC and OUT.
zx() {
  local bin=$1/zrextra
  shift
  RC=0
  OUT=$(ip netns exec "$NS" "$bin" "$@" 2>&1) || RC=$?
  printf '%s\n' "$OUT" | sed 's/^/    /'
}
REAL=$(dirname "$ZREXTRA")
ENUM=$ZORVANE_ROOT/HKLM/SYSTEM/CurrentControlSet/Enum/ROOT/ZRETH
CLASS="$ZORVANE_ROOT/HKLM/SYSTEM/CurrentControlSet/Control/Class/%7B4d36e972-e325-11ce-bfc1-08002be10318%7D"
taps() { ip -n "$NS" -o link show | grep -c ': zreth' || true; }
devnodes() { ls "$ENUM" 2>/dev/null | wc -l; }
# regval KEYDIR NAME: the value's bytes after its 4-byte type, as hex.
regval() { tail -c +5 "$1/@$2" | od -An -tx1 | tr -d ' \n'; }
host_pid() { od -An -tu4 -j4 -N4 "$ENUM/0000/@HostPid" | tr -d ' '; }
# host_alive PID: a live (not zombie) zreth_host.
host_alive() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $s == *"(zreth_host) "[RSD]* ]]
}

echo "== /d: the TAP, the Net-class key and the MacAddress"
zx "$REAL" /d
[ "$RC" = 0 ] || fail "/d exited $RC"
[ "$(taps)" = 1 ] || fail "expected one TAP"
ip -n "$NS" link show zreth0 >/dev/null || fail "no zreth0"
[ "$(devnodes)" = 1 ] || fail "expected one devnode"
KEY=$CLASS/0000
[ "$(tail -c +5 "$KEY/@ComponentId")" = zreth ] || fail "ComponentId is not zreth"
MAC=$(regval "$KEY" MacAddress)
[ ${#MAC} = 12 ] || fail "MacAddress is not 6 bytes: $MAC"
TAPMAC=$(ip -n "$NS" -o link show zreth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p' | tr -d :)
[ "$MAC" = "$TAPMAC" ] || fail "MacAddress $MAC is not the TAP's $TAPMAC"
HOSTPID=$(host_pid)
host_alive "$HOSTPID" || fail "no driver host at pid $HOSTPID"
echo "adapter MAC $MAC, driver host $HOSTPID"

echo "== /D again: still one adapter"
zx "$REAL" /D
[ "$RC" = 0 ] || fail "second /D exited $RC"
[ "$(taps)" = 1 ] && [ "$(devnodes)" = 1 ] && [ "$(ls "$CLASS" | wc -l)" = 1 ] || fail "a second adapter appeared"
[ "$(regval "$KEY" MacAddress)" = "$MAC" ] || fail "the MAC changed"
host_alive "$HOSTPID" && fail "the old driver host still runs"
HOSTPID=$(host_pid)
host_alive "$HOSTPID" || fail "no driver host after the second install"

echo "== /t"
zx "$REAL" /t
[ "$RC" = 0 ] || fail "/t exited $RC"
grep -q "adapter found (P = 1)" <<<"$OUT" && grep -q "the control device opens" <<<"$OUT" || fail "/t output"

echo "== odd command lines do nothing"
for args in "/d x" "" "/x" "--help"; do
  # shellcheck disable=SC2086
  zx "$REAL" $args
  [ "$RC" = 0 ] || fail "'$args' exited $RC"
done
grep -q "usage: zrextra" <<<"$OUT" || fail "--help shows no usage"
[ "$(taps)" = 1 ] && [ "$(devnodes)" = 1 ] || fail "an odd command line changed the adapter"
[ "$(installs)" = "[]" ] || fail "something was reported: $(installs)"

echo "== /u closes the running program (close 2), then removes the adapter"
$PY - "$ZORVANE_RUNTIME_DIR/instance.sock" "$TMP/close.txt" >"$TMP/program.log" 2>&1 <<'EOT' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(1); s.settimeout(60)
c, _ = s.accept(); c.settimeout(5)
data = b""
while not data.endswith(b"\n"):
    piece = c.recv(64)
    if not piece: break
    data += piece
open(sys.argv[2], "wb").write(data)
c.sendall(b"ok\n")
EOT
PIDS+=($!)
for _ in $(seq 100); do [ -S "$ZORVANE_RUNTIME_DIR/instance.sock" ] && break; sleep 0.05; done
START=$(date +%s%N)
zx "$REAL" /u
ELAPSED=$((($(date +%s%N) - START) / 1000000))
[ "$RC" = 0 ] || fail "/u exited $RC"
[ "$(cat "$TMP/close.txt" 2>/dev/null)" = "close 2" ] || fail "the program did not get 'close 2'"
[ "$ELAPSED" -ge 1000 ] || fail "/u did not wait after asking the program to close ($ELAPSED ms)"
[ "$(taps)" = 0 ] || fail "the TAP is still there"
[ "$(devnodes)" = 0 ] && [ "$(ls "$CLASS" | wc -l)" = 0 ] || fail "keys left behind"
host_alive "$HOSTPID" && fail "the driver host still runs"
rm -f "$ZORVANE_RUNTIME_DIR/instance.sock"

if [ -n "$ZORVANE" ] && [ -x "$ZORVANE" ]; then
  echo "== /u closes the real program"
  zx "$REAL" /d
  [ "$RC" = 0 ] || fail "/d exited $RC"
  ZORVANE_BROWSER=none ZORVANE_OPEN=none ZORVANE_NOTIFY=none ip netns exec "$NS" "$ZORVANE" >"$TMP/zorvane.log" 2>&1 &
  ZPID=$!
  PIDS+=($ZPID)
  for _ in $(seq 200); do [ -s "$ZORVANE_RUNTIME_DIR/page-url" ] && break; sleep 0.05; done
  [ -s "$ZORVANE_RUNTIME_DIR/page-url" ] || fail "Zorvane did not start"
  zx "$REAL" /u
  [ "$RC" = 0 ] || fail "/u exited $RC"
  for _ in $(seq 100); do kill -0 "$ZPID" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$ZPID" 2>/dev/null && fail "Zorvane still runs after /u"
  ZRC=0
  wait "$ZPID" || ZRC=$?
  [ "$ZRC" = 0 ] || fail "Zorvane ended with $ZRC"
  [ "$(taps)" = 0 ] && [ "$(devnodes)" = 0 ] || fail "/u left the adapter"
fi

echo "== /u without program or adapter: no wait, exit 0"
START=$(date +%s%N)
zx "$REAL" /u
ELAPSED=$((($(date +%s%N) - START) / 1000000))
[ "$RC" = 0 ] || fail "/u exited $RC"
[ "$ELAPSED" -lt 1000 ] || fail "/u waited $ELAPSED ms with no program"

echo "== two adapters: /u removes only the first"
zx "$REAL" /d
[ "$RC" = 0 ] || fail "/d exited $RC"
cp -r "$ENUM/0000" "$ENUM/0001"
rm -f "$ENUM/0001/@Driver" "$ENUM/0001/@HostPid" "$ENUM/0001/@Interface"
zx "$REAL" /u
[ "$RC" = 0 ] && [ -d "$ENUM/0001" ] && [ ! -d "$ENUM/0000" ] && [ "$(taps)" = 0 ] || fail "/u did not remove just the first"
zx "$REAL" /t
grep -q "adapter found (P = 28)" <<<"$OUT" || fail "the second adapter is not left (without a driver)"
zx "$REAL" /u
[ "$(devnodes)" = 0 ] || fail "the second adapter was not removed"

echo "== a missing INF, a missing driver host, a driver host that does not start"
mkdir -p "$TMP/noinf" "$TMP/nohost/zreth" "$TMP/badhost/zreth"
for d in noinf nohost badhost; do cp "$ZREXTRA" "$TMP/$d/zrextra"; done
cp "$REAL/zreth/zreth.inf" "$TMP/nohost/zreth/"
cp "$REAL/zreth/zreth.inf" "$TMP/badhost/zreth/"
printf '#!/bin/sh\nexit 1\n' >"$TMP/badhost/zreth/zreth_host"
chmod +x "$TMP/badhost/zreth/zreth_host"
zx "$TMP/noinf" /d
[ "$RC" = 2 ] || fail "missing INF: exit $RC, expected 2 (ERROR_FILE_NOT_FOUND)"
[ "$(taps)" = 0 ] && [ "$(devnodes)" = 0 ] || fail "a failed install left its device behind"
zx "$TMP/nohost" /d
[ "$RC" = 2 ] || fail "missing driver host: exit $RC, expected 2"
[ "$(taps)" = 0 ] && [ "$(devnodes)" = 0 ] || fail "a failed install left its device behind"
zx "$TMP/badhost" /d
[ "$RC" = 255 ] && grep -q "zrextra: result 11010" <<<"$OUT" ||
  fail "a driver host that does not start: exit $RC, expected 255 with result 11010"
[ "$(installs)" = "[2, 2, 11010]" ] || fail "reports: $(installs), expected [2, 2, 11010]"
zx "$TMP/badhost" /u
[ "$(taps)" = 0 ] && [ "$(devnodes)" = 0 ] || fail "/u after the failed install"

echo "== an unreachable cloud changes nothing but the report"
deploy "$TMP/dead.deploy" "localhost:9"
RC=0
OUT=$(ZORVANE_DEPLOYMENT=$TMP/dead.deploy ip netns exec "$NS" "$TMP/noinf/zrextra" /d 2>&1) || RC=$?
[ "$RC" = 2 ] || fail "with no cloud: exit $RC, expected 2"
grep -q "the report was not delivered" <<<"$OUT" || fail "no word of the lost report"

echo "PASS"
