# Shared set-up of the whole client road (sourced by adapter_road_test.sh and
# bench/tunnel.bench.sh). Three network namespaces made here:
#   $INET  172.31.99.2   an "internet" host
#   $SRV   172.31.99.1 / 10.200.0.1   zr_testpeer server with the real gateway
#   $CLI   10.200.0.2    zreth_host (TAP zreth0) + zr_testpeer client --adapter 1
# road_cleanup (installed as the EXIT trap by road_setup_net) ends what was
# started (PIDS) and removes the namespaces and $TMP. Only addresses of these
# namespaces are ever targets. The caller sets PEER and HOST_BIN first.
PY=/usr/bin/python3
ID=$$
INET=zr-ad-inet-$ID SRV=zr-ad-srv-$ID CLI=zr-ad-cli-$ID
TMP=$(mktemp -d /tmp/zr-adapter-e2e.XXXXXX)
PIDS=()
road_cleanup() {
  set +e
  exec 7>&- 8>&- 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "$INET" "$SRV" "$CLI"; do
    # Whatever still runs inside (iperf3 daemons) goes with the namespace.
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$TMP"
}
fail() { echo "FAIL: $*"; for f in "$TMP"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
wait_for() {  # file pattern seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Namespaces, the inet<->srv veth and the srv<->cli LAN veth, deployment file.
road_setup_net() {
  trap road_cleanup EXIT
  local n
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
}

# The server session with the gateway (mode "all") on the LAN address; fd 8
# is its input.
road_start_server() {
  mkfifo "$TMP/srv.in"
  exec 8<>"$TMP/srv.in"
  ZORVANE_ROOT=$TMP/srv ip netns exec "$SRV" "$PEER" server --key "$KEY" --bind 10.200.0.1 --name Laptop \
    --gateway all <"$TMP/srv.in" >"$TMP/server.log" 2>&1 &
  PIDS+=($!)
  wait_for "$TMP/server.log" "server_state: up" 10 || fail "server did not start"
}

# The companion pipe's listener (prints "notice <hex>" per notice).
road_start_pipe_listener() {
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
}

# The driver host (HOST_PID, MAC) and the client session (CLIENT_PID; fd 7
# is its input), up to "waiting for DHCP".
road_start_client() {
  export ZORVANE_ROOT=$TMP/cli ZORVANE_ZRETH_SOCKET=$TMP/sock/ZRETH
  ip netns exec "$CLI" "$HOST_BIN" >"$TMP/host.log" 2>&1 &
  HOST_PID=$!
  PIDS+=($HOST_PID)
  wait_for "$TMP/host.log" "ready" 10 || fail "driver host did not start"
  MAC=$(sed -n 's/.* mac=\([0-9a-f:]*\).*/\1/p' "$TMP/host.log")
  mkfifo "$TMP/cli.in"
  exec 7<>"$TMP/cli.in"
  ip netns exec "$CLI" "$PEER" client --key "$KEY" --server 10.200.0.1 --adapter 1 \
    <"$TMP/cli.in" >"$TMP/client.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=($CLIENT_PID)
  wait_for "$TMP/client.log" "VPN adapter ready, waiting for DHCP" 15 || fail "adapter link not ready"
}

# busybox udhcpc on zreth0 (UDHCPC_PID) until the first lease: LEASE,
# CLIENT_IP, ROUTER, DNS.
road_dhcp() {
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
  CLIENT_IP=$(echo "$LEASE" | sed -n 's/.* ip=\([0-9.]*\).*/\1/p')
  ROUTER=$(echo "$LEASE" | sed -n 's/.* router=\([0-9.]*\).*/\1/p')
  DNS=$(echo "$LEASE" | sed -n 's/.* dns=\([0-9.]*\).*/\1/p')
}
