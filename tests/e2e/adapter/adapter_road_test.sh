#!/usr/bin/env bash
# The whole client road in three network namespaces made here:
#   inet   172.31.99.2   an "internet" host (HTTP server with a random file)
#   srv    172.31.99.1 / 10.200.0.1   zr_testpeer server with the real gateway
#   cli    10.200.0.2    zreth_host (TAP zreth0) + zr_testpeer client --adapter 1
# busybox udhcpc configures zreth0 from the program's DHCP answers (then a
# unicast renewal), the kernel's ARP gets the gateway MAC, and ping, dig of
# the built-in name "zr-server" and curl of a file (sha256 checked) work from
# the client namespace through the tunnel over the LAN TCP link. The first
# tunnelled packet must mark the client connected, and a listener on the
# companion pipe must receive the notices. Everything made here is removed
# at the end; only addresses of these namespaces are targets. Needs root
# (exit 77 otherwise).
# usage: adapter_road_test.sh PATH/TO/zr_testpeer PATH/TO/zreth_host
set -euo pipefail
PEER=$1
HOST_BIN=$2
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for c in ip busybox dig curl sha256sum; do command -v $c >/dev/null || { echo "SKIP: no $c"; exit 77; }; done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
PY=/usr/bin/python3

ID=$$
INET=zr-ad-inet-$ID SRV=zr-ad-srv-$ID CLI=zr-ad-cli-$ID
TMP=$(mktemp -d /tmp/zr-adapter-e2e.XXXXXX)
PIDS=()
cleanup() {
  set +e
  exec 7>&- 8>&- 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "$INET" "$SRV" "$CLI"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
wait_for() {  # file pattern seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# ---- namespaces and links ----
for n in "$INET" "$SRV" "$CLI"; do ip netns add "$n"; ip netns exec "$n" ip link set lo up; done
ip link add zr-ad-i$ID type veth peer name zr-ad-s$ID
ip link set zr-ad-i$ID netns "$INET"
ip link set zr-ad-s$ID netns "$SRV"
ip link add zr-ad-l$ID type veth peer name zr-ad-c$ID
ip link set zr-ad-l$ID netns "$SRV"
ip link set zr-ad-c$ID netns "$CLI"
ip -n "$INET" addr add 172.31.99.2/24 dev zr-ad-i$ID
ip -n "$INET" link set zr-ad-i$ID up
ip -n "$SRV" addr add 172.31.99.1/24 dev zr-ad-s$ID
ip -n "$SRV" link set zr-ad-s$ID up
ip -n "$SRV" addr add 10.200.0.1/24 dev zr-ad-l$ID
ip -n "$SRV" link set zr-ad-l$ID up
ip -n "$CLI" addr add 10.200.0.2/24 dev zr-ad-c$ID
ip -n "$CLI" link set zr-ad-c$ID up
# The gateway's pings use ICMP datagram sockets where allowed.
ip netns exec "$SRV" sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range'

# ---- the "internet" host ----
mkdir -p "$TMP/www"
head -c 3000000 /dev/urandom >"$TMP/www/blob.bin"
WANT_SUM=$(sha256sum "$TMP/www/blob.bin" | cut -d' ' -f1)
ip netns exec "$INET" $PY -m http.server 8080 --bind 172.31.99.2 --directory "$TMP/www" >"$TMP/http.log" 2>&1 &
PIDS+=($!)

# ---- common files ----
cat >"$TMP/zorvane.deploy" <<'EOF'
cloud_host = cloud.test.invalid
builtin_key = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf
peer_check_marker = 0x5A17C3E9
web_site = https://www.test.invalid
cloud_domain = test.invalid
link_host_name = link0123456789abcdefgh
EOF
export ZORVANE_DEPLOYMENT=$TMP/zorvane.deploy
KEY=AAECAwQFBgcICQoLDA0ODw__
mkdir -p "$TMP/srv" "$TMP/cli" "$TMP/pipe"
chmod 700 "$TMP/pipe"

# ---- server ----
mkfifo "$TMP/srv.in"
exec 8<>"$TMP/srv.in"
ZORVANE_ROOT=$TMP/srv ip netns exec "$SRV" "$PEER" server --key "$KEY" --bind 10.200.0.1 --name Laptop \
  --gateway all <"$TMP/srv.in" >"$TMP/server.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/server.log" "server_state: up" 10 || fail "server did not start"

# ---- client side: the pipe listener, the driver host, the client ----
export ZORVANE_SERVICE_PIPE=$TMP/pipe/zrservice
$PY - "$ZORVANE_SERVICE_PIPE" >"$TMP/pipe.log" 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(8)
while True:
    c, _ = s.accept()
    data = b""
    while len(data) < 4:
        b = c.recv(4 - len(data))
        if not b: break
        data += b
    print("notice", data.hex(), flush=True)
    c.close()
EOF
PIDS+=($!)
export ZORVANE_ROOT=$TMP/cli ZORVANE_ZRETH_SOCKET=$TMP/sock/ZRETH
ip netns exec "$CLI" "$HOST_BIN" >"$TMP/host.log" 2>&1 &
HOST_PID=$!
PIDS+=($HOST_PID)
wait_for "$TMP/host.log" "ready" 10 || fail "driver host did not start"
MAC=$(sed -n 's/.* mac=\([0-9a-f:]*\).*/\1/p' "$TMP/host.log")
echo "driver host ready, adapter MAC $MAC"

mkfifo "$TMP/cli.in"
exec 7<>"$TMP/cli.in"
ip netns exec "$CLI" "$PEER" client --key "$KEY" --server 10.200.0.1 --adapter 1 \
  <"$TMP/cli.in" >"$TMP/client.log" 2>&1 &
CLIENT_PID=$!
PIDS+=($CLIENT_PID)
wait_for "$TMP/client.log" "VPN adapter ready, waiting for DHCP" 15 || fail "adapter link not ready"
echo "tunnel up, adapter link ready"
grep -q "adapter_result: connected" "$TMP/client.log" && fail "connected before any packet"

# ---- DHCP from a real client ----
cat >"$TMP/udhcpc.sh" <<EOF
#!/bin/sh
echo "\$1 ip=\$ip subnet=\$subnet router=\$router dns=\$dns lease=\$lease serverid=\$serverid" >>"$TMP/dhcp.log"
case "\$1" in
  deconfig) ip addr flush dev "\$interface"; ip link set "\$interface" up ;;
  bound) ip addr add "\$ip/\$subnet" dev "\$interface"; ip route add default via "\$router" dev "\$interface" ;;
