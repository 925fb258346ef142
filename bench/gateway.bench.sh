#!/bin/bash
# Gateway TCP throughput through the TUN harness (the kernel of a client
# namespace -> TUN -> gateway -> real socket -> "internet" namespace) as a
# ratio to the same iperf3 run over the plain veth pair it relays onto,
# measured now, both from the remote towards the client (iperf3 -R).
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
bps() { $PY -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'; }
secs=${ZR_BENCH_SECONDS:-4}
veth=$(in_gw iperf3 -c "$NET" -t "$secs" -R -J | bps)
ours=$(in_cli iperf3 -c "$NET" -t "$secs" -R -J | bps)
veth_up=$(in_gw iperf3 -c "$NET" -t "$secs" -J | bps)
ours_up=$(in_cli iperf3 -c "$NET" -t "$secs" -J | bps)
awk -v a="$ours" -v b="$veth" 'BEGIN {
  printf "gateway tcp: %.2f Gbit/s vs veth %.2f Gbit/s, ratio %.2f\n", a / 1e9, b / 1e9, a / b }'
awk -v a="$ours_up" -v b="$veth_up" 'BEGIN {
  printf "gateway tcp (client to remote): %.2f Gbit/s vs veth %.2f Gbit/s, ratio %.2f\n", a / 1e9, b / 1e9, a / b }'
