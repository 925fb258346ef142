#!/usr/bin/env bash
# LAN discovery through the tunnel, on the whole client road of
# tests/e2e/adapter (road_env.sh: inet, srv and cli namespaces made there),
# with the server's permission "lancast": while the client's adapter link
# runs, a discovery run in the client process ("discover" command of
# zr_testpeer) binds its finders to the client tunnel address, so tshark on
# zreth0 must see the mDNS query and the WS-Discovery Probe leave by the
# tunnel from that address to their groups; the server's gateway must relay
# both (its log), and each finder must still report "done". Needs root
# (exit 77 otherwise).
# usage: tunnel_test.sh PATH/TO/zr_testpeer PATH/TO/zreth_host
set -euo pipefail
PEER=$1
HOST_BIN=$2
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for c in ip busybox tshark; do command -v $c >/dev/null || { echo "SKIP: no $c"; exit 77; }; done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../adapter" && pwd)/road_env.sh"

road_setup_net
# The server's own side gets a multicast route, so the relayed queries have a way out.
ip -n "$SRV" route add 224.0.0.0/4 dev zr-ad-s$ID

# ---- the server in "lancast" mode, the client road up to its DHCP lease ----
mkfifo "$TMP/srv.in"
exec 8<>"$TMP/srv.in"
ZORVANE_ROOT=$TMP/srv ip netns exec "$SRV" "$PEER" server --key "$KEY" --bind 10.200.0.1 --name Laptop \
  --gateway lancast <"$TMP/srv.in" >"$TMP/server.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/server.log" "server_state: up" 10 || fail "server did not start"
road_start_pipe_listener
road_start_client
road_dhcp
echo "tunnel up, client tunnel address $CLIENT_IP"

# ---- a discovery run in the client while tshark watches zreth0 ----
ip netns exec "$CLI" tshark -n -l -i zreth0 -f "udp port 5353 or udp port 3702" \
  -T fields -e ip.src -e ip.dst -e udp.dstport >"$TMP/tshark.log" 2>"$TMP/tshark.err" &
TSHARK_PID=$!
PIDS+=($TSHARK_PID)
wait_for "$TMP/tshark.err" "Capturing on" 15 || fail "tshark did not start"
# tshark says so a moment before its capture runs; the mDNS query goes out once.
sleep 1
echo discover >&7
wait_for "$TMP/client.log" "discover_started: 1" 5 || fail "discovery did not start"
end=$((SECONDS + 25))
while [ "$(grep -c '^discover: done' "$TMP/client.log")" -lt 2 ]; do
  [ $SECONDS -lt $end ] || fail "not one done per finder"
  sleep 0.2
done
sleep 1
kill "$TSHARK_PID" 2>/dev/null || true
wait "$TSHARK_PID" 2>/dev/null || true
echo "on zreth0:"
sort -u "$TMP/tshark.log" | sed 's/^/  /'
grep -q "^$CLIENT_IP	224.0.0.251	5353$" "$TMP/tshark.log" || fail "no mDNS query from $CLIENT_IP on zreth0"
grep -q "^$CLIENT_IP	239.255.255.250	3702$" "$TMP/tshark.log" || fail "no Probe from $CLIENT_IP on zreth0"
grep -q "UDP multicast - 224.0.0.251:5353" "$TMP/server.log" || fail "the gateway did not relay the mDNS query"
grep -q "UDP multicast - 239.255.255.250:3702" "$TMP/server.log" || fail "the gateway did not relay the Probe"
echo "gateway: $(grep -c 'UDP multicast' "$TMP/server.log") multicast relays; both finders reported done"
echo quit >&7
wait "$CLIENT_PID" || fail "client exited with an error"
echo "PASS"