esac
EOF
chmod +x "$TMP/udhcpc.sh"
ip -n "$CLI" link set zreth0 up
ip netns exec "$CLI" busybox udhcpc -f -i zreth0 -s "$TMP/udhcpc.sh" -t 5 -T 2 -A 1 >"$TMP/udhcpc.log" 2>&1 &
UDHCPC_PID=$!
PIDS+=($UDHCPC_PID)
wait_for "$TMP/dhcp.log" "^bound" 20 || fail "no DHCP lease"
LEASE=$(grep '^bound' "$TMP/dhcp.log" | head -1)
echo "DHCP: $LEASE"
CLIENT_IP=$(echo "$LEASE" | sed -n 's/.* ip=\([0-9.]*\).*/\1/p')
ROUTER=$(echo "$LEASE" | sed -n 's/.* router=\([0-9.]*\).*/\1/p')
DNS=$(echo "$LEASE" | sed -n 's/.* dns=\([0-9.]*\).*/\1/p')
echo "$LEASE" | grep -q "lease=86400" || fail "lease time is not 86400"
ip -n "$CLI" addr show zreth0 | grep -q "inet $CLIENT_IP/" || fail "zreth0 not configured"
wait_for "$TMP/client.log" "Dhcp successful, waiting for data" 5 || fail "no DHCP success text"
# A renewal (unicast to the server identifier) is answered too.
kill -USR1 $UDHCPC_PID
wait_for "$TMP/dhcp.log" "^renew" 10 || fail "renewal not answered"
echo "DHCP renewal answered"

# ---- traffic through the tunnel ----
ip netns exec "$CLI" ping -c 3 -W 5 172.31.99.2 >"$TMP/ping.log" 2>&1 || fail "ping through the tunnel"
echo "ping: $(grep 'packets transmitted' "$TMP/ping.log")"
ip -n "$CLI" neigh show dev zreth0 | grep "$ROUTER " | grep -qi "00:26:5e:eb:47:30" || fail "gateway MAC not learned by ARP"
echo "ARP: $ROUTER is at 00:26:5e:eb:47:30"
NAME=$(ip netns exec "$CLI" dig +short +time=5 +tries=2 @"$DNS" zr-server A) || fail "dig"
[ -n "$NAME" ] || fail "zr-server did not resolve"
echo "dig zr-server @$DNS: $NAME"
ip netns exec "$CLI" curl -sS --max-time 60 -o "$TMP/got.bin" http://172.31.99.2:8080/blob.bin || fail "curl"
GOT_SUM=$(sha256sum "$TMP/got.bin" | cut -d' ' -f1)
[ "$GOT_SUM" = "$WANT_SUM" ] || fail "sha256 differs: $GOT_SUM vs $WANT_SUM"
echo "curl: 3000000 bytes, sha256 $GOT_SUM verified"

# ---- connected once, pipe notices, clean stop ----
[ "$(grep -c 'adapter_result: connected' "$TMP/client.log")" = 1 ] || fail "connected not reported exactly once"
FIRST_OCTET=$(printf '%02x000000' "${ROUTER%%.*}")
wait_for "$TMP/pipe.log" "notice $FIRST_OCTET" 5 || fail "no pipe notice $FIRST_OCTET"
echo quit >&7
wait "$CLIENT_PID" || fail "client exited with an error"
wait_for "$TMP/pipe.log" "notice 00000000" 5 || fail "no pipe notice 0 at the end"
echo "pipe notices: $(grep -c notice "$TMP/pipe.log") ($(tr '\n' ' ' <"$TMP/pipe.log"))"
kill -TERM "$HOST_PID"
rc=0
wait "$HOST_PID" || rc=$?
[ "$rc" = 0 ] || fail "driver host exited with $rc (verifier findings?)"
echo "PASS"
