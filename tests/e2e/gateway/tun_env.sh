# Shared setup of the gateway's TUN scenarios (sourced by the test and the
# benchmark). Three namespaces made here and removed by zr_cleanup (run it
# from an EXIT trap):
#   $NS_CLI  the client: the kernel behind the TUN device, address
#            10.1.119.101, default route via the device
#   $NS_GW   the server: runs the gateway program; /etc/resolv.conf there is
#            $NS_GW's own (nameserver 198.51.100.2), via /etc/netns
#   $NS_NET  the "internet": 198.51.100.2 on a veth to $NS_GW (198.51.100.1)
# Every address used is one made here.

zr_need() {
  if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root (network namespaces, TUN)"; exit 77; fi
  local t
  for t in ip "$@"; do
    command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
  done
  [[ -c /dev/net/tun ]] || { echo "SKIP: no /dev/net/tun"; exit 77; }
}

ZR_SUFFIX="$$"
NS_CLI="zrgcli$ZR_SUFFIX"
NS_GW="zrggw$ZR_SUFFIX"
NS_NET="zrgnet$ZR_SUFFIX"
TUN="zrtun$ZR_SUFFIX"
CLIENT=10.1.119.101
GATEWAY=10.1.119.100
NET=198.51.100.2
ZR_TMP=$(mktemp -d /tmp/zr-gw-e2e.XXXXXX)
ZR_PIDS=()
PY=/usr/bin/python3
HELPERS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/helpers.py"

zr_cleanup() {
  local p
  exec 9>&- 2>/dev/null || true
  for p in "${ZR_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${ZR_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$NS_CLI" "$NS_GW" "$NS_NET"; do
    # Whatever still runs inside (iperf3 daemons) goes with the namespace.
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$NS_GW" "$ZR_TMP"
}

in_cli() { ip netns exec "$NS_CLI" "$@"; }
in_gw() { ip netns exec "$NS_GW" "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }

zr_setup_net() {
  ip netns add "$NS_CLI"
  ip netns add "$NS_GW"
  ip netns add "$NS_NET"
  mkdir -p "/etc/netns/$NS_GW"
  echo "nameserver $NET" >"/etc/netns/$NS_GW/resolv.conf"
  ip link add "zrgv$ZR_SUFFIX" netns "$NS_GW" type veth peer name "zrgp$ZR_SUFFIX" netns "$NS_NET"
  in_gw ip addr add 198.51.100.1/24 dev "zrgv$ZR_SUFFIX"
  in_net ip addr add "$NET/24" dev "zrgp$ZR_SUFFIX"
  for ns in "$NS_CLI" "$NS_GW" "$NS_NET"; do ip netns exec "$ns" ip link set lo up; done
  in_gw ip link set "zrgv$ZR_SUFFIX" up
  in_net ip link set "zrgp$ZR_SUFFIX" up
}

# zr_start_gateway PROGRAM PERMISSION: starts the gateway in $NS_GW with fd 9
# as its control input, moves the TUN device into $NS_CLI and routes there.
zr_start_gateway() {
  mkfifo "$ZR_TMP/ctl"
  in_gw "$1" "$TUN" "$2" <"$ZR_TMP/ctl" >"$ZR_TMP/gw.out" 2>"$ZR_TMP/gw.log" &
  ZR_PIDS+=($!)
  ZR_GW_PID=$!
  exec 9>"$ZR_TMP/ctl"
  local i
  for i in $(seq 50); do grep -q ready "$ZR_TMP/gw.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$ZR_TMP/gw.out" || { echo "gateway did not start"; cat "$ZR_TMP/gw.log"; return 1; }
  in_gw ip link set "$TUN" netns "$NS_CLI"
  in_cli ip addr add "$CLIENT/24" dev "$TUN"
  # A deep queue towards the gateway, as a tunnel link has one.
  in_cli ip link set "$TUN" up mtu 1500 txqueuelen 10000
  in_cli ip route add default dev "$TUN"
}

# zr_gw_cmd LINE: a control line to the gateway, waiting for its answer.
zr_gw_cmd() {
  local before
  before=$(wc -l <"$ZR_TMP/gw.out")
  echo "$1" >&9
  local i
  for i in $(seq 50); do
    [[ $(wc -l <"$ZR_TMP/gw.out") -gt $before ]] && break
    sleep 0.05
  done
  tail -n 1 "$ZR_TMP/gw.out"
}
