#!/usr/bin/python3
"""Two zr_testpeer processes (a server and a client, each with its own store
root) over loopback TCP: handshake, data both ways, speed test, and the ends
with their texts (type 17 reasons 1, 2 and other, client stop, server stop).

Usage: testpeer_lan.py PATH/TO/zr_testpeer
Loopback only; temp dirs and processes are removed at the end.
"""
import os, queue, shutil, socket, subprocess, sys, tempfile, threading, time

PEER = sys.argv[1] if len(sys.argv) > 1 else "build/app/zr_testpeer"
KEY = "AAECAwQFBgcICQoLDA0ODw__"  # modified base64 of 16 bytes 00..0f


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Peer:
    def __init__(self, role, root, deploy, port, extra=()):
        env = dict(os.environ, ZORVANE_ROOT=root, ZORVANE_DEPLOYMENT=deploy)
        args = [PEER, role, "--key", KEY, "--port", str(port)]
        args += ["--bind", "127.0.0.1", "--name", "Laptop"] if role == "server" else ["--server", "127.0.0.1"]
        self.p = subprocess.Popen(args + list(extra), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def wait(self, want, timeout=10):
        end = time.time() + timeout
        for l in self.seen:
            if l.startswith(want):
                return l
        while time.time() < end:
            try:
                l = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(l)
            if l.startswith(want):
                return l
        raise AssertionError("no %r in:\n%s" % (want, "\n".join(self.seen)))

    def close(self):
        if self.p.poll() is None:
            try:
                self.send("quit")
                self.p.wait(3)
            except Exception:
                self.p.kill()
                self.p.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="zr-e2e-")
    peers = []
    try:
        deploy = os.path.join(tmp, "zorvane.deploy")
        with open(deploy, "w") as f:
            f.write("cloud_host = cloud.test.invalid\nbuiltin_key = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                    "peer_check_marker = 0x5A17C3E9\nweb_site = https://www.test.invalid\n"
                    "cloud_domain = test.invalid\nlink_host_name = link0123456789abcdefgh\n")
        port = free_port()
        roots = {}
        for r in ("server", "client"):
            roots[r] = os.path.join(tmp, r)
            os.makedirs(roots[r])
        server = Peer("server", roots["server"], deploy, port)
        peers.append(server)
        server.wait("server_state: up")

        def connect():
            c = Peer("client", roots["client"], deploy, port)
            peers.append(c)
            c.wait("client_state: 2")
            server.wait("client_on: Laptop")
            return c

        # Data both ways, speed test.
        c = connect()
        c.send("send hello server")
        server.wait("packet: hello server")
        server.send("send hello client")
        c.wait("packet: hello client")
        c.send("speed 128")
        for _ in range(50):
            time.sleep(0.1)
            c.send("stats")
            if any("bps)" in l for l in c.seen + list(c.lines.queue)):
                break
        c.wait("stats:", 1)
        assert any("bps)" in l for l in c.seen + list(c.lines.queue)), c.seen

        # Type-17 ends.
        for reason, text in (("2", "Zorvane server turned off."),
                             ("1", "Zorvane server terminated by iOS. Please run in foreground."),
                             ("9", "Zorvane server disconnected (9).")):
            if c is None:
                c = connect()
            n_gone = sum(1 for l in server.seen if l.startswith("client_gone:"))
            server.send("end17 " + reason)
            c.wait("client_disconnected: " + text)
            c.close()
            c = None
            # The server is back to waiting.
            end = time.time() + 5
            while sum(1 for l in server.seen if l.startswith("client_gone:")) <= n_gone and time.time() < end:
                try:
                    server.seen.append(server.lines.get(timeout=0.1))
                except queue.Empty:
                    pass
            server.seen.clear()

        # Client stop: the server sees the link closed.
        c = connect()
        c.send("stop")
        server.wait("client_gone: Connection closed: Laptop")
        c.close()
        server.seen.clear()

        # Server stop with a client connected: the client's link is lost, one report.
        c = connect()
        server.send("stop")
        server.wait("report: ")
        c.wait("client_disconnected: Connection to server closed (")
        c.close()
        print("testpeer_lan: OK")
        return 0
    finally:
        for p in peers:
            p.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
