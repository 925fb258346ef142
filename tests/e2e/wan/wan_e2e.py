#!/usr/bin/python3
"""The WAN scenario's peers (run by wan_test.sh, which made the namespaces
and removes them): the cloud double in $NS_CLOUD, a zr_testpeer server in
$NS_SRV and clients in $NS_CLI, each behind its NAT namespace.

  1. punched UDT link: records both ways, the speed test, a 4 MB download
     (server -> client) with the same sha256 at both ends, the path "udt"
  2. with 2% random loss on the UDT path (nft numgen in $NS_CLOUD): the
     download again, intact
  3. with UDP between the two public addresses dropped (punching fails):
     the client asks again and both go through the relay; the download
     again, intact, the path "relay"
Also a 1 MB transfer client -> server once (the upload direction). The
downloads are data records of the tunnel written to a file by the client's
test driver (zr_testpeer sendfile / recvfile); a download through the client's
adapter waits for the adapter link.
  4. with the driver host (ZRETH_HOST given) and busybox and curl: a new
     server with the real gateway, a client with the real adapter link over
     the punched UDT link; udhcpc configures zreth0 in the client namespace
     and curl downloads a file from an HTTP server on the server NAT's inside
     address (10.201.2.1) through the tunnel, sha256 checked.

Usage: wan_e2e.py ZR_TESTPEER TMPDIR [ZRETH_HOST] (namespaces from the environment)
"""
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time

PEER, TMP = sys.argv[1], sys.argv[2]
ZRETH_HOST = sys.argv[3] if len(sys.argv) > 3 else ""
NS_NATS = os.environ.get("NS_NATS", "")
HERE = os.path.dirname(os.path.abspath(__file__))
NS_CLOUD, NS_CLI, NS_SRV = os.environ["NS_CLOUD"], os.environ["NS_CLI"], os.environ["NS_SRV"]
CLOUD_API, CLOUD_PING2 = os.environ["CLOUD_API"], os.environ["CLOUD_PING2"]
PUB_CLI, PUB_SRV = os.environ["PUB_CLI"], os.environ["PUB_SRV"]
KEY = "AAECAwQFBgcICQoLDA0ODw__"  # modified base64 of 16 bytes 00..0f
PAIR_KEY_HEX = bytes(range(16)).hex()
PAIR_ID = 4242
BUILTIN_KEY = "303132333435363738393a3b3c3d3e3f"
FILE_BYTES = 4 << 20
LOSSY_BYTES = 1 << 20  # UDT at 2% loss runs at a few Mbit/s
T0 = time.time()


def log(text):
    print("[%5.1fs] %s" % (time.time() - T0, text), flush=True)


def nft_cloud(script):
    subprocess.run(["ip", "netns", "exec", NS_CLOUD, "nft", "-f", "-"], input=script, text=True, check=True)


