"""The cloud request API: GET /dev/<name>?<enciphered query>.

A request's query is the built-in-key text cipher of
"rand=..&ver=1831&os=..&osver=..&code=..&<own parameters>". Every answer is
either a plain "err=..." text (the query could not be read) or the
enciphered "key=value&..." list of the request. `handle()` works out the
answer (status, body) from the state; the HTTP layer (server.py) applies
the failure knobs and sends it. Every request is recorded with its plain
query and plain answer.
"""
import os
import random
import re

from . import textcipher

PROTOCOL_VERSION = "1831"
REQUESTS = ("client_pairing", "client_connect", "end_connect", "server_wait", "server_pairing",
            "end_connect_svr", "remove_pairing")
# The parameters each request carries after the envelope, in order.
PARAMETERS = {
    "client_pairing": ("seq", "deviceId", "cliName", "hwId"),
    "client_connect": ("seq", "pairId", "key", "deviceId"),
    "end_connect": ("seq", "pairId", "conId", "tunFlags", "tunSvrId", "upMb", "downMb", "msg"),
    "remove_pairing": ("seq", "pairId", "key"),
    "server_wait": ("seq", "deviceId", "pairId", "key", "flags"),
    "server_pairing": ("seq", "deviceId", "pairCode", "flags", "svrName", "hwId"),
    "end_connect_svr": ("seq", "pairId", "conId", "msg"),
}
ENVELOPE = ("rand", "ver", "os", "osver", "code")
CLIENT_SIDE = {"client_pairing", "client_connect", "end_connect"}


class Answer:
    def __init__(self, status=200, fields=None, plain=None):
        self.status = status
        self.fields = fields      # list of (key, value): enciphered answer
        self.plain = plain        # plain body text ("err=...")

    def text(self):
        if self.plain is not None:
            return self.plain
        return "&".join("%s=%s" % kv for kv in self.fields)


def error(text, code=0):
    fields = [("err", text)]
    if code:
        fields.append(("errCode", str(code)))
    return Answer(fields=fields)


def parse_items(text):
    """key=value items joined by "&", split at the first "=", nothing decoded."""
    items = []
    for part in text.split("&") if text else []:
        if "=" in part:
            k, v = part.split("=", 1)
            items.append((k, v))
    return items


def to_int(text, default=None):
    return int(text) if re.fullmatch(r"-?[0-9]+", text or "") else default


