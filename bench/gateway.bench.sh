#!/bin/bash
# Gateway TCP throughput through the TUN harness (the kernel of a client
# namespace -> TUN -> gateway -> real socket -> "internet" namespace) as a
# ratio to the same iperf3 run over the plain veth pair it relays onto,
# measured now, both from the remote towards the client (iperf3 -R) and from
# the client to the remote; each figure the median of ZR_BENCH_RUNS (3) runs
# of ZR_BENCH_SECONDS (4). The gateway sees and sends plain 1,500-byte
# packets while the veth moves 64 KB GSO packets, so the ratio compares the
# gateway's real per-packet path with the kernel's best; the harness's TUN
# uses checksum and segmentation offloads (see tun_gateway.cc) so that the
# device itself is not the limit.
# Then 100 parallel flows, new connections per second (against the veth),
# and the gateway's resident size with 500 flows and with a stalled reader.
# A figure whose runs failed prints as failed.
# Needs root (namespaces, TUN); prints a skip line otherwise.
# Usage: bash bench/gateway.bench.sh BUILD_DIR
set -euo pipefail
build=$1
prog="$build/bench/zr_bench_gateway"
[[ -x $prog ]] || { echo "gateway: $prog not built (configure with -DZR_BENCH=ON)" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v iperf3 >/dev/null; then
  echo "gateway tcp: skipped (needs root and iperf3)"
  exit 0
fi
source "$here/../tests/e2e/gateway/tun_env.sh"
trap zr_cleanup EXIT
trap 'exit 1' INT TERM
zr_setup_net
in_net iperf3 -s -B "$NET" -D --pidfile "$ZR_TMP/iperf.pid"
zr_start_gateway "$prog" internet
sleep 0.5
secs=${ZR_BENCH_SECONDS:-4}
runs=${ZR_BENCH_RUNS:-3}
bps() { $PY -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])' 2>/dev/null; }
# one_run NS-COMMAND [iperf3 args]: bit/s; a failed run is tried once more, then "failed".
one_run() {
  local in=$1 try v
  shift
  for try in 1 2; do
    v=$($in iperf3 -c "$NET" -t "$secs" -J "$@" | bps) || v=
    if awk -v v="$v" 'BEGIN { exit !(v + 0 > 0) }'; then
      echo "$v"
      return
    fi
    sleep 1  # the iperf3 server may still be closing the last test
  done
  echo failed
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# measure LABEL [iperf3 args]: the median of `runs` runs each, gateway and
# veth interleaved so machine load hits both alike.
measure() {
  local label=$1 ours=() veth=() i
  shift
  for ((i = 0; i < runs; i++)); do
    veth+=("$(one_run in_gw "$@")")
    ours+=("$(one_run in_cli "$@")")
  done
  # A figure with a run that failed twice is no figure.
  if [[ " ${ours[*]} ${veth[*]} " == *" failed "* ]]; then
    echo "$label: failed (gateway runs: ${ours[*]}; veth runs: ${veth[*]})"
    failed=1
    return
  fi
  awk -v l="$label" -v a="$(median "${ours[@]}")" -v b="$(median "${veth[@]}")" 'BEGIN {
    printf "%s: %.2f Gbit/s vs veth %.2f Gbit/s, ratio %.2f\n", l, a / 1e9, b / 1e9, (b > 0 ? a / b : 0) }'
}
failed=0
measure "gateway tcp" -R
measure "gateway tcp (client to remote)"
measure "gateway tcp, 100 parallel flows" -R -P 100

# New TCP connections per second (opened and reset at once) through the
# gateway against the same over the veth; eight connecting processes.
in_net $PY "$HELPERS" sink "$NET" 9100 &
ZR_PIDS+=($!)
in_net $PY "$HELPERS" serve "$NET" 9000 &
ZR_PIDS+=($!)
in_net $PY "$HELPERS" flood "$NET" 9001 &
ZR_PIDS+=($!)
for ns in "$NS_CLI" "$NS_GW"; do ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"; done
sleep 0.5
rate() { "$@" $PY "$HELPERS" connrate "$NET" 9100 2 8 2>/dev/null | awk '$1 == "connrate" { print $2 }'; }
ours=() veth=()
for ((i = 0; i < runs; i++)); do
  r=$(rate in_gw); veth+=("${r:-failed}")
  r=$(rate in_cli); ours+=("${r:-failed}")
done
if [[ " ${ours[*]} ${veth[*]} " == *" failed "* ]]; then
  failed=1
  echo "gateway new tcp connections: failed (gateway runs: ${ours[*]}; veth runs: ${veth[*]})"
else
  awk -v a="$(median "${ours[@]}")" -v b="$(median "${veth[@]}")" 'BEGIN {
    printf "gateway new tcp connections: %.0f/s vs veth %.0f/s, ratio %.2f (aim 5000/s)\n", a, b, a / b }'
fi

# The gateway's resident size: idle, right after 500 relayed flows (1 MB
# down and 64 KB up each), and after 5 s of one reader that reads nothing
# while the remote sends without end.
rss() { zr_gw_cmd rss | awk '$1 == "rss" { print $2 }'; }
idle=$(rss)
many=$(in_cli $PY "$HELPERS" many "$NET" 9000 500 1000000 65536 2>&1 | tail -n 1) || true
after=$(rss)
in_cli $PY "$HELPERS" stall "$NET" 9001 6 >/dev/null &
stall=$!
sleep 1
stalled1=$(rss)
sleep 4
stalled5=$(rss)
wait $stall || true
if [[ $many != "many ok" || -z $idle || -z $after || -z $stalled5 ]]; then
  failed=1
  echo "gateway memory: failed ($many)"
else
  echo "gateway memory: RSS ${idle} KiB idle, ${after} KiB after 500 flows, ${stalled1} -> ${stalled5} KiB over 4 s of one stalled reader"
fi
exit $failed
