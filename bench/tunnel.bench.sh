#!/bin/bash
# Tunnel TCP throughput over the whole client road: iperf3 in the client
# namespace through zreth0 (driver host) -> client session -> LAN TCP link ->
# server session -> gateway -> socket to the "internet" namespace, both
# directions ("up" is client to internet, "down" iperf3 -R), against two
# references measured in the same run: the gateway alone (the TUN harness of
# bench/gateway.bench.sh in namespaces of its own) and the plain srv<->inet
# veth. Each figure is the median of ZR_BENCH_RUNS runs (3) of
# ZR_BENCH_SECONDS (4) each, the three kinds of run interleaved so machine
# load hits them alike; each tunnel run is also set against the gateway run
# just before it (printed round by round, with their median). The veth moves
# 64 KB GSO packets; the tunnel moves 1,500-byte frames. A figure whose runs
# failed prints as failed. Needs root, iperf3 and busybox; prints skip lines
# otherwise.
# Usage: bash bench/tunnel.bench.sh BUILD_DIR
set -euo pipefail
build=$1
PEER="$build/app/zr_testpeer"
HOST_BIN="$build/driver/zreth_host"
for b in "$PEER" "$HOST_BIN"; do [[ -x $b ]] || { echo "tunnel: $b not built" >&2; exit 1; }; done
if [[ $(id -u) -ne 0 ]] || ! command -v iperf3 >/dev/null || ! command -v busybox >/dev/null ||
  [[ ! -c /dev/net/tun ]]; then
  echo "tunnel tcp up: skipped (needs root, iperf3, busybox and TUN)"
  echo "tunnel tcp down: skipped (needs root, iperf3, busybox and TUN)"
  exit 0
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
GW_BIN="$build/bench/zr_bench_gateway"
[[ -x $GW_BIN ]] || { echo "tunnel: $GW_BIN not built" >&2; exit 1; }
source "$here/../tests/e2e/adapter/road_env.sh"
source "$here/../tests/e2e/gateway/tun_env.sh"
trap 'exit 1' INT TERM
road_setup_net
trap 'road_cleanup; zr_cleanup' EXIT
# The gateway alone, for the reference.
zr_setup_net
in_net iperf3 -s -B "$NET" -D --pidfile "$ZR_TMP/iperf.pid"
zr_start_gateway "$GW_BIN" internet
ip netns exec "$INET" iperf3 -s -B 172.31.99.2 -D --pidfile "$TMP/iperf.pid"
road_start_server
road_start_pipe_listener
road_start_client
road_dhcp
# The first packet marks the client connected; make sure the path works.
ip netns exec "$CLI" ping -c 1 -W 5 172.31.99.2 >/dev/null || fail "ping through the tunnel"

secs=${ZR_BENCH_SECONDS:-4}
runs=${ZR_BENCH_RUNS:-3}
mbps() { $PY -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6)'; }
one() {  # namespace address [iperf3 args]: Mbit/s; a failed run is tried once more, then "failed"
  local ns=$1 addr=$2 try v
  shift 2
  for try in 1 2; do
    v=$(ip netns exec "$ns" iperf3 -c "$addr" -t "$secs" -J "$@" 2>/dev/null | mbps 2>/dev/null) || v=
    if awk -v v="$v" 'BEGIN { exit !(v + 0 > 0) }'; then
      echo "$v"
      return
    fi
    sleep 1  # the iperf3 server may still be closing the last test
  done
  echo failed
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # direction [iperf3 args]
  local dir=$1 ours=() gw=() veth=() i
  shift
  for ((i = 0; i < runs; i++)); do
    veth+=("$(one "$SRV" 172.31.99.2 "$@")")
    gw+=("$(one "$NS_CLI" "$NET" "$@")")
    ours+=("$(one "$CLI" 172.31.99.2 "$@")")
  done
  echo "  (tunnel runs, Mbit/s: ${ours[*]}; gateway alone: ${gw[*]}; veth: ${veth[*]})" >&2
  # Each tunnel run against the gateway run just before it: load that swings
  # between rounds moves both alike.
  local paired=()
  for ((i = 0; i < runs; i++)); do
    paired+=("$(awk -v a="${ours[$i]}" -v g="${gw[$i]}" 'BEGIN { if (a + 0 > 0 && g + 0 > 0) printf "%.2f", a / g; else print "failed" }')")
  done
  echo "  (tunnel / gateway alone, round by round: ${paired[*]}; median $(median "${paired[@]}"))" >&2
  # A figure with a run that failed twice is no figure.
  if [[ " ${ours[*]} ${gw[*]} ${veth[*]} " == *" failed "* ]]; then
    echo "tunnel tcp $dir: failed (tunnel runs: ${ours[*]}; gateway alone: ${gw[*]}; veth runs: ${veth[*]})"
    failed=1
    return
  fi
  awk -v d="$dir" -v a="$(median "${ours[@]}")" -v g="$(median "${gw[@]}")" -v b="$(median "${veth[@]}")" 'BEGIN {
    printf "tunnel tcp %s: %.0f Mbit/s vs gateway alone %.0f Mbit/s, ratio %.2f (veth %.0f Mbit/s, ratio %.2f)\n",
      d, a, g, a / g, b, a / b }'
}
failed=0
report up
report down -R

# Latency: the median ping round trip through the whole road against the
# same two hops without the tunnel (client -> server over the LAN veth plus
# server -> internet over its veth), pings of each kind interleaved.
pingms() {  # namespace address: median round trip in ms of 20 pings, "" when none came back
  ip netns exec "$1" ping -n -c 20 -i 0.02 -W 2 "$2" 2>/dev/null |
    sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
road=() bare=()
for ((i = 0; i < runs; i++)); do
  a=$(pingms "$CLI" 10.200.0.1); b=$(pingms "$SRV" 172.31.99.2)
  [[ -n $a && -n $b ]] && bare+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print a + b }')") || bare+=(failed)
  c=$(pingms "$CLI" 172.31.99.2); road+=("${c:-failed}")
done
echo "  (ping ms through the road: ${road[*]}; bare veths: ${bare[*]})" >&2
if [[ " ${road[*]} ${bare[*]} " == *" failed "* ]]; then
  failed=1
  echo "tunnel latency: failed"
else
  awk -v a="$(median "${road[@]}")" -v b="$(median "${bare[@]}")" 'BEGIN {
    printf "tunnel latency: %.3f ms round trip vs %.3f ms over the bare veths, %.3f ms more (target < 0.3 ms)\n", a, b, a - b }'
fi
exit $failed