class RequestApi:
    def __init__(self, state, settings=None):
        self.state = state
        # Values the service hands out (tests may change them via the control endpoint).
        self.settings = {"tafter": "0", "tsend": "0", "trecv": "0"}
        self.settings.update(settings or {})

    # --- entry point -------------------------------------------------------
    def handle(self, path, query):
        """-> (Answer, log entry) for GET path?query."""
        m = re.fullmatch(r"/dev/([A-Za-z_]+)", path)
        if path == "/dev/install.php":
            return self.install(query)
        if not m or m.group(1) not in REQUESTS:
            return Answer(status=404, plain="not found"), {"name": path, "problem": "unknown path"}
        name = m.group(1)
        entry = {"name": name, "cipher": query}
        try:
            plain = textcipher.decrypt_text(self.state.key, query).decode("utf-8")
        except (textcipher.CipherError, UnicodeDecodeError) as e:
            entry["problem"] = "query does not decrypt: %s" % e
            return Answer(plain="err=Invalid request."), entry
        entry["query"] = plain
        items = parse_items(plain)
        keys = [k for k, _ in items]
        expected = list(ENVELOPE) + list(PARAMETERS[name])
        fields = dict(items)
        entry["fields"] = fields
        if keys != expected:
            entry["problem"] = "fields %s, expected %s" % (keys, expected)
            return error("Invalid request parameters."), entry
        problem = self.check_envelope(fields)
        if problem:
            entry["problem"] = problem
            return error("Invalid request: %s." % problem), entry
        side = "cli" if name in CLIENT_SIDE else "svr"
        seq = to_int(fields["seq"])
        if seq is None:
            entry["problem"] = "seq is not a number"
            return error("Invalid request parameters."), entry
        identity = fields.get("hwId") or fields.get("pairId") or ""
        if name == "remove_pairing":
            side = "any"
        entry["seq_grew"] = self.state.note_seq(side, identity, seq)
        answer = getattr(self, name)(fields, entry)
        return answer, entry

    def check_envelope(self, f):
        if not re.fullmatch(r"[1-9]{6}", f["rand"]):
            return "rand is not six digits 1..9"
        if f["ver"] != PROTOCOL_VERSION:
            return "version %s" % f["ver"]
        if not f["os"]:
            return "no os"
        if to_int(f["osver"]) is None:
            return "osver is not a number"
        if not re.fullmatch(r"[A-Z0-9._-]{0,60}", f["code"]):
            return "bad debug code"
        if f.get("deviceId", "") != "":
            return "deviceId is not empty"
        return ""

    def session(self, **extra):
        key = os.urandom(16)
        return key, textcipher.b64m_encode(key)

    # --- the requests ------------------------------------------------------
    def client_pairing(self, f, entry):
        if len(f["hwId"]) != 7:
            return error("Invalid device id.")
        try:
            cli_name = textcipher.b64m_decode_text(f["cliName"])
        except Exception:
            return error("Invalid device name.")
        p = self.state.new_pending(cli_name, f["hwId"])
        entry["pair_id"] = p["pair_id"]
        return Answer(fields=[("sessionKey", textcipher.b64m_encode(p["session_key"])),
                              ("iceServerAddr", self.state.link_address),
                              ("pairCode", str(p["code"])), ("pairId", str(p["pair_id"]))])

    def server_pairing(self, f, entry):
        if not re.fullmatch(r"[0-9]{6}", f["pairCode"]) or f["flags"] != "0" or len(f["hwId"]) != 7:
            return error("Invalid pairing request.")
        try:
            svr_name = textcipher.b64m_decode_text(f["svrName"])
        except Exception:
            return error("Invalid device name.")
        p = self.state.complete_pairing(int(f["pairCode"]), svr_name, f["hwId"])
        if p is None:
            return error("Invalid pairing code.", 404)
        entry["pair_id"] = p["pair_id"]
        return Answer(fields=[("sessionKey", textcipher.b64m_encode(p["svr_session_key"])),
                              ("iceServerAddr", self.state.link_address),
                              ("pairId", str(p["pair_id"])),
                              ("pairKey", textcipher.b64m_encode(p["pair_key"])),
                              ("cliName", textcipher.b64m_encode_text(p["cli_name"])),
                              ("hwId", p["cli_hw_id"])])

    def key_matches(self, pairing, key_hash):
        return pairing is not None and textcipher.short_hash_id(
            textcipher.b64m_encode(pairing["pair_key"])) == key_hash

    def server_wait(self, f, entry):
        ids = f["pairId"].split("|") if f["pairId"] else []
        keys = f["key"].split("|") if f["key"] else []
        if not ids or len(ids) != len(keys) or f["flags"] not in ("0", "1"):
            return error("Invalid request parameters.")
        valid = []
        for pid_text, key_hash in zip(ids, keys):
            pid = to_int(pid_text)
            if pid is not None and self.key_matches(self.state.pairing(pid), key_hash):
                valid.append(pid)
        entry["valid_pair_ids"] = valid
        if not valid:
            return error("No valid pairing found. Please pair again.", 401)
        key, key_text = self.session()
        self.state.set_waiting(valid, int(f["flags"]), key)
        return Answer(fields=[("sessionKey", key_text), ("iceServerAddr", self.state.link_address),
                              ("ping1", self.state.ping1), ("ping2", self.state.ping2)])

    def client_connect(self, f, entry):
        pid = to_int(f["pairId"])
        pairing = self.state.pairing(pid) if pid is not None else None
        if not self.key_matches(pairing, f["key"]):
            return error("Invalid pairing. Please pair again.", 401)
        waiting = self.state.waiting_for(pid)
        if waiting is None:
            return error("VPN server is not online.", 413)
        con_id = self.state.new_connection(pid)
        entry["con_id"] = con_id
        key, key_text = self.session()
        return Answer(fields=[("sessionKey", key_text), ("iceServerAddr", self.state.link_address),
                              ("conId", str(con_id)), ("serverCode", "S%06d" % random.randint(0, 999999)),
                              ("tafter", self.settings["tafter"]), ("tsend", self.settings["tsend"]),
                              ("trecv", self.settings["trecv"]),
                              ("ping1", self.state.ping1), ("ping2", self.state.ping2),
                              ("flags", str(waiting["flags"] & 1))])

    def report(self, f, entry, side):
        try:
            entry["msg_text"] = textcipher.b64m_decode_text(f["msg"])
        except Exception:
            entry["problem"] = "msg is not modified base64"
            return error("Invalid request parameters.")
        report = {k: f[k] for k in f if k not in ENVELOPE}
        report["msg_text"] = entry["msg_text"]
        con_id = to_int(f["conId"], 0)
        entry["known_connection"] = self.state.end_connection(con_id, side, report)
        return Answer(fields=[("ok", "1")])

    def end_connect(self, f, entry):
        return self.report(f, entry, "cli")

    def end_connect_svr(self, f, entry):
        return self.report(f, entry, "svr")

    def remove_pairing(self, f, entry):
        pid = to_int(f["pairId"])
        pairing = self.state.pairing(pid) if pid is not None else None
        if not self.key_matches(pairing, f["key"]):
            return error("Invalid pairing.", 401)
        self.state.remove_pairing(pid)
        return Answer(fields=[("ok", "1")])

    def install(self, query):
        entry = {"name": "install.php", "query": query}
        m = re.fullmatch(r"err=t(-?[0-9]+)", query)
        if not m:
            entry["problem"] = "expected err=t<number>"
        else:
            entry["install_error"] = int(m.group(1))
            with self.state.lock:
                self.state.installs.append(int(m.group(1)))
        return Answer(plain="ok"), entry