class Proc:
    def __init__(self, ns, args, env=None, name="proc"):
        self.name = name
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + args, env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def _pull(self, timeout):
        try:
            l = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self.seen.append(l)
        return l

    def wait(self, want, timeout=15, fail=("error:", "file_bad:", "client_off:")):
        end = time.time() + timeout
        start = len(self.seen)
        for l in self.seen[self.mark:]:
            if l.startswith(want):
                return l
        while time.time() < end:
            l = self._pull(0.1)
            if l is None:
                if self.p.poll() is not None and self.lines.empty():
                    break
                continue
            if l.startswith(want):
                return l
            if any(l.startswith(f) for f in fail):
                break
        raise AssertionError("%s: no %r in:\n%s" % (self.name, want, "\n".join(self.seen[start - 40 if start > 40 else 0:])))

    mark = 0

    def forget(self):
        """Later waits look only at lines from now on."""
        while self._pull(0) is not None:
            pass
        self.mark = len(self.seen)

    def close(self):
        """Ends the process; its exit status (sanitizer reports make it non-zero)."""
        if self.p.poll() is None:
            try:
                if self.name.startswith(("client", "server")):
                    self.send("quit")
                else:
                    self.p.terminate()
                self.p.wait(5)
            except Exception:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def adapter_stage(procs, wan_args, peer_env, payload):
    www = os.path.join(TMP, "www")
    os.makedirs(www)
    shutil_copy = __import__("shutil").copyfile
    shutil_copy(payload, os.path.join(www, "blob.bin"))
    want = sha256(payload)
    http = Proc(NS_NATS, ["/usr/bin/python3", "-m", "http.server", "8080", "--bind", "10.201.2.1",
                          "--directory", www], name="http")
    procs.append(http)
    server = Proc(NS_SRV, [PEER, "server"] + wan_args + ["--gateway", "all"], peer_env("server"), name="server2")
    procs.append(server)
    server.wait("server_state: up", 20)
    cenv = peer_env("client-adapter")
    cenv["ZORVANE_ZRETH_SOCKET"] = os.path.join(TMP, "zreth", "ZRETH")
    host = Proc(NS_CLI, [ZRETH_HOST], cenv, name="zreth_host")
    procs.append(host)
    host.wait("", 10)
    time.sleep(0.5)
    c = Proc(NS_CLI, [PEER, "client"] + wan_args + ["--adapter", "1"], cenv, name="client-adapter")
    procs.append(c)
    c.wait("client_state: 2", 40)
    c.send("path")
    assert c.wait("path:").endswith("udt"), c.seen
    c.wait("client_status: VPN adapter ready, waiting for DHCP", 15)
    script = os.path.join(TMP, "udhcpc.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\ncase \"$1\" in\n deconfig) ip addr flush dev \"$interface\"; ip link set \"$interface\" up ;;\n"
                " bound) ip addr add \"$ip/$subnet\" dev \"$interface\"; ip route add 10.201.2.0/24 via \"$router\" "
                "dev \"$interface\"; echo bound >>%s ;;\nesac\n" % os.path.join(TMP, "dhcp.log"))
    os.chmod(script, 0o755)
    subprocess.run(["ip", "-n", NS_CLI, "link", "set", "zreth0", "up"], check=True)
    dhcp = subprocess.run(["ip", "netns", "exec", NS_CLI, "busybox", "udhcpc", "-q", "-i", "zreth0", "-s", script,
                           "-t", "5", "-T", "2", "-n"], capture_output=True, text=True, timeout=30)
    assert dhcp.returncode == 0, dhcp.stdout + dhcp.stderr
    got = os.path.join(TMP, "adapter-got.bin")
    start = time.time()
    subprocess.run(["ip", "netns", "exec", NS_CLI, "curl", "-sS", "--max-time", "60", "-o", got,
                    "http://10.201.2.1:8080/blob.bin"], check=True)
    assert sha256(got) == want, "sha256 differs through the adapter"
    log("adapter download: %d bytes via zreth0 over UDT, sha256 verified, %.1f s" %
        (os.path.getsize(got), time.time() - start))
    assert c.close() == 0, "adapter client exit status %s" % c.p.returncode


