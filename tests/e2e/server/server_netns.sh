# The namespaces of the server scenarios (sourced by server_test.sh and by
# ./run demo): three namespaces made here, removed by zr_server_ns_cleanup.
#   $NS_CLOUD  the "Internet" and the cloud service: routes between the other
#              two, the cloud double on 192.0.2.10 (request API on 443, cloud
#              link, relay, probe) and 192.0.2.11 (second address server); an
#              "Internet" web server on 203.0.113.1:8080
#   $NS_SRV    the server PC: 203.0.113.2, and 10.77.0.1 (on its loopback
#              device) where a web server stands for the server's LAN
#   $NS_CLI    the client PC: 198.51.100.2
# Only addresses made here are ever targets. Names carry the caller's $S.
export NS_CLOUD="zrscl$S" NS_SRV="zrssv$S" NS_CLI="zrscc$S"
export CLOUD_API=192.0.2.10 CLOUD_PING2=192.0.2.11 INET_WEB=203.0.113.1 PUB_SRV=203.0.113.2 PUB_CLI=198.51.100.2
export SRV_LAN=10.77.0.1

zr_server_ns_cleanup() {
  local ns p
  for ns in "$NS_CLI" "$NS_SRV" "$NS_CLOUD"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.3
  for ns in "$NS_CLI" "$NS_SRV" "$NS_CLOUD"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

zr_server_ns_setup() {
  local ns
  for ns in "$NS_CLOUD" "$NS_SRV" "$NS_CLI"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add "zsa$S" netns "$NS_CLOUD" type veth peer name "zsb$S" netns "$NS_SRV"
  ip link add "zsc$S" netns "$NS_CLOUD" type veth peer name "zsd$S" netns "$NS_CLI"
  ip -n "$NS_CLOUD" addr add 203.0.113.1/24 dev "zsa$S"
  ip -n "$NS_SRV" addr add "$PUB_SRV/24" dev "zsb$S"
  ip -n "$NS_CLOUD" addr add 198.51.100.1/24 dev "zsc$S"
  ip -n "$NS_CLI" addr add "$PUB_CLI/24" dev "zsd$S"
  for d in "$NS_CLOUD zsa$S" "$NS_SRV zsb$S" "$NS_CLOUD zsc$S" "$NS_CLI zsd$S"; do
    set -- $d
    ip -n "$1" link set "$2" up
  done
  for a in "$CLOUD_API" "$CLOUD_PING2"; do ip -n "$NS_CLOUD" addr add "$a/32" dev lo; done
  ip netns exec "$NS_CLOUD" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$NS_SRV" route add default via 203.0.113.1
  ip -n "$NS_CLI" route add default via 198.51.100.1
  ip -n "$NS_SRV" addr add "$SRV_LAN/32" dev lo
  # Unprivileged pings for the gateway's ICMP echo, as on a desktop.
  ip netns exec "$NS_SRV" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
}

# zr_server_web_start DIR: a web server on the server's LAN address and one
# on an Internet address (the gateway's permission decides which one a
# client reaches).
zr_server_web_start() {
  mkdir -p "$1/www"
  echo "hello from $SRV_LAN" >"$1/www/index.html"
  ip netns exec "$NS_SRV" /usr/bin/python3 -m http.server 8080 --bind "$SRV_LAN" --directory "$1/www" \
    >/dev/null 2>&1 &
  ip netns exec "$NS_CLOUD" /usr/bin/python3 -m http.server 8080 --bind "$INET_WEB" --directory "$1/www" \
    >/dev/null 2>&1 &
}

# zr_server_cloud_start DIR: the cloud double in $NS_CLOUD; writes DIR/ready.json
# and DIR/zorvane.deploy (the deployment values the programs use, with the
# double's ports). Its process id in $CLOUD_PID.
zr_server_cloud_start() {
  local dir=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$dir/cloud"
  cat >"$dir/double.deploy" <<EOD
cloud_host = $CLOUD_API
builtin_key = 303132333435363738393a3b3c3d3e3f
peer_check_marker = 0x5A3C1E0F
web_site = https://www.example.test
cloud_domain = localhost
link_host_name = link-0123456789ab.test
EOD
  # A pipe keeps the double's standard input open; it ends when the pipe closes.
  mkfifo "$dir/cloud.in"
  ip netns exec "$NS_CLOUD" /usr/bin/python3 "$here/../wan/wan_cloud.py" --deployment "$dir/double.deploy" \
    --state-dir "$dir/cloud" --api-host "$CLOUD_API" --link-host "$CLOUD_API" --ping2-host "$CLOUD_PING2" \
    --pair-id 1 --pair-key 00112233445566778899aabbccddeeff <"$dir/cloud.in" >"$dir/cloud.out" 2>&1 &
  CLOUD_PID=$!
  exec {ZR_CLOUD_FD}>"$dir/cloud.in"
  local i
  for i in $(seq 1 100); do
    [ -s "$dir/cloud/ready.json" ] && break
    sleep 0.1
  done
  [ -s "$dir/cloud/ready.json" ] || { echo "cloud double did not start:"; cat "$dir/cloud.out"; return 1; }
  /usr/bin/python3 - "$dir" <<'EOP'
import json, sys
d = sys.argv[1]
r = json.load(open(d + "/cloud/ready.json"))
base = open(d + "/double.deploy").read()
open(d + "/zorvane.deploy", "w").write(base + "cloud_link_port = %d\naddress_server_port = %d\nrestart_probe_port = %d\n"
                                        % (r["link_port"], r["address_port"], r["probe_port"]))
EOP
}
