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
# at the end; only addresses of these namespaces are targets (set-up shared
# with bench/tunnel.bench.sh in road_env.sh). Needs root (exit 77 otherwise).
# usage: adapter_road_test.sh PATH/TO/zr_testpeer PATH/TO/zreth_host
set -euo pipefail
PEER=$1
HOST_BIN=$2
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for c in ip busybox dig curl sha256sum; do command -v $c >/dev/null || { echo "SKIP: no $c"; exit 77; }; done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/road_env.sh"

# ---- namespaces, links, the "internet" host ----
road_setup_net
mkdir -p "$TMP/www"
head -c 3000000 /dev/urandom >"$TMP/www/blob.bin"
WANT_SUM=$(sha256sum "$TMP/www/blob.bin" | cut -d' ' -f1)
ip netns exec "$INET" $PY -m http.server 8080 --bind 172.31.99.2 --directory "$TMP/www" >"$TMP/http.log" 2>&1 &
PIDS+=($!)

# ---- server; client side: the pipe listener, the driver host, the client ----
road_start_server
road_start_pipe_listener
road_start_client
echo "driver host ready, adapter MAC $MAC"
echo "tunnel up, adapter link ready"
grep -q "adapter_result: connected" "$TMP/client.log" && fail "connected before any packet"

# ---- DHCP from a real client ----
road_dhcp
echo "DHCP: $LEASE"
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
