# The WAN scenarios' network: five namespaces made here and removed by the
# EXIT trap this file installs (source it from a test run as root):
#   $NS_CLOUD  the "Internet" and the cloud service: routes between the two
#              NAT namespaces, holds 192.0.2.10 ($CLOUD_API: request API,
#              cloud link, relay) and 192.0.2.11 ($CLOUD_PING2: second address
#              server) on its loopback device
#   $NS_NATC   the client's NAT: 198.51.100.2 outside, 10.201.1.1 inside,
#              nftables masquerade; unsolicited packets from outside dropped
#   $NS_NATS   the server's NAT: 203.0.113.2 outside, 10.201.2.1 inside
#   $NS_CLI    the client (10.201.1.2), $NS_SRV the server (10.201.2.2)
# Names carry the sourcing shell's pid; $TMP is a fresh folder removed with
# them. Only addresses made here are ever targets.
S=$$
export NS_CLOUD="zrwcl$S" NS_NATC="zrwnc$S" NS_NATS="zrwns$S" NS_CLI="zrwc$S" NS_SRV="zrws$S"
export CLOUD_API=192.0.2.10 CLOUD_PING2=192.0.2.11 PUB_CLI=198.51.100.2 PUB_SRV=203.0.113.2
ALL_NS=("$NS_CLI" "$NS_SRV" "$NS_NATC" "$NS_NATS" "$NS_CLOUD")
TMP=$(mktemp -d /tmp/zr-wan-e2e.XXXXXX)

cleanup() {
  local ns p
  for ns in "${ALL_NS[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "${ALL_NS[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    # The namespace takes its veths and nft tables with it.
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for ns in "${ALL_NS[@]}"; do
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
done
# veth NAME_A in NS_A (ADDR_A) <-> NAME_B in NS_B (ADDR_B)
link() {
  ip link add "$1" netns "$2" type veth peer name "$4" netns "$5"
  in_ns "$2" ip addr add "$3" dev "$1"
  in_ns "$5" ip addr add "$6" dev "$4"
  in_ns "$2" ip link set "$1" up
  in_ns "$5" ip link set "$4" up
}
link "zwa$S" "$NS_CLOUD" 198.51.100.1/24 "zwb$S" "$NS_NATC" "$PUB_CLI/24"
link "zwc$S" "$NS_CLOUD" 203.0.113.1/24 "zwd$S" "$NS_NATS" "$PUB_SRV/24"
link "zwe$S" "$NS_NATC" 10.201.1.1/24 "zwf$S" "$NS_CLI" 10.201.1.2/24
link "zwg$S" "$NS_NATS" 10.201.2.1/24 "zwh$S" "$NS_SRV" 10.201.2.2/24
in_ns "$NS_CLOUD" ip addr add "$CLOUD_API/32" dev lo
in_ns "$NS_CLOUD" ip addr add "$CLOUD_PING2/32" dev lo
for ns in "$NS_CLOUD" "$NS_NATC" "$NS_NATS"; do in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1; done
in_ns "$NS_NATC" ip route add default via 198.51.100.1
in_ns "$NS_NATS" ip route add default via 203.0.113.1
in_ns "$NS_CLI" ip route add default via 10.201.1.1
in_ns "$NS_SRV" ip route add default via 10.201.2.1

# A home router: masquerade outwards, nothing unsolicited in (a dropped new
# flow leaves no conntrack entry, so a peer's early probe does not spoil the
# mapping the punching makes).
nat() {
  in_ns "$1" nft -f - <<EOF
table ip zrwannat {
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "$2" masquerade; }
  chain input_drop { type filter hook input priority 0; policy accept; iifname "$2" ct state new drop; }
  chain forward_drop { type filter hook forward priority 0; policy accept; iifname "$2" ct state new drop; }
}
EOF
}
nat "$NS_NATC" "zwb$S"
nat "$NS_NATS" "zwd$S"

# The namespaces reach each other only through the NATs and the cloud.
in_ns "$NS_CLI" ping -c1 -W2 "$CLOUD_API" >/dev/null 2>&1 || { echo "setup: no route to the cloud namespace"; exit 1; }

