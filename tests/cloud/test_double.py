#!/usr/bin/python3
"""Self-test of the cloud double: starts it as a separate process and walks
every request of the API over verified HTTPS, as the program would send them.
Run: /usr/bin/python3 -m unittest tests/cloud/test_double.py
"""
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from zrcloud import deployment, textcipher, wan_services  # noqa: E402
from zrcloud import wan_messages as wm  # noqa: E402

KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
MARKER = 0x5A3C1E0F  # write_deployment's handshake marker


class DoubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zr-cloud-double-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        dep = os.path.join(cls.dir, "zorvane.deploy")
        deployment.write_deployment(dep, "localhost", KEY)
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cloud_double.py"), "--deployment", dep,
                                     "--state-dir", os.path.join(cls.dir, "state"), "--max-seconds", "120",
                                     "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.ready = json.loads(cls.proc.stdout.readline())
        cls.ctx = ssl.create_default_context(cafile=cls.ready["ca_file"])
        cls.base = "https://localhost:%d" % cls.ready["https_port"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(10)

    def setUp(self):
        self.get("/control/reset")
        self.seq = 0

    def get(self, path):
        with urllib.request.urlopen(self.base + path, context=self.ctx, timeout=10) as r:
            return r.status, r.read().decode()

    def request(self, name, params):
        self.seq += 1
        query = "rand=123456&ver=1831&os=Windows&osver=10&code=&" + params
        status, body = self.get("/dev/%s?%s" % (name, textcipher.encrypt_text(KEY, query)))
        self.assertEqual(status, 200)
        if body.startswith("err="):
            return {"plain": body}
        return dict(kv.split("=", 1) for kv in textcipher.decrypt_text(KEY, body).decode().split("&"))

    def test_pairing_connect_and_reports(self):
        a = self.request("client_pairing", "seq=1&deviceId=&cliName=%s&hwId=cliHw01"
                         % textcipher.b64m_encode_text("laptop"))
        self.assertEqual(len(textcipher.b64m_decode(a["sessionKey"])), 16)
        s = self.request("server_pairing", "seq=1&deviceId=&pairCode=%s&flags=0&svrName=%s&hwId=svrHw01"
                         % (a["pairCode"], textcipher.b64m_encode_text("desk")))
        self.assertEqual(s["pairId"], a["pairId"])
        self.assertEqual(textcipher.b64m_decode_text(s["cliName"]), "laptop")
        self.assertEqual(s["hwId"], "cliHw01")
        key_hash = textcipher.short_hash_id(s["pairKey"])
        # Not waiting yet: 413.
        c = self.request("client_connect", "seq=2&pairId=%s&key=%s&deviceId=" % (a["pairId"], key_hash))
        self.assertEqual(c["errCode"], "413")
        w = self.request("server_wait", "seq=2&deviceId=&pairId=%s|77&key=%s|zzzzzzz&flags=1"
                         % (a["pairId"], key_hash))
        self.assertIn("ping1", w)
        c = self.request("client_connect", "seq=3&pairId=%s&key=%s&deviceId=" % (a["pairId"], key_hash))
        self.assertEqual(c["flags"], "1")
        con = c["conId"]
        r = self.request("end_connect", "seq=4&pairId=%s&conId=%s&tunFlags=0&tunSvrId=0&upMb=1&downMb=2&msg=%s"
                         % (a["pairId"], con, textcipher.b64m_encode_text("bye")))
        self.assertEqual(r, {"ok": "1"})
        self.request("end_connect_svr", "seq=3&pairId=%s&conId=%s&msg=" % (a["pairId"], con))
        st = json.loads(self.get("/control/state")[1])
        self.assertEqual(len(st["connections"][con]["reports"]), 2)
        bad = self.request("remove_pairing", "seq=5&pairId=%s&key=wrong00" % a["pairId"])
        self.assertEqual(bad["errCode"], "401")
        self.request("remove_pairing", "seq=5&pairId=%s&key=%s" % (a["pairId"], key_hash))
        self.assertEqual(json.loads(self.get("/control/state")[1])["pairings"], {})
        self.assertEqual(self.get("/control/count?name=client_connect")[1], "2")

    def test_bad_queries_and_install(self):
        status, body = self.get("/dev/client_connect?notacipher")
        self.assertEqual(body, "err=Invalid request.")
        a = self.request("client_connect", "seq=1&pairId=5&deviceId=")
        self.assertIn("err", a)
        self.assertEqual(self.get("/dev/install.php?err=t7")[1], "ok")
        self.assertEqual(json.loads(self.get("/control/state")[1])["installs"], [7])

    def test_knobs(self):
        self.get("/control/knob?request=client_connect&mode=err&value=Down.&code=7")
        self.assertEqual(self.request("client_connect", "seq=1&pairId=5&key=x&deviceId="),
                         {"plain": "err=Down.&errCode=7"})
        self.get("/control/knob?request=*&mode=http&code=404")
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.request("server_wait", "seq=1&deviceId=&pairId=1&key=k&flags=0")
        self.assertEqual(e.exception.code, 404)
        self.get("/control/knob?request=*&mode=err_enc&value=Nope&code=5")
        self.assertEqual(self.request("server_wait", "seq=2&deviceId=&pairId=1&key=k&flags=0"),
                         {"err": "Nope", "errCode": "5"})

    def open_link(self, role, pair_id, session_key):
        """A cloud link opened as the program opens it; -> (socket, S)."""
        sock = socket.create_connection(("127.0.0.1", self.ready["link_port"]), 10)
        self.addCleanup(sock.close)
        r = os.urandom(16)
        v = struct.pack("<IIiI", MARKER, role, pair_id, 0)
        sock.sendall(wm.build_hello(KEY, v, "link-0123456789ab.test", r))
        reply = wan_services.recv_exact(sock, 144, 10)
        secret = wm.parse_reply_secret(KEY, r, reply)
        sock.sendall(wm.build_finish(wm.pair_token(pair_id, session_key, secret) + bytes(32)))
        return sock, secret

    def assert_silent(self, sock, seconds=1.0):
        sock.settimeout(seconds)
        with self.assertRaises(socket.timeout):
            sock.recv(1, socket.MSG_PEEK)

    def test_pairing_link_sends_the_registered_key_then_waits_for_the_server(self):
        a = self.request("client_pairing", "seq=1&deviceId=&cliName=%s&hwId=cliHw01"
                         % textcipher.b64m_encode_text("Laptop"))
        pair_id, key = int(a["pairId"]), textcipher.b64m_decode(a["sessionKey"])
        link, secret = self.open_link(1, pair_id, key)
        self.assert_silent(link)  # nothing before the server device accepted the code
        s = self.request("server_pairing", "seq=1&deviceId=&pairCode=%s&flags=0&svrName=%s&hwId=svrHw01"
                         % (a["pairCode"], textcipher.b64m_encode_text("Desktop")))
        first = wan_services.recv_exact(link, 128, 5)
        self.assertEqual(wm.cbc_decrypt(key, secret, first[16:32]), textcipher.b64m_decode(s["pairKey"]))
        self.assertEqual(first[56:63], b"svrHw01")
        self.assertEqual(first[64:71], b"Desktop")
        self.assert_silent(link)  # the second waits for the server's own link
        w = self.request("server_wait", "seq=2&deviceId=&pairId=%d&key=%s&flags=0"
                         % (pair_id, textcipher.short_hash_id(s["pairKey"])))
        self.open_link(2, pair_id, textcipher.b64m_decode(w["sessionKey"]))
        self.assertEqual(len(wan_services.recv_exact(link, 128, 5)), 128)


if __name__ == "__main__":
    unittest.main()
