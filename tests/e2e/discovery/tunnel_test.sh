#!/usr/bin/env bash
# LAN discovery through the tunnel, on the whole client road of
# tests/e2e/adapter (road_env.sh: inet, srv and cli namespaces made there),
# with the server's permission "lancast" and two devices on a LAN of the
# server's own (a bridge in the srv namespace, 10.201.0.1, with the multicast
# route; each device in a namespace made here):
#   dw  10.201.0.2   wsdd announcing host ZRHOSTB in workgroup ZRGROUP
#   dz  10.201.0.3   a python3-zeroconf "_smb._tcp" publisher (ZRSHARE)
# While the client's adapter link runs, a discovery run in the client process
# ("discover" command of zr_testpeer) binds its finders to the client tunnel
# address, so tshark on zreth0 must see the mDNS query and the WS-Discovery
# Probe leave by the tunnel from that address to their groups; the server's
# gateway must relay both (its log), each finder must report "done", and the
# list must show both devices as on the server's LAN: the devices answer from
# their own addresses, not from the groups the queries went to. Only
# addresses of these namespaces are targets. Needs root (exit 77 otherwise).
# usage: tunnel_test.sh PATH/TO/zr_testpeer PATH/TO/zreth_host
set -euo pipefail
PEER=$1
HOST_BIN=$2
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
for c in ip busybox tshark wsdd; do command -v $c >/dev/null || { echo "SKIP: no $c"; exit 77; }; done
/usr/bin/python3 -c "import zeroconf" 2>/dev/null || { echo "SKIP: no python3-zeroconf"; exit 77; }
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../adapter" && pwd)/road_env.sh"

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
road_setup_net
DW=zr-dt-dw-$ID DZ=zr-dt-dz-$ID
tunnel_cleanup() {
  road_cleanup
  for n in "$DW" "$DZ"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
}
trap tunnel_cleanup EXIT

# ---- the server's LAN with the two devices ----
ip -n "$SRV" link add zrbr type bridge mcast_snooping 0
ip -n "$SRV" addr add 10.201.0.1/24 dev zrbr
ip -n "$SRV" link set zrbr up
# The relayed queries leave by the server's LAN.
ip -n "$SRV" route add 224.0.0.0/4 dev zrbr
i=0
for n in "$DW" "$DZ"; do
  i=$((i + 1))
  ip netns add "$n"
  ip -n "$n" link set lo up
  ip link add zr-dv$i-$ID type veth peer name zr-dp$i-$ID
  ip link set zr-dv$i-$ID netns "$n"
  ip link set zr-dp$i-$ID netns "$SRV"
  ip -n "$SRV" link set zr-dp$i-$ID master zrbr
  ip -n "$SRV" link set zr-dp$i-$ID up
  ip -n "$n" addr add 10.201.0.$((i + 1))/24 dev zr-dv$i-$ID
  ip -n "$n" link set zr-dv$i-$ID up
  ip -n "$n" route add 224.0.0.0/4 dev zr-dv$i-$ID
done
ip netns exec "$DW" wsdd -4 -i zr-dv1-$ID -n ZRHOSTB -w ZRGROUP -s >"$TMP/wsdd.log" 2>&1 &
PIDS+=($!)
ip netns exec "$DZ" "$PY" "$HERE/zc_publish.py" 10.201.0.3 ZRSHARE >"$TMP/zeroconf.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/zeroconf.log" "ready" 15 || fail "zeroconf did not start"
# wsdd serves its metadata on port 5357 once it has set up the interface.
end=$((SECONDS + 15))
until ip netns exec "$DW" ss -ltn 2>/dev/null | grep -q ':5357 '; do
  [ $SECONDS -lt $end ] || fail "wsdd did not start"
  sleep 0.2
done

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

# ---- the devices listed through the tunnel ----
# The list, decoded, one entry a line (the last "discover:" report that is a list).
final_list() {
  grep '^discover: ' "$TMP/client.log" | grep -v '^discover: done$' | tail -1 | sed 's/^discover: //' |
    tr '&' '\n' | while IFS='|' read -r a t n; do
    [ -n "$a" ] && echo "$a $t $(printf '%s' "$n" | tr -- '-_.' '+=/' | base64 -d)"
  done | sort
}
want="10.201.0.2 Computer ZRHOSTB/ZRGROUP
10.201.0.3 Computer ZRSHARE."
# wsdd's entry takes its name from the metadata, which may come after "done".
end=$((SECONDS + 10))
until [ "$(final_list)" = "$want" ]; do
  [ $SECONDS -lt $end ] || fail "the list through the tunnel is
$(final_list)
and not
$want"
  sleep 0.2
done
echo "listed through the tunnel:"
final_list | sed 's/^/  /'
echo quit >&7
wait "$CLIENT_PID" || fail "client exited with an error"
echo "PASS"
