#!/bin/bash
# The WAN links end to end in network namespaces made here (run as root;
# skipped with exit code 77 otherwise). Five namespaces:
#   $NS_CLOUD  the "Internet" and the cloud service: routes between the two
#              NAT namespaces, runs the cloud double on 192.0.2.10 (request
#              API on 443, cloud link, relay) and 192.0.2.11 (second address
#              server), addresses on its loopback device
#   $NS_NATC   the client's NAT: 198.51.100.2 outside, 10.201.1.1 inside,
#              nftables masquerade; unsolicited packets from outside dropped
#   $NS_NATS   the server's NAT: 203.0.113.2 outside, 10.201.2.1 inside
#   $NS_CLI    the client (10.201.1.2), $NS_SRV the server (10.201.2.2)
# wan_e2e.py then runs the double and the zr_testpeer processes there.
# Every namespace (with its veths and nft tables), process and temp dir is
# removed by the EXIT trap. Only addresses made here are ever targets.
# Usage: bash wan_test.sh PATH/TO/zr_testpeer [PATH/TO/zreth_host]
set -euo pipefail
peer=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $(id -u) -ne 0 ]]; then echo "SKIP: needs root (network namespaces)"; exit 77; fi
for t in ip nft /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "SKIP: $t not installed"; exit 77; }
done

source "$here/wan_env.sh"

/usr/bin/python3 "$here/wan_e2e.py" "$peer" "$TMP" "${2:-}"
