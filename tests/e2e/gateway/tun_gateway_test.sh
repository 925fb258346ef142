#!/bin/bash
# The gateway against the Linux kernel's own TCP/IP stack: the kernel of a
# client namespace talks through a TUN device to the gateway program, which
# relays to servers in an "internet" namespace (see tun_env.sh). Checks
# downloads, iperf3 both ways, DNS through the proxy, ping, the permission
# filter (whitelisted and refused ports, "lan" mode), a client half-close,
# 500 parallel verified connections, and bounded memory while the client
# stops reading. Exit 77 (skip) without root or tools.
# Usage: tun_gateway_test.sh PATH_TO_zr_tun_gateway
set -euo pipefail
prog=$1
source "$(dirname "$0")/tun_env.sh"
zr_need curl iperf3 dig nc ping
trap zr_cleanup EXIT
trap 'exit 1' INT TERM
fails=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1
  shift
  if "$@"; then echo "ok   - $name"; else echo "FAIL - $name"; fails=$((fails + 1)); fi
}

zr_setup_net
head -c 3000000 /dev/urandom >"$ZR_TMP/file.bin"
want=$(sha256sum <"$ZR_TMP/file.bin" | cut -d' ' -f1)
(cd "$ZR_TMP" && exec ip netns exec "$NS_NET" $PY -m http.server --bind "$NET" 8080 >/dev/null 2>&1) &
ZR_PIDS+=($!)
in_net $PY "$HELPERS" dns "$NET" allowed.zr.test="$NET" &
ZR_PIDS+=($!)
in_net $PY "$HELPERS" serve "$NET" 9000 &
ZR_PIDS+=($!)
in_net $PY "$HELPERS" flood "$NET" 9001 &
ZR_PIDS+=($!)
in_net iperf3 -s -B "$NET" -D --pidfile "$ZR_TMP/iperf.pid"
zr_start_gateway "$prog" internet
for i in $(seq 50); do in_cli bash -c "exec 3<>/dev/tcp/$NET/8080" 2>/dev/null && break; sleep 0.1; done

# Download through the relay.
set +e
in_cli curl -sf --max-time 20 -o "$ZR_TMP/got.bin" "http://$NET:8080/file.bin"
rc=$?
set -e
got=$(sha256sum <"$ZR_TMP/got.bin" 2>/dev/null | cut -d' ' -f1) || true
check "curl download sha256 (curl rc=$rc, probe $i)" test "$got" = "$want"

# Half-close: the request's sender shuts down its side and still gets the reply.
printf 'GET /file.bin HTTP/1.0\r\n\r\n' | in_cli timeout 20 nc -N "$NET" 8080 >"$ZR_TMP/hc.out" || true
got=$($PY -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.stdout.buffer.write(d[d.find(b"\r\n\r\n") + 4:])' \
      "$ZR_TMP/hc.out" | sha256sum | cut -d' ' -f1) || true
hc_bytes=$(wc -c <"$ZR_TMP/hc.out")
check "half-closed request gets the whole reply ($hc_bytes bytes)" test "$got" = "$want"

# iperf3 both directions.
up=$(in_cli iperf3 -c "$NET" -t 2 -J 2>/dev/null | $PY -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' || echo 0)
down=$(in_cli iperf3 -c "$NET" -t 2 -R -J 2>/dev/null | $PY -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' || echo 0)
echo "     iperf3 up $((up / 1000000)) Mbit/s, down $((down / 1000000)) Mbit/s"
check "iperf3 client to server" test "$up" -gt 10000000
check "iperf3 server to client" test "$down" -gt 10000000

# DNS through the proxy (the resolver is the one in the "internet").
check "dig A of an allowed name" test "$(in_cli dig +short +time=2 +tries=2 @"$GATEWAY" allowed.zr.test A)" = "$NET"
aaaa=$(in_cli dig +time=2 +tries=2 @"$GATEWAY" allowed.zr.test AAAA) || true
check "dig AAAA: empty NOERROR" bash -c "grep -q 'status: NOERROR' <<<\"\$0\" && grep -q 'ANSWER: 0' <<<\"\$0\"" "$aaaa"
check "dig zr-server" test "$(in_cli dig +short +time=2 +tries=2 @"$GATEWAY" ZR-Server A)" = "$GATEWAY"
check "dig unknown name: NXDOMAIN" bash -c "in_cli() { ip netns exec $NS_CLI \"\$@\"; }; in_cli dig +time=2 +tries=2 @$GATEWAY nosuch.zr.test A | grep -q NXDOMAIN"

# Ping (the gateway process pings from its own namespace).
check "ping an allowed address" bash -c "ip netns exec $NS_CLI ping -c 2 -W 3 -q $NET >/dev/null"
check "ping the gateway address" bash -c "ip netns exec $NS_CLI ping -c 1 -W 3 -q $GATEWAY >/dev/null"

# 500 parallel connections, each 1 MB to the client and 64 KB back, content
# verified on both ends.
t0=$(date +%s.%N)
many=$(in_cli $PY "$HELPERS" many "$NET" 9000 500 1000000 65536 2>&1 | tail -n 1) || true
t1=$(date +%s.%N)
echo "     500 x (1 MB down + 64 KB up): $many in $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b - a}') s"
check "500 parallel verified connections" test "$many" = "many ok"

# Back-pressure: a client that stops reading from an endless sender.
rss0=$(zr_gw_cmd rss | cut -d' ' -f2)
in_cli $PY "$HELPERS" stall "$NET" 9001 3 >/dev/null &
stall=$!
sleep 2.5
rss1=$(zr_gw_cmd rss | cut -d' ' -f2)
wait $stall || true
echo "     gateway RSS ${rss0} KiB -> ${rss1} KiB while the client stalls"
check "memory bounded while the client stops reading" test $((rss1 - rss0)) -lt 65536

# Whitelist: port 8080 allowed, 9000 refused at once with a reset.
zr_gw_cmd "perm custom|$NET:8080" >/dev/null
check "whitelisted port works" in_cli curl -sf --max-time 10 -o /dev/null "http://$NET:8080/file.bin"
set +e
start=$(date +%s%N)
in_cli curl -s --max-time 5 -o /dev/null "http://$NET:9000/"
rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
set -e
check "other port refused with RST (curl rc=$rc in ${ms} ms)" test "$rc" -eq 7 -a "$ms" -lt 2000

# "lan" mode: the internet address is denied.
zr_gw_cmd "perm lan" >/dev/null
set +e
in_cli curl -s --max-time 5 -o /dev/null "http://$NET:8080/file.bin"
rc=$?
set -e
check "lan mode denies the internet address (curl rc=$rc)" test "$rc" -eq 7
check "lan mode: ping denied" bash -c "! ip netns exec $NS_CLI ping -c 1 -W 2 -q $NET >/dev/null"
check "lan mode: DNS answer denied" test -z "$(in_cli dig +short +time=2 +tries=1 @"$GATEWAY" allowed.zr.test A)"
check "log: TCP denied" grep -q "log: TCP denied - $NET:8080" "$ZR_TMP/gw.log"
check "log: DNS denied" grep -q "log: DNS denied - allowed.zr.test" "$ZR_TMP/gw.log"

if [[ $fails -ne 0 ]]; then
  echo "--- gateway log (first lines)"
  head -n 15 "$ZR_TMP/gw.log"
  echo "--- gateway log (last lines)"
  tail -n 30 "$ZR_TMP/gw.log"
  echo "$fails check(s) failed"
  exit 1
fi
echo "all gateway TUN checks passed"
