"""The test-control endpoint: GET /control/<command>?<query> on the double's
own HTTPS server (never under /dev/, so the program cannot reach it by
accident). Answers are plain texts; lists are one item per line.

  quit                           stop the double
  reset                          forget every pairing, knob and logged request
  knob?request=&mode=&value=&code=&count=&answer=
                                 arm a failure (see server.py for the modes);
                                 count 0 keeps it armed; with answer= the
                                 body is that key=value text, enciphered
                                 (e.g. a delayed answer that tests can tell)
  count?name=                    number of recorded requests (of that name)
  wait?name=&count=&timeout=     wait until that many are recorded; "1" or "0"
  queries?name=                  their plain queries, one per line
  log?name=                      the recorded entries as JSON lines
  state                          the service's state as JSON
  seed_pairing?pair_key=&pair_id=&cli_hw_id=&svr_hw_id=
                                 add a finished pairing; answers the pair id
  pending?cli_name=&hw_id=       a client's pending pairing, as client_pairing
                                 makes it; answers "<code> <pair id>"
  pair_key?pair_id=              the pairing's key as the client keeps it
                                 (modified base64), "" when not paired
  set?tafter=&tsend=&trecv=&ping1=&ping2=&link=
                                 values the service hands out
"""
import json
import time
from urllib.parse import parse_qs

from . import textcipher
from .state import Knob


def _args(query):
    return {k: v[-1] for k, v in parse_qs(query, keep_blank_values=True).items()}


def handle(double, command, query):
    a = _args(query)
    state = double.state
    if command == "quit":
        double.stop.set()
        return 200, "ok"
    if command == "reset":
        state.reset()
        return 200, "ok"
    if command == "knob":
        state.arm(Knob(a.get("request", "*"), a.get("mode", ""), a.get("value", ""),
                       int(a.get("code", "0") or 0), int(a.get("count", "1") or 0), a.get("answer")))
        return 200, "ok"
    if command == "count":
        return 200, str(len(state.log(a.get("name"))))
    if command == "wait":
        deadline = time.time() + min(float(a.get("timeout", "10")), 60)
        want = int(a.get("count", "1"))
        while time.time() < deadline:
            if len(state.log(a.get("name"))) >= want:
                return 200, "1"
            time.sleep(0.02)
        return 200, "0"
    if command == "queries":
        return 200, "".join(e.get("query", "") + "\n" for e in state.log(a.get("name")))
    if command == "log":
        return 200, "".join(json.dumps(e, sort_keys=True) + "\n" for e in state.log(a.get("name")))
    if command == "state":
        return 200, json.dumps(state.snapshot(), sort_keys=True)
    if command == "seed_pairing":
        key = textcipher.b64m_decode(a["pair_key"])
        pid = state.add_pairing(key, cli_hw_id=a.get("cli_hw_id", "cliHwId"), svr_hw_id=a.get("svr_hw_id", "svrHwId"),
                                pair_id=int(a["pair_id"]) if a.get("pair_id") else None)
        return 200, str(pid)
    if command == "pending":
        p = state.new_pending(a.get("cli_name", "client"), a.get("hw_id", "cliHwId"))
        return 200, "%d %d" % (p["code"], p["pair_id"])
    if command == "pair_key":
        p = state.pairing(int(a.get("pair_id", "0") or 0))
        return 200, textcipher.b64m_encode(p["pair_key"]) if p else ""
    if command == "set":
        for k in ("tafter", "tsend", "trecv"):
            if k in a:
                double.api.settings[k] = a[k]
        with state.lock:
            state.ping1 = a.get("ping1", state.ping1)
            state.ping2 = a.get("ping2", state.ping2)
            state.link_address = a.get("link", state.link_address)
        return 200, "ok"
    return 404, "unknown control command"
