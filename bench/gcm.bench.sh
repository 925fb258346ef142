#!/bin/bash
# The tunnel payload cipher on 1400-byte packets against the same machine's
# `openssl speed -evp aes-256-ctr` on 1400-byte buffers, measured now.
# Usage: bash bench/gcm.bench.sh BUILD_DIR
set -euo pipefail
build=$1
prog="$build/bench/zr_bench_gcm"
[[ -x $prog ]] || { echo "gcm: $prog not built (configure with -DZR_BENCH=ON)" >&2; exit 1; }

ours=$("$prog" 1400 2 | awk '$1 == "gcm_payload" { print $3 }')
# Machine-readable output: "+F:<n>:AES-256-CTR:<bytes per second>".
theirs=$(openssl speed -evp aes-256-ctr -bytes 1400 -seconds 2 -mr 2>/dev/null |
         awk -F: '$1 == "+F" { print $4 }' | tail -n 1)
[[ -n $ours && -n $theirs ]] || { echo "gcm: no figures (ours='$ours' openssl='$theirs')" >&2; exit 1; }
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  printf "gcm payload cipher 1400 B: %.2f GB/s, openssl aes-256-ctr: %.2f GB/s, ratio %.2f\n", a / 1e9, b / 1e9, a / b
}'
