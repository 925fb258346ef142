#!/usr/bin/python3
"""Tunnel throughput over the UDT link against the LAN TCP link, both on
loopback in the same run: the cloud double (tests/e2e/wan/wan_cloud.py) on
127.0.0.1 / 127.0.0.2, a zr_testpeer server and client over the WAN link
(punched UDT), then over the LAN link (TCP); each time the server sends the
same file as tunnel data records and the client times it (first record to
the end mark), twice in each session: the first file shows the link as it
starts (slow start, the rate control's first estimates), the second the
link that has run for a while, as a tunnel's link does for most of its
life. The two links take turns, ROUNDS times (UDT, TCP, UDT, TCP, ...), so
load on the machine hits both alike; each figure is its bytes over its
time summed over the rounds. Prints two lines, the first files' and the
second files':
  wan udt (LABEL, first N MB): X Mbit/s vs lan tcp Y Mbit/s, ratio R (runs: udt A B; lan tcp C D)
  wan udt (LABEL, next N MB): ...
  then the sender's packet interval at the end of each file and the packets
  it lost, as UDT counts them (the congestion control's pace).

Usage: wan_bench.py ZR_TESTPEER [MEGABYTES [LABEL [ROUNDS]]]. Loopback by default;
with ZR_WAN_SERVER_NS and ZR_WAN_CLIENT_NS set (namespaces the caller made,
see wan.bench.sh) the cloud double and the server run in the first and the
client in the second, on the addresses ZR_WAN_SERVER_IP, ZR_WAN_PING2_IP
(the second address server, on the server's side) and ZR_WAN_CLIENT_IP.
LABEL names the path in the printed line. With ZR_WAN_TCP_CC set (names
of TCP congestion controls, e.g. "cubic bbr") the LAN link runs once per
name in each round, after the command in ZR_WAN_TCP_CC_CMD with the name
appended (it sets the sender's route to that control), and the line has a
ratio for each. Processes and the temp dir are removed at the end.
"""
import json, os, queue, shutil, socket, subprocess, sys, tempfile, threading, time

PEER = sys.argv[1]
MB = int(sys.argv[2]) if len(sys.argv) > 2 else 32
LABEL = sys.argv[3] if len(sys.argv) > 3 else ""
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 2
SERVER_NS = os.environ.get("ZR_WAN_SERVER_NS", "")
CLIENT_NS = os.environ.get("ZR_WAN_CLIENT_NS", "")
SERVER_IP = os.environ.get("ZR_WAN_SERVER_IP", "127.0.0.1")
PING2_IP = os.environ.get("ZR_WAN_PING2_IP", "127.0.0.2")
CLIENT_IP = os.environ.get("ZR_WAN_CLIENT_IP", "127.0.0.1")
TCP_CCS = os.environ.get("ZR_WAN_TCP_CC", "").split()
TCP_CC_CMD = os.environ.get("ZR_WAN_TCP_CC_CMD", "")


def in_ns(ns, args):
    return ["ip", "netns", "exec", ns] + args if ns else args
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = "AAECAwQFBgcICQoLDA0ODw__"
PAIR_ID = 4242


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))  # a port number only: the namespaces' ports are free alike
    p = s.getsockname()[1]
    s.close()
    return p


class Proc:
    def __init__(self, args, env=None):
        self.p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l.rstrip("\n")) for l in self.p.stdout], daemon=True).start()

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def wait(self, want, timeout=30):
        end, seen = time.time() + timeout, []
        while time.time() < end:
            try:
                l = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            seen.append(l)
            if l.startswith(want):
                return l
            if l.startswith(("error:", "file_bad:")):
                break
        raise SystemExit("wan bench: no %r in:\n%s" % (want, "\n".join(seen[-30:])))

    def close(self):
        if self.p.poll() is None:
            try:
                self.send("quit")
                self.p.wait(5)
            except Exception:
                self.p.kill()
                self.p.wait()


def transfer(server, client, payload, out):
    client.send("recvfile " + out)
    client.wait("recvfile: 1")
    server.send("sendfile " + payload)
    done = client.wait("file_done:", 300).split()
    if int(done[1]) != os.path.getsize(payload):
        raise SystemExit("wan bench: short transfer %s" % done)
    return int(done[1]), max(int(done[2]), 1)  # bytes, ms


def sender_stats(server):
    """The server's UDT counters: (send period in us, packets lost so far), or None."""
    server.send("udtstats")
    f = server.wait("udtstats:").split()[1:]
    values = dict(zip(f[0::2], f[1::2]))
    if "period_us" not in values:
        return None
    return float(values["period_us"]), int(values["lost"])


