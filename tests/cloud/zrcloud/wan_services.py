"""The WAN services of the double: the cloud link server (roles 1 to 3), the
two address servers, the relay and the restarter's probe port, all on
127.0.0.x (or the address given), sharing the double's CloudState.

Knobs (CloudState.arm / the control endpoint's knob command, request names):
  address_server1 / address_server2   mode silent | short | port (value: offset
                                      added to the port reported) | address
                                      (value: dotted address reported)
  cloud_peer     mode status (code) | relay (force a relay) | kind (value: the
                 tunnel kind) | flags (value) | error (value: error text)
  cloud_wait     mode wrong_token (one connect request with a token nobody
                 has before the real one) | split (the connect request in two
                 TCP pieces) | drop (close the server's link instead) |
                 silent (no keep-alives any more)
  relay          mode wrong_id (the relay reports another connection id)
  punch          mode local_only (announce the peers' local addresses only)
Keep-alives go every `keepalive_seconds` (settable with the wan control).

A second, line-based control (JSON per line, TCP on the same address) serves
the C++ tests that run the services without the request API:
  {"cmd": "seed_server", "pair_ids": [..], "session_key": "<hex>"}
  {"cmd": "seed_connection", "pair_id": N, "session_key": "<hex>"} -> con_id
  {"cmd": "knob", "request": .., "mode": .., "value": .., "code": .., "count": ..}
  {"cmd": "events"} -> the list of what the services saw
  {"cmd": "set", "keepalive_seconds": S}
"""
import json
import os
import select
import socket
import socketserver
import struct
import threading
import time

from . import wan_messages as wm
from .state import Knob


def recv_exact(sock, n, timeout=15):
    sock.settimeout(timeout)
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


