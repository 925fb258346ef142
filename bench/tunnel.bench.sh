#!/bin/bash
# Tunnel TCP throughput over the whole client road: iperf3 in the client
# namespace through zreth0 (driver host) -> client session -> LAN TCP link ->
# server session -> gateway -> socket to the "internet" namespace, as a ratio
# to iperf3 over the plain srv<->inet veth in the same run, both directions
# ("up" is client to internet, "down" iperf3 -R). Each figure is the median
# of ZR_BENCH_RUNS runs (3) of ZR_BENCH_SECONDS (4) each, tunnel and veth
# runs interleaved so machine load hits both alike. The veth moves 64 KB GSO
# packets; the tunnel moves 1,500-byte frames. Needs root, iperf3 and
# busybox; prints skip lines otherwise.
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
source "$here/../tests/e2e/adapter/road_env.sh"
trap 'exit 1' INT TERM
road_setup_net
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
one() {  # namespace [iperf3 args]: Mbit/s; a failed run is tried once more, then "failed"
  local ns=$1 try v
  shift
  for try in 1 2; do
    v=$(ip netns exec "$ns" iperf3 -c 172.31.99.2 -t "$secs" -J "$@" 2>/dev/null | mbps 2>/dev/null) || v=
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
  local dir=$1 ours=() veth=() i
  shift
  for ((i = 0; i < runs; i++)); do
    veth+=("$(one "$SRV" "$@")")
    ours+=("$(one "$CLI" "$@")")
  done
  # A figure with a run that failed twice is no figure.
  if [[ " ${ours[*]} ${veth[*]} " == *" failed "* ]]; then
    echo "tunnel tcp $dir: failed (tunnel runs: ${ours[*]}; veth runs: ${veth[*]})"
    failed=1
    return
  fi
  awk -v d="$dir" -v a="$(median "${ours[@]}")" -v b="$(median "${veth[@]}")" -v all="${ours[*]}" 'BEGIN {
    printf "tunnel tcp %s: %.0f Mbit/s vs veth %.0f Mbit/s, ratio %.2f\n", d, a, b, (b > 0 ? a / b : 0)
    printf "  (tunnel runs, Mbit/s: %s)\n", all > "/dev/stderr" }'
}
failed=0
report up
report down -R
exit $failed
