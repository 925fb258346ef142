"""The cloud service's state, shared by every service of the double.

Keeps what a real service keeps: devices (by hardware id), pending pairing
codes, pairings (id, 16-byte pairing key, both devices), servers that wait for
their clients, connections (connection ids) and the last sequence number of
each requester; and what a test needs: a log of every request (in memory and,
when asked, as JSON lines in a file) and the failure knobs. One lock guards
it all; every method takes it, so handler threads may call any of them.
"""
import json
import os
import random
import threading
import time


class Knob:
    """One armed failure: `mode` for requests named `request` ("*": any)."""

    def __init__(self, request, mode, value="", code=0, count=1, answer=None):
        self.request, self.mode, self.value, self.code, self.count = request, mode, value, code, count
        self.answer = answer  # plain key=value text sent enciphered instead of the real answer


class CloudState:
    def __init__(self, builtin_key, log_file=None, link_address="127.0.0.1",
                 ping1="127.0.0.1", ping2="127.0.0.2"):
        self.key = builtin_key
        self.lock = threading.Lock()
        self.log_file = log_file
        self.link_address = link_address
        self.ping1, self.ping2 = ping1, ping2
        self.reset()

    def reset(self):
        with self.getlock():
            self.requests = []          # every request, in arrival order
            self.knobs = []
            self.pending = {}           # pairing code -> pending client pairing
            self.pairings = {}          # pair id -> pairing
            self.waiting = {}           # pair id -> {"flags", "session_key", "since"}
            self.connections = {}       # connection id -> connection
            self.last_seq = {}          # (side, identity) -> last sequence number
            self.next_pair_id = random.randint(1000, 5000)
            self.next_con_id = random.randint(100000, 900000)
            self.installs = []

    def getlock(self):
        return self.lock

    # --- request log -------------------------------------------------------
    def record(self, entry):
        entry = dict(entry)
        entry["time"] = time.time()
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, sort_keys=True) + "\n")
        return entry

    def log(self, name=None):
        with self.lock:
            return [dict(r) for r in self.requests if name in (None, "", r.get("name"))]

    # --- failure knobs -----------------------------------------------------
    def arm(self, knob):
        with self.lock:
            self.knobs.append(knob)

    def take_knob(self, name):
        """The first knob that applies to this request, used up by one."""
        with self.lock:
            for k in self.knobs:
                if k.request in ("*", name):
                    if k.count > 0:
                        k.count -= 1
                        if k.count == 0:
                            self.knobs.remove(k)
                    return k
        return None

    # --- sequence numbers --------------------------------------------------
    def note_seq(self, side, identity, seq):
        """Remembers the requester's sequence number; False when it did not grow."""
        with self.lock:
            key = (side, str(identity))
            last = self.last_seq.get(key)
            self.last_seq[key] = seq
            return last is None or seq > last

    # --- pairings ----------------------------------------------------------
    def new_pending(self, cli_name, hw_id):
        with self.lock:
            while True:
                code = random.randint(100000, 999999)
                if code not in self.pending:
                    break
            pair_id = self.next_pair_id
            self.next_pair_id += random.randint(1, 7)
            entry = {"code": code, "pair_id": pair_id, "cli_name": cli_name, "cli_hw_id": hw_id,
                     "session_key": os.urandom(16), "since": time.time()}
            self.pending[code] = entry
            return dict(entry)

    def complete_pairing(self, code, svr_name, svr_hw_id):
        with self.lock:
            entry = self.pending.pop(code, None)
            if entry is None:
                return None
            pairing = {"pair_id": entry["pair_id"], "pair_key": os.urandom(16),
                       "cli_name": entry["cli_name"], "cli_hw_id": entry["cli_hw_id"],
                       "svr_name": svr_name, "svr_hw_id": svr_hw_id,
                       "cli_session_key": entry["session_key"], "svr_session_key": os.urandom(16)}
            self.pairings[pairing["pair_id"]] = pairing
            return dict(pairing)

    def pairing(self, pair_id):
        with self.lock:
            p = self.pairings.get(pair_id)
            return dict(p) if p else None

    def remove_pairing(self, pair_id):
        with self.lock:
            self.waiting.pop(pair_id, None)
            return self.pairings.pop(pair_id, None) is not None

    def add_pairing(self, pair_key, cli_name="client", cli_hw_id="cliHwId", svr_name="server",
                    svr_hw_id="svrHwId", pair_id=None):
        """Seeds a finished pairing (tests)."""
        with self.lock:
            if pair_id is None:
                pair_id = self.next_pair_id
                self.next_pair_id += 1
            self.pairings[pair_id] = {"pair_id": pair_id, "pair_key": pair_key, "cli_name": cli_name,
                                      "cli_hw_id": cli_hw_id, "svr_name": svr_name, "svr_hw_id": svr_hw_id,
                                      "cli_session_key": os.urandom(16), "svr_session_key": os.urandom(16)}
            return pair_id

    # --- waiting servers and connections -----------------------------------
    def set_waiting(self, pair_ids, flags, session_key):
        with self.lock:
            for pid in pair_ids:
                self.waiting[pid] = {"flags": flags, "session_key": session_key, "since": time.time()}

    def waiting_for(self, pair_id):
        with self.lock:
            w = self.waiting.get(pair_id)
            return dict(w) if w else None

    def new_connection(self, pair_id):
        with self.lock:
            con_id = self.next_con_id
            self.next_con_id += random.randint(1, 9)
            self.connections[con_id] = {"con_id": con_id, "pair_id": pair_id, "open": True,
                                        "since": time.time(), "reports": []}
            return con_id

    def end_connection(self, con_id, side, report):
        with self.lock:
            con = self.connections.get(con_id)
            if con is None:
                return False
            con["reports"].append(dict(report, side=side))
            con["open"] = False
            return True

    def snapshot(self):
        with self.lock:
            return {"pairings": {str(k): {"pair_id": v["pair_id"], "cli_hw_id": v["cli_hw_id"],
                                          "svr_hw_id": v["svr_hw_id"], "cli_name": v["cli_name"],
                                          "svr_name": v["svr_name"]}
                                 for k, v in self.pairings.items()},
                    "pending": sorted(self.pending),
                    "waiting": sorted(self.waiting),
                    "connections": {str(k): {"pair_id": v["pair_id"], "open": v["open"],
                                             "reports": v["reports"]}
                                    for k, v in self.connections.items()},
                    "installs": list(self.installs)}