def main():
    tmp = tempfile.mkdtemp(prefix="zr-wan-bench-")
    procs = []
    try:
        api_port = free_port()
        deploy = os.path.join(tmp, "zorvane.deploy")
        with open(deploy, "w") as f:
            f.write("cloud_host = " + SERVER_IP + ":%d\nbuiltin_key = 303132333435363738393a3b3c3d3e3f\n"
                    "peer_check_marker = 0x5A3C1E0F\nweb_site = https://www.example.test\n"
                    "cloud_domain = cloud.example.test\nlink_host_name = link-0123456789ab.test\n" % api_port)
        cloud = Proc(in_ns(SERVER_NS, ["/usr/bin/python3", os.path.join(ROOT, "tests", "e2e", "wan", "wan_cloud.py"),
                      "--deployment", deploy, "--state-dir", os.path.join(tmp, "cloud"), "--api-host", SERVER_IP,
                      "--api-port", str(api_port), "--link-host", SERVER_IP, "--ping2-host", PING2_IP,
                      "--pair-id", str(PAIR_ID), "--pair-key", bytes(range(16)).hex()]))
        procs.append(cloud)
        ready = json.loads(cloud.wait("{"))
        payload = os.path.join(tmp, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(MB << 20))

        def env(role, link):
            root = os.path.join(tmp, link + "-" + role)
            os.makedirs(root, exist_ok=True)
            return dict(os.environ, ZORVANE_ROOT=root, ZORVANE_DEPLOYMENT=deploy, ZORVANE_CA_FILE=ready["ca_file"])

        tcps = ["lan " + cc for cc in TCP_CCS] or ["lan"]
        runs = {link: [] for link in ["wan"] + tcps}
        udt_stats = {"wan": []}  # the sender's UDT counters after each file
        wan = ["--link", "wan", "--key", KEY, "--pair-id", str(PAIR_ID), "--name", "Laptop",
               "--wan-link-port", str(ready["link_port"]), "--wan-address-port", str(ready["address_port"])]
        lan_port = free_port()
        lan = {"server": ["--key", KEY, "--pair-id", str(PAIR_ID), "--name", "Laptop", "--port", str(lan_port),
                          "--bind", SERVER_IP],
               "client": ["--key", KEY, "--port", str(lan_port), "--server", SERVER_IP]}
        def session(link):
            """A server and a client connected over the link (the WAN one over UDT). The hole
            punching answers each probe once, so under random loss a lost answer leaves one
            side waiting in vain; a session that does not come up is started again (3 tries)."""
            for attempt in range(3):
                server, client = None, None
                try:
                    server = Proc(in_ns(SERVER_NS, [PEER, "server"] + (wan + ["--wan-bind", SERVER_IP] if link == "wan"
                                                                       else lan["server"])), env("server", link))
                    procs.append(server)
                    server.wait("server_state: up")
                    client = Proc(in_ns(CLIENT_NS, [PEER, "client"] + (wan + ["--wan-bind", CLIENT_IP] if link == "wan"
                                                                       else lan["client"])), env("client", link))
                    procs.append(client)
                    client.wait("client_state: 2", 40)
                    server.wait("client_on: Laptop")
                    if link == "wan":
                        client.send("path")
                        path = client.wait("path:")
                        if not path.endswith("udt"):
                            raise SystemExit("wan bench: the WAN link took %s" % path)
                    return server, client
                except SystemExit as e:
                    if attempt == 2:
                        raise
                    print("wan bench: %s link not up, starting again (%s)" % (link, str(e).splitlines()[-1]),
                          file=sys.stderr)
                    for p in (client, server):
                        if p:
                            p.close()
                            procs.remove(p)

        for _ in range(ROUNDS):
            for run in ["wan"] + tcps:
                link = run.split()[0]
                if len(run.split()) > 1:
                    subprocess.run(TCP_CC_CMD.split() + [run.split()[1]], check=True)
                server, client = session(link)
                # The client counts the bytes and throws them away: a file
                # written on its receive thread would be part of the figure.
                files = []
                for _ in range(2):
                    files.append(transfer(server, client, payload, os.devnull))
                    if link == "wan":
                        udt_stats[run].append(sender_stats(server))
                runs[run].append(tuple(files))
                client.close()
                server.close()
                procs.remove(client)
                procs.remove(server)

        def rate(bytes_ms):  # Mbit/s
            return sum(b for b, _ in bytes_ms) * 8 / sum(ms for _, ms in bytes_ms) / 1000.0

        def name(t):  # "lan" -> "lan tcp", "lan cubic" -> "lan tcp cubic"
            return "lan tcp" + t[3:]
        for which, part in ((0, "first %d MB" % MB), (1, "next %d MB" % MB)):
            def of(run):
                return [r[which] for r in runs[run]]

            def each(run):
                return " ".join("%.1f" % rate([r]) for r in of(run))
            udt = rate(of("wan"))
            print("wan udt (%s): %.1f Mbit/s vs %s (runs: %s)" % (
                ", ".join(x for x in (LABEL, part) if x), udt,
                ", vs ".join("%s %.1f Mbit/s, ratio %.3f" % (name(t), rate(of(t)), udt / rate(of(t))) for t in tcps),
                "; ".join(["udt " + each("wan")] + ["%s %s" % (name(t), each(t)) for t in tcps])))
        # Where the specified congestion control had the sender at the end of
        # each file (its packet interval), and the losses it reacted to.
        per_run = []
        stats = udt_stats["wan"]
        for first, nxt in zip(stats[0::2], stats[1::2]):
            if first is None or nxt is None:
                per_run.append("unknown")
                continue
            per_run.append("%.1f -> %.1f us, lost %d + %d packets" % (first[0], nxt[0], first[1], nxt[1] - first[1]))
        print("  (udt sender at the end of the first and the next file, by run: send period %s)" % "; ".join(per_run))
        return 0
    finally:
        for p in reversed(procs):
            p.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