class WanServices:
    def __init__(self, state, builtin_key, marker, host="127.0.0.1", host2="127.0.0.2"):
        self.state, self.key, self.marker = state, builtin_key, marker
        self.host, self.host2 = host, host2
        self.lock = threading.Lock()
        self.events = []
        self.server_links = {}      # pair id -> ServerLink
        self.relay_tokens = {}      # 16-byte token -> con id
        self.relay_waiting = {}     # con id -> socket of the first side
        self.keepalive_seconds = 5.0
        # How long a pairing link waits for the server device's server_pairing
        # and then for the server's own link.
        self.pairing_seconds = 600.0
        self.server_up_seconds = 60.0
        # Ports of the cloud side (0: any free port); the deployment values
        # name them for a program that uses the service's own.
        self.ports = {"link": 0, "address": 0, "probe": 0, "relay": 0}
        self.stop = threading.Event()
        self.sockets = []

    def note(self, what, **kv):
        kv["what"] = what
        kv["time"] = time.time()
        with self.lock:
            self.events.append(kv)

    # --- session keys handed out by the request API --------------------------
    def hook_request_api(self, api):
        """Remembers each client_connect answer's session key by connection id."""
        original = api.client_connect

        def client_connect(f, entry):
            answer = original(f, entry)
            fields = dict(answer.fields or [])
            if "conId" in fields and "sessionKey" in fields:
                from . import textcipher
                with self.state.lock:
                    con = self.state.connections.get(int(fields["conId"]))
                    if con is not None:
                        con["session_key"] = textcipher.b64m_decode(fields["sessionKey"])
            return answer
        api.client_connect = client_connect

    def connection_key(self, pair_id):
        """The newest open connection of the pair and its session key."""
        with self.state.lock:
            cons = [c for c in self.state.connections.values()
                    if c["pair_id"] == pair_id and c.get("open") and "session_key" in c]
            if not cons:
                return None, None
            con = max(cons, key=lambda c: c["since"])
            return con["con_id"], con["session_key"]

    # --- start ---------------------------------------------------------------
    def start(self):
        self.link_srv = self._tcp(self.host, self.ports["link"], self._handle_link)
        self.relay_srv = self._tcp(self.host, self.ports["relay"], self._handle_relay)
        self.probe_srv = self._tcp(self.host, self.ports["probe"], self._probe)
        self.control_srv = self._tcp(self.host, 0, self._handle_control)
        # Both address servers on one port number, on two addresses.
        for _ in range(50):
            a1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            a1.bind((self.host, self.ports["address"]))
            port = a1.getsockname()[1]
            a2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                a2.bind((self.host2, port))
                break
            except OSError:
                a1.close()
                a2.close()
        self.address_port = port
        for i, s in ((1, a1), (2, a2)):
            self.sockets.append(s)
            threading.Thread(target=self._address_server, args=(i, s), daemon=True).start()
        return {"link_port": self.link_srv.getsockname()[1], "relay_port": self.relay_srv.getsockname()[1],
                "probe_port": self.probe_srv.getsockname()[1], "address_port": port,
                "wan_control_port": self.control_srv.getsockname()[1],
                "ping1": self.host, "ping2": self.host2}

    def _probe(self, conn, addr):
        """The restarter's probe: noted with the address it came from, then closed."""
        self.note("probe", peer=addr[0])
        conn.close()

    def close(self):
        self.stop.set()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass

    def _tcp(self, host, port, handler):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, port))
        srv.listen(16)
        self.sockets.append(srv)

        def loop():
            while not self.stop.is_set():
                try:
                    conn, addr = srv.accept()
                except OSError:
                    return
                threading.Thread(target=self._guard, args=(handler, conn, addr), daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()
        return srv

    def _guard(self, handler, conn, addr):
        try:
            handler(conn, addr)
        except (OSError, ValueError, struct.error, KeyError) as e:
            self.note("handler_error", error=str(e))
            try:
                conn.close()
            except OSError:
                pass

    # --- the link opening ----------------------------------------------------
    def _opening(self, conn):
        """Reads a LinkHello -> (V, R) or (None, None)."""
        head = recv_exact(conn, 5, 10)
        if head is None or head[0] != 0x16:
            return None, None
        n = struct.unpack(">H", head[3:5])[0]
        rest = recv_exact(conn, n, 10)
        if rest is None:
            return None, None
        hello = wm.parse_hello(head + rest)
        if hello is None:
            self.note("bad_hello")
            return None, None
        v = wm.cbc_decrypt(self.key, hello["r"], hello["encrypted_v"])
        return v, hello

    # --- cloud link ----------------------------------------------------------
    def _handle_link(self, conn, addr):
        v, hello = self._opening(conn)
        if v is None:
            conn.close()
            return
        marker, role, pair_id, _ = struct.unpack("<IIiI", v)
        if marker != self.marker or role not in (1, 2, 3):
            self.note("bad_link_value", marker=marker, role=role)
            conn.close()
            return
        s = os.urandom(16)
        conn.sendall(wm.build_reply(self.key, hello["r"], s))
        body = wm.parse_finish(recv_exact(conn, 59) or b"")
        if body is None:
            conn.close()
            return
        if role == 2:
            w = self.state.waiting_for(pair_id)
            key = w["session_key"] if w else None
        elif role == 3:
            con_id, key = self.connection_key(pair_id)
        else:
            key = self.pairing_session_key(pair_id)
        if key is None or body[:16] != wm.pair_token(pair_id, key, s):
            self.note("bad_link_token", role=role, pair_id=pair_id)
            conn.close()
            return
        self.note("link_open", role=role, pair_id=pair_id, host_name=hello["host_name"])
        if role == 2:
            ServerLink(self, conn, pair_id, key, s).run()
        elif role == 3:
            self._client_link(conn, pair_id, con_id, key, s)
        else:
            self._pairing_link(conn, pair_id, key, s)

    def pairing_session_key(self, pair_id):
        """The session key of a client pairing: pending, or completed by server_pairing."""
        with self.state.lock:
            pend = [p for p in self.state.pending.values() if p["pair_id"] == pair_id]
            if pend:
                return pend[0]["session_key"]
            done = self.state.pairings.get(pair_id)
            return done["cli_session_key"] if done else None

    def _wait_on_link(self, conn, seconds, ready):
        """Waits until ready() (True) or the client closed the link or the time ran out (False)."""
        end = time.time() + seconds
        while time.time() < end and not self.stop.is_set():
            if ready():
                return True
            r, _, _ = select.select([conn], [], [], 0.2)
            if r:
                try:
                    if not conn.recv(1, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
        return ready()

    def _pairing_link(self, conn, pair_id, key, s):
        """A pairing client's link: the first message carries the key that
        server_pairing registered (sent once the server device accepted the
        code), the second follows once the server's own link (role 2) is up."""
        self.note("pairing_waiting", pair_id=pair_id)
        if not self._wait_on_link(conn, self.pairing_seconds, lambda: self.state.pairing(pair_id) is not None):
            self.note("pairing_gave_up", pair_id=pair_id)
            conn.close()
            return
        p = self.state.pairing(pair_id)
        conn.sendall(wm.build_pairing_message(key, s, p["pair_key"], p["svr_hw_id"], p["svr_name"]))
        self.note("pairing_sent", pair_id=pair_id)

        def server_up():
            with self.lock:
                return pair_id in self.server_links
        if not self._wait_on_link(conn, self.server_up_seconds, server_up):
            self.note("pairing_no_server", pair_id=pair_id)
            conn.close()
            return
        conn.sendall(wm.build_pairing_message(key, s, p["pair_key"], p["svr_hw_id"], p["svr_name"]))
        self.note("pairing_server_up", pair_id=pair_id)
        self._wait_on_link(conn, 5, lambda: False)
        conn.close()

    def _client_link(self, conn, pair_id, con_id, key, s):
        plain = recv_exact(conn, 64)
        if plain is None:
            conn.close()
            return
        info = wm.parse_connect_info(wm.cbc_decrypt(key, s, plain))
        self.note("client_info", pair_id=pair_id, con_id=con_id, nat=info["nat"], relay_id=info["relay_id"])
        with self.lock:
            server = self.server_links.get(pair_id)
        client_token = wm.pair_token(pair_id, key, s)
        if server is None:
            peer = wm.build_peer_info(status=2)
            conn.sendall(wm.cbc_encrypt(key, s, peer))
            conn.close()
            return
        answer_client, answer_server = server.introduce(pair_id, con_id, info, client_token)
        conn.sendall(wm.cbc_encrypt(key, s, answer_client))
        # The client closes the link once it has its answer.
        try:
            conn.settimeout(5)
            conn.recv(1)
        except OSError:
            pass
        conn.close()

    # --- relay ---------------------------------------------------------------
    def _handle_relay(self, conn, addr):
        v, hello = self._opening(conn)
        if v is None:
            conn.close()
            return
        with self.lock:
            con_id = self.relay_tokens.get(v)
        if con_id is None:
            self.note("relay_unknown_token")
            conn.close()
            return
        k = self.state.take_knob("relay")
        shown = con_id + 1 if k and k.mode == "wrong_id" else con_id
        s = struct.pack("<I", shown) + socket.inet_aton(addr[0]) + struct.pack("<I", addr[1]) + b"\0" * 4
        conn.sendall(wm.build_reply(self.key, hello["r"], s))
        if wm.parse_finish(recv_exact(conn, 59) or b"") is None:
            conn.close()
            return
        self.note("relay_side", con_id=con_id)
        with self.lock:
            other = self.relay_waiting.pop(con_id, None)
            if other is None:
                self.relay_waiting[con_id] = conn
                return
        self.note("relay_paired", con_id=con_id)
        for a, b in ((conn, other), (other, conn)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, a, b):
        a.settimeout(None)
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # --- address servers -----------------------------------------------------
    def _address_server(self, index, sock):
        while not self.stop.is_set():
            try:
                data, addr = sock.recvfrom(2048)
            except OSError:
                return
            if len(data) != 64:
                continue
            plain = wm.cbc_decrypt(self.key, self.key, data)
            if struct.unpack("<I", plain[:4])[0] != self.marker:
                self.note("address_bad_marker", server=index)
                continue
            self.note("address_query", server=index, seq=struct.unpack("<I", plain[4:8])[0])
            k = self.state.take_knob("address_server%d" % index)
            mode = k.mode if k else ""
            if mode == "silent":
                continue
            a, p = socket.inet_aton(addr[0]), addr[1]
            if mode == "port":
                p += int(k.value or "1")
            if mode == "address":
                a = socket.inet_aton(k.value)
            reply = wm.cbc_encrypt(self.key, self.key, wm.build_address_reply(self.marker, a, p))
            if mode == "short":
                reply = reply[:63]
            sock.sendto(reply, addr)

    # --- control -------------------------------------------------------------
    def _handle_control(self, conn, addr):
        f = conn.makefile("rwb")
        for line in f:
            try:
                req = json.loads(line)
                out = self.control(req)
            except (ValueError, KeyError) as e:
                out = {"error": str(e)}
            f.write((json.dumps(out) + "\n").encode())
            f.flush()
        conn.close()

    def control(self, req):
        cmd = req["cmd"]
        if cmd == "seed_server":
            self.state.set_waiting([int(x) for x in req["pair_ids"]], 0, bytes.fromhex(req["session_key"]))
            return {"ok": True}
        if cmd == "seed_connection":
            con_id = self.state.new_connection(int(req["pair_id"]))
            with self.state.lock:
                self.state.connections[con_id]["session_key"] = bytes.fromhex(req["session_key"])
            return {"con_id": con_id}
        if cmd == "knob":
            self.state.arm(Knob(req["request"], req.get("mode", ""), str(req.get("value", "")),
                                int(req.get("code", 0)), int(req.get("count", 1))))
            return {"ok": True}
        if cmd == "events":
            with self.lock:
                return {"events": list(self.events)}
        if cmd == "set":
            self.keepalive_seconds = float(req.get("keepalive_seconds", self.keepalive_seconds))
            self.pairing_seconds = float(req.get("pairing_seconds", self.pairing_seconds))
            self.server_up_seconds = float(req.get("server_up_seconds", self.server_up_seconds))
            return {"ok": True}
        if cmd == "servers":
            with self.lock:
                return {"servers": sorted(self.server_links)}
        raise KeyError("unknown command " + cmd)


class ServerLink:
    """A waiting server's cloud link: keep-alives out; connect requests out
    and the server's connect info, reports in."""

    def __init__(self, svc, conn, pair_id, key, s):
        self.svc, self.conn, self.key, self.s = svc, conn, key, s
        self.pair_ids = [pid for pid, w in svc.state.waiting.items() if w["session_key"] == key] or [pair_id]
        self.send_lock = threading.Lock()
        self.infos = []
        self.cond = threading.Condition()
        self.closed = False
        self.silent = False

    def send(self, data):
        with self.send_lock:
            self.conn.sendall(data)

    def run(self):
        with self.svc.lock:
            for pid in self.pair_ids:
                self.svc.server_links[pid] = self
        self.svc.note("server_waiting", pair_ids=self.pair_ids)
        threading.Thread(target=self._keepalive, daemon=True).start()
        try:
            while True:
                data = recv_exact(self.conn, 64, None)
                if data is None:
                    break
                plain = wm.cbc_decrypt(self.key, self.s, data)
                if struct.unpack("<I", plain[:4])[0] == wm.VERSION:
                    with self.cond:
                        self.infos.append(wm.parse_connect_info(plain))
                        self.cond.notify_all()
                else:
                    self.svc.note("session_report", **wm.parse_session_report(plain))
        except OSError:
            pass
        self.closed = True
        with self.svc.lock:
            for pid in self.pair_ids:
                if self.svc.server_links.get(pid) is self:
                    del self.svc.server_links[pid]
        self.svc.note("server_link_closed")
        with self.cond:
            self.cond.notify_all()

    def _keepalive(self):
        while not self.closed and not self.svc.stop.is_set():
            time.sleep(self.svc.keepalive_seconds)
            if self.silent or self.closed:
                continue
            try:
                self.send(wm.build_wait(keep_alive=True))
            except OSError:
                return

    def introduce(self, pair_id, con_id, client_info, client_token):
        """One connect request to the server; -> (answer to the client, answer to the server)."""
        k = self.svc.state.take_knob("cloud_wait")
        mode = k.mode if k else ""
        if mode == "silent":
            self.silent = True
        if mode == "drop":
            self.conn.shutdown(socket.SHUT_RDWR)
            return wm.build_peer_info(status=2), None
        if mode == "wrong_token":
            self.send(wm.build_wait(token=os.urandom(16)))
        token = wm.pair_token(pair_id, self.key, self.s)
        req = wm.build_wait(token=token)
        if mode == "split":
            self.send(req[:20])
            time.sleep(0.3)
            self.send(req[20:])
        else:
            self.send(req)
        with self.cond:
            end = time.time() + 20
            while not self.infos and not self.closed and time.time() < end:
                self.cond.wait(0.5)
            if not self.infos:
                return wm.build_peer_info(status=2), None
            sinfo = self.infos.pop(0)
        self.svc.note("server_info", nat=sinfo["nat"], relay_id=sinfo["relay_id"])
        peer_k = self.svc.state.take_knob("cloud_peer")
        pmode = peer_k.mode if peer_k else ""
        status = peer_k.code if pmode == "status" else 0
        kind = int(peer_k.value) if pmode == "kind" else 0
        flags = int(peer_k.value) if pmode == "flags" else 0
        error = peer_k.value.encode() if pmode == "error" else b""
        relay = (pmode == "relay" or client_info["nat"] in (3, 4, 6, 7) or sinfo["nat"] in (3, 4)
                 or client_info["relay_id"] or sinfo["relay_id"])
        relay_fields = {}
        if relay:
            # A relayed tunnel's kind is the NAT code that made it relayed.
            if pmode != "kind":
                kind = client_info["nat"] or sinfo["nat"] or 3
            with self.svc.lock:
                self.svc.relay_tokens[client_token] = con_id
                self.svc.relay_tokens[token] = con_id
            relay_fields = {"relay_id": 1, "relay_addr": socket.inet_aton(self.svc.host),
                            "relay_port": self.svc.relay_srv.getsockname()[1]}

        def public(info):
            if info["public_addr"] != b"\0" * 4:
                return info["public_addr"], info["public_port"]
            return info["local_addr"], info["local_port"]
        punch_k = self.svc.state.take_knob("punch")
        local_only = punch_k is not None and punch_k.mode == "local_only"
        c_pub = (client_info["local_addr"], client_info["local_port"]) if local_only else public(client_info)
        s_pub = (sinfo["local_addr"], sinfo["local_port"]) if local_only else public(sinfo)
        to_client = wm.build_peer_info(status=status, con_id=con_id, public_addr=s_pub[0], public_port=s_pub[1],
                                       local_addr=sinfo["local_addr"], local_port=max(sinfo["local_port"], 0),
                                       flags=flags, tunnel_kind=kind, error=error, **relay_fields)
        to_server = wm.build_peer_info(status=status, con_id=con_id, public_addr=c_pub[0], public_port=c_pub[1],
                                       local_addr=client_info["local_addr"],
                                       local_port=max(client_info["local_port"], 0), flags=flags,
                                       tunnel_kind=kind, **relay_fields)
        self.send(wm.cbc_encrypt(self.key, self.s, to_server))
        self.svc.note("introduced", con_id=con_id, relay=bool(relay), status=status)
        return to_client, to_server


def start(double, values, host="127.0.0.1", host2="127.0.0.2"):
    """Starts the WAN services beside the request API; -> the ports for the ready line."""
    marker_text = values.get("peer_check_marker", "0")
    marker = int(marker_text, 0)
    svc = WanServices(double.state, values["builtin_key_bytes"], marker, host, host2)
    # The service's ports, when the deployment values name them.
    for name, key in (("link", "cloud_link_port"), ("address", "address_server_port"),
                      ("probe", "restart_probe_port")):
        if values.get(key):
            svc.ports[name] = int(values[key])
    svc.hook_request_api(double.api)
    double.wan = svc
    ports = svc.start()
    with double.state.lock:
        double.state.ping1, double.state.ping2 = host, host2
    return ports