def main():
    deploy = os.path.join(TMP, "zorvane.deploy")
    with open(deploy, "w") as f:
        f.write("cloud_host = %s\nbuiltin_key = %s\npeer_check_marker = 0x5A3C1E0F\n"
                "web_site = https://www.example.test\ncloud_domain = cloud.example.test\n"
                "link_host_name = link-0123456789ab.test\n"
                # The cloud side's ports as deployment values: the double serves
                # them, the peers use them.
                "cloud_link_port = 4443\naddress_server_port = 3941\n" % (CLOUD_API, BUILTIN_KEY))
    state_dir = os.path.join(TMP, "cloud")
    procs = []
    try:
        cloud = Proc(NS_CLOUD, ["/usr/bin/python3", os.path.join(HERE, "wan_cloud.py"), "--deployment", deploy,
                                "--state-dir", state_dir, "--api-host", CLOUD_API, "--link-host", CLOUD_API,
                                "--ping2-host", CLOUD_PING2, "--pair-id", str(PAIR_ID),
                                "--pair-key", PAIR_KEY_HEX], name="cloud")
        procs.append(cloud)
        ready = json.loads(cloud.wait("{", 30))
        log("cloud double up: %s" % ready)
        assert ready["link_port"] == 4443 and ready["address_port"] == 3941, ready
        wan_args = ["--link", "wan", "--key", KEY, "--pair-id", str(PAIR_ID), "--name", "Laptop"]

        def peer_env(role):
            root = os.path.join(TMP, role)
            os.makedirs(root, exist_ok=True)
            env = dict(os.environ, ZORVANE_ROOT=root, ZORVANE_DEPLOYMENT=deploy, ZORVANE_CA_FILE=ready["ca_file"])
            # Read only by a ThreadSanitizer build.
            env.setdefault("TSAN_OPTIONS", "suppressions=" + os.path.join(HERE, "tsan.supp"))
            return env

        server = Proc(NS_SRV, [PEER, "server"] + wan_args, peer_env("server"), name="server")
        procs.append(server)
        server.wait("cloud: server_wait", 20)
        server.wait("server_state: up", 20)
        log("server waiting on its cloud link")

        payloads = {}
        for size in (FILE_BYTES, LOSSY_BYTES):
            payloads[size] = os.path.join(TMP, "payload-%d.bin" % size)
            with open(payloads[size], "wb") as f:
                f.write(os.urandom(size))

        def client_session(label, expect_path, timeout=40, size=FILE_BYTES):
            payload, want_sha = payloads[size], sha256(payloads[size])
            server.forget()
            c = Proc(NS_CLI, [PEER, "client"] + wan_args, peer_env("client"), name="client")
            procs.append(c)
            c.wait("cloud: client_connect", 20)
            c.wait("client_state: 2", timeout)
            server.wait("client_on: Laptop", 10)
            c.send("path")
            assert c.wait("path:").split(": ", 1)[1] == expect_path, c.seen
            server.send("path")
            assert server.wait("path:").split(": ", 1)[1] == expect_path, server.seen
            log("%s: connected over %s" % (label, expect_path))
            # Records both ways.
            c.send("send hello server")
            server.wait("packet: hello server")
            server.send("send hello client")
            c.wait("packet: hello client")
            # The download, verified at both ends.
            got = os.path.join(TMP, "got-%s.bin" % label)
            c.send("recvfile " + got)
            c.wait("recvfile: 1")
            server.send("sendfile " + payload)
            assert server.wait("file_sent:").endswith(" %d" % size)
            done = c.wait("file_done:", 60).split()
            assert int(done[1]) == size, done
            assert sha256(got) == want_sha, "sha256 differs after %s" % label
            ms = max(int(done[2]), 1)
            log("%s: %d bytes, sha256 %s.., %.1f Mbit/s" % (label, size, want_sha[:16], size * 8 / ms / 1000))
            os.unlink(got)
            return c

        def end_client(c):
            n_gone = sum(1 for l in server.seen if l.startswith("client_gone:"))
            assert c.close() == 0, "client exit status %s" % c.p.returncode
            end = time.time() + 10
            while sum(1 for l in server.seen if l.startswith("client_gone:")) <= n_gone and time.time() < end:
                server._pull(0.1)
            assert sum(1 for l in server.seen if l.startswith("client_gone:")) > n_gone, server.seen[-20:]

        # 1. The punched UDT link.
        c = client_session("udt", "udt")
        c.send("speed 256")
        for _ in range(300):
            time.sleep(0.1)
            c.send("stats")
            if any("bps)" in l for l in c.seen + list(c.lines.queue)):
                break
        assert any("bps)" in l for l in c.seen + list(c.lines.queue)), c.seen[-20:]
        speed = [l for l in c.seen + list(c.lines.queue) if "bps)" in l][-1]
        log("udt speed test: %s" % speed)
        # Upload direction too.
        up = os.path.join(TMP, "up.bin")
        with open(up, "wb") as f:
            f.write(os.urandom(1 << 20))
        server.send("recvfile " + os.path.join(TMP, "up-got.bin"))
        server.wait("recvfile: 1")
        c.send("sendfile " + up)
        server.wait("file_done: %d " % (1 << 20), 30)
        assert sha256(up) == sha256(os.path.join(TMP, "up-got.bin"))
        log("udt: upload 1 MB intact")
        end_client(c)

        # 2. 2% random loss on the UDT path (UDP between the two public addresses).
        nft_cloud("table ip zrwanloss {\n chain forward_drop {\n  type filter hook forward priority 0; policy accept;\n"
                  "  meta l4proto udp ip saddr { %s, %s } ip daddr { %s, %s } numgen random mod 100 < 2 counter drop\n"
                  " }\n}\n" % (PUB_CLI, PUB_SRV, PUB_CLI, PUB_SRV))
        c = client_session("udt-loss2", "udt", 60, LOSSY_BYTES)
        end_client(c)
        rules = subprocess.run(["ip", "netns", "exec", NS_CLOUD, "nft", "list", "table", "ip", "zrwanloss"],
                               capture_output=True, text=True, check=True).stdout
        dropped = int(rules.split("counter packets ")[1].split()[0])
        assert dropped > 0, rules
        log("udt-loss2: %d datagrams dropped on the path" % dropped)
        nft_cloud("delete table ip zrwanloss\n")

        # 3. Punching made to fail: the relay carries the tunnel.
        nft_cloud("table ip zrwanpunch {\n chain forward_drop {\n  type filter hook forward priority 0; policy accept;\n"
                  "  meta l4proto udp ip saddr { %s, %s } ip daddr { %s, %s } counter drop\n }\n}\n"
                  % (PUB_CLI, PUB_SRV, PUB_CLI, PUB_SRV))
        c = client_session("relay", "relay", 60)
        end_client(c)
        nft_cloud("delete table ip zrwanpunch\n")
        assert server.close() == 0, "server exit status %s" % server.p.returncode

        # 4. The download through the client's adapter, over the UDT link.
        import shutil
        if ZRETH_HOST and os.access(ZRETH_HOST, os.X_OK) and shutil.which("busybox") and shutil.which("curl"):
            adapter_stage(procs, wan_args, peer_env, payloads[FILE_BYTES])
        else:
            log("adapter download: skipped (no driver host, busybox or curl)")
        log("wan e2e: OK")
        return 0
    finally:
        for p in reversed(procs):
            p.close()


if __name__ == "__main__":
    sys.exit(main())
