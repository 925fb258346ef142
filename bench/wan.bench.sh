#!/bin/bash
# Tunnel throughput over the WAN link's UDT path as a ratio to the LAN TCP
# link, both carrying the tunnel (bench/wan_bench.py: the same file sent as
# tunnel data records from a zr_testpeer server to a client over each link):
#   - on loopback (no root needed); ZR_BENCH_WAN_MB sets the file (128 MB);
#   - over a slow, lossy path, the case UDT exists for (root, vde2,
#     nftables): the server side (cloud double and server) and the client in
#     namespaces of their own, joined through a third by vde_switch +
#     wirefilter (20 ms each way: 40 ms round trip) with 1% of the packets
#     between the two dropped each way by nftables on arrival (a packet
#     that nftables drops on its way out never left: TCP sends it again at
#     once, unharmed); ZR_BENCH_WAN_LOSSY_MB sets the file (8 MB). The TCP
#     link runs twice a round: with cubic, the congestion control of the
#     systems the program runs on (Windows, phones), and with bbr, which
#     this host uses by default and which does not slow down for random
#     loss; the line gives the ratio to each.
# Both paths run the links in turns, ZR_BENCH_WAN_ROUNDS times (2), and
# print each run's figure after the sums. Every namespace, device and
# process made here goes at the end.
# Usage: bash bench/wan.bench.sh BUILD_DIR
set -uo pipefail
build=$1
prog="$build/app/zr_testpeer"
[[ -x $prog ]] || { echo "wan: $prog not built" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failed=0
rounds=${ZR_BENCH_WAN_ROUNDS:-2}
# Prints the two lines of a run, or "failed" with its reason.
show() {  # label, output, suffix
  if [[ $(grep -c '^wan udt' <<<"$2") -eq 2 ]]; then
    grep '^wan udt' <<<"$2" | sed "s/\$/$3/"
    grep '^  (udt sender' <<<"$2"
  else
    echo "wan udt ($1): failed"
    tail -n 5 <<<"$2" | sed 's/^/  /' >&2
    failed=1
  fi
}
out=$(/usr/bin/python3 "$here/wan_bench.py" "$prog" "${ZR_BENCH_WAN_MB:-128}" loopback "$rounds" 2>&1)
show loopback "$out" ""

label="40 ms round trip, 1% loss"
if [[ $(id -u) -ne 0 ]] || ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null ||
  ! command -v nft >/dev/null; then
  echo "wan udt ($label): skipped (needs root, vde2 and nftables)"
  exit $failed
fi
ID=$$
A=zr-wa-$ID B=zr-wb-$ID W=zr-ww-$ID
TMP=$(mktemp -d /tmp/zr-wan-bench.XXXXXX)
cleanup() {
  local n p
  for n in "$W" "$A" "$B"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
for n in "$A" "$B" "$W"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add zrwa0-$ID netns "$A" type veth peer name zrwa1-$ID netns "$W"
ip link add zrwb0-$ID netns "$B" type veth peer name zrwb1-$ID netns "$W"
# The wire: A's veth -> bridge -> tap (vde hub) ~ wirefilter ~ tap -> bridge -> B's veth.
ip netns exec "$W" vde_switch --daemon --hub --tap zrwta$ID --sock "$TMP/vde" </dev/null >"$TMP/vde.log" 2>&1
for _ in $(seq 50); do ip -n "$W" link show zrwta$ID >/dev/null 2>&1 && break; sleep 0.1; done
ip netns exec "$W" ip tuntap add dev zrwtb$ID mode tap
ip netns exec "$W" setsid -f sh -c "sleep infinity | wirefilter -v $TMP/vde:tap://zrwtb$ID -d 20" \
  </dev/null >"$TMP/wirefilter.log" 2>&1
for side in a b; do
  ip -n "$W" link add zrwbr$side$ID type bridge
  ip -n "$W" link set zrw${side}1-$ID master zrwbr$side$ID
  ip -n "$W" link set zrwt$side$ID master zrwbr$side$ID
  for d in zrw${side}1-$ID zrwt$side$ID zrwbr$side$ID; do ip -n "$W" link set "$d" up; done
done
ip -n "$A" addr add 10.77.0.1/24 dev zrwa0-$ID
ip -n "$A" addr add 10.77.0.2/24 dev zrwa0-$ID
ip -n "$B" addr add 10.77.0.5/24 dev zrwb0-$ID
ip -n "$A" link set zrwa0-$ID up
ip -n "$B" link set zrwb0-$ID up
ip -n "$B" neigh flush all
# 1% of what crosses between client and server side dropped, each way, as it arrives.
drop_on_arrival() {  # namespace, the client's address field in what arrives there
  ip netns exec "$1" nft -f - <<NFT
table inet zrloss {
  chain in { type filter hook input priority 0; ip $2 10.77.0.5 numgen random mod 100 < 1 drop; }
}
NFT
}
drop_on_arrival "$A" saddr
drop_on_arrival "$B" daddr
rtt=$(ip netns exec "$B" ping -n -c 5 -i 0.2 10.77.0.1 2>/dev/null | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g | sed -n 3p)
out=$(ZR_WAN_TCP_CC="cubic bbr" ZR_WAN_TCP_CC_CMD="ip -n $A route replace 10.77.0.0/24 dev zrwa0-$ID congctl" \
  ZR_WAN_SERVER_NS=$A ZR_WAN_CLIENT_NS=$B ZR_WAN_SERVER_IP=10.77.0.1 ZR_WAN_PING2_IP=10.77.0.2 \
  ZR_WAN_CLIENT_IP=10.77.0.5 /usr/bin/python3 "$here/wan_bench.py" "$prog" "${ZR_BENCH_WAN_LOSSY_MB:-8}" \
  "$label, ping ${rtt:-?} ms" "$rounds" 2>&1)
show "$label" "$out" " (target ratio 3)"
exit $failed
