#!/bin/bash
# Gateway TCP throughput through the TUN harness (the kernel of a client
# namespace -> TUN -> gateway -> real socket -> "internet" namespace) as a
# ratio to the same iperf3 run over the plain veth pair it relays onto,
# measured now, both from the remote towards the client (iperf3 -R) and from
# the client to the remote; each figure the median of ZR_BENCH_RUNS (3) runs
# of ZR_BENCH_SECONDS (4). The TUN carries plain 1,500-byte packets (no
# IFF_VNET_HDR, no offloads) while the veth moves 64 KB GSO packets, so the
# ratio compares the gateway's real per-packet path with the kernel's best.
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
exit $failed
