#!/bin/bash
# Tunnel throughput over the WAN link's UDT path as a ratio to the LAN TCP
# link, measured now on loopback (no root needed): the same file sent as
# tunnel data records from a zr_testpeer server to a client over each link
# (bench/wan_bench.py). ZR_BENCH_WAN_MB sets the file size (default 32).
# Usage: bash bench/wan.bench.sh BUILD_DIR
set -euo pipefail
build=$1
prog="$build/app/zr_testpeer"
[[ -x $prog ]] || { echo "wan: $prog not built" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec /usr/bin/python3 "$here/wan_bench.py" "$prog" "${ZR_BENCH_WAN_MB:-32}"
