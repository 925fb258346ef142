#!/bin/bash
# The control device's frame rates by themselves: WRITE (tunnel -> adapter)
# and READ (adapter -> tunnel) frames per second through the driver host's
# socket, driven by the program's own adapter link, against one thread
# writing or reading the same frames on a bare TAP device in the same run
# (the kernel's limit for the device). Full-size frames (1,472-byte UDP
# payloads, 1,514-byte frames); the driver host and the reference TAP sit in
# namespaces of their own. Each figure is the median of ZR_BENCH_RUNS (3)
# runs of ZR_BENCH_SECONDS (3), device and TAP runs interleaved. Needs root.
# Usage: bash bench/adapter.bench.sh BUILD_DIR
set -euo pipefail
build=$1
prog="$build/bench/zr_bench_adapter"
HOST_BIN="$build/driver/zreth_host"
for b in "$prog" "$HOST_BIN"; do [[ -x $b ]] || { echo "adapter: $b not built" >&2; exit 1; }; done
if [[ $(id -u) -ne 0 || ! -c /dev/net/tun ]]; then
  echo "adapter write: skipped (needs root and TUN)"
  echo "adapter read: skipped (needs root and TUN)"
  exit 0
fi
ID=$$
NS=zr-bad-$ID REF=zr-bref-$ID
TMP=$(mktemp -d /tmp/zr-bench-adapter.XXXXXX)
HOST_PID=
cleanup() {
  set +e
  [[ -n $HOST_PID ]] && kill "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null
  for n in "$NS" "$REF"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
CLIENT=10.1.119.101 GATEWAY=10.1.119.100 GWMAC=00:26:5e:eb:47:30
for n in "$NS" "$REF"; do ip netns add "$n"; ip -n "$n" link set lo up; done
export ZORVANE_ROOT=$TMP/root ZORVANE_ZRETH_SOCKET=$TMP/sock/ZRETH
mkdir -p "$ZORVANE_ROOT"
ip netns exec "$NS" "$HOST_BIN" >"$TMP/host.log" 2>&1 &
HOST_PID=$!
for _ in $(seq 100); do grep -q ready "$TMP/host.log" && break; sleep 0.1; done
grep -q ready "$TMP/host.log" || { echo "adapter: driver host did not start" >&2; cat "$TMP/host.log" >&2; exit 1; }
MAC=$(sed -n 's/.* mac=\([0-9a-f:]*\).*/\1/p' "$TMP/host.log")
ip -n "$NS" addr add "$CLIENT/24" dev zreth0
ip -n "$NS" link set zreth0 up txqueuelen 1000
ip -n "$NS" neigh replace "$GATEWAY" lladdr "$GWMAC" dev zreth0 nud permanent

secs=${ZR_BENCH_SECONDS:-3}
runs=${ZR_BENCH_RUNS:-3}
payload=1472
# device MODE: frames/s through the driver host ("" when the run failed).
device() { ip netns exec "$NS" "$prog" "$1" "$secs" "$payload" "$MAC" 2>>"$TMP/bench.log" | awk '{ print $2 }'; }
# tap MODE: frames/s through a fresh bare TAP in $REF.
tap() {
  local dev=zrbt$ID out
  out=$(
    coproc P { ip netns exec "$REF" "$prog" "tap-$1" "$secs" "$payload" "$MAC" "$dev" 2>>"$TMP/bench.log"; }
    read -r _ <&"${P[0]}" || exit 1
    ip -n "$REF" link set "$dev" address "$MAC"
    ip -n "$REF" addr add "$CLIENT/24" dev "$dev"
    ip -n "$REF" link set "$dev" up txqueuelen 1000
    ip -n "$REF" neigh replace "$GATEWAY" lladdr "$GWMAC" dev "$dev" nud permanent
    echo go >&"${P[1]}"
    read -r _ rate <&"${P[0]}" && echo "$rate"
  ) || true
  echo "$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # MODE LABEL
  local ours=() ref=() i a b
  for ((i = 0; i < runs; i++)); do
    b=$(tap "$1"); ref+=("${b:-failed}")
    a=$(device "$1"); ours+=("${a:-failed}")
  done
  if [[ " ${ours[*]} ${ref[*]} " == *" failed "* ]]; then
    echo "adapter $2: failed (device runs: ${ours[*]}; TAP runs: ${ref[*]})"
    return
  fi
  awk -v l="$2" -v a="$(median "${ours[@]}")" -v b="$(median "${ref[@]}")" -v all="${ours[*]}" 'BEGIN {
    printf "adapter %s: %.0f frames/s vs bare TAP %.0f frames/s, ratio %.2f (target 150000 frames/s)\n", l, a, b, a / b
    printf "  (device runs, frames/s: %s)\n", all > "/dev/stderr" }'
}
report write "write (tunnel to adapter)"
report read "read (adapter to tunnel)"
