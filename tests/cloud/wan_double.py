#!/usr/bin/python3
"""The double's WAN services on their own, for the C++ link tests:

  wan_double.py --key HEX --marker N [--host 127.0.0.1] [--host2 127.0.0.2]

prints one JSON line with the ports (link, relay, probe, address servers,
wan_control) and runs until its standard input closes.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrcloud import state, wan_services  # noqa: E402


class _Api:
    def client_connect(self, f, entry):
        raise KeyError("no request API here")


class _Double:
    pass


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--key", required=True)
    p.add_argument("--marker", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--host2", default="127.0.0.2")
    a = p.parse_args(argv)
    d = _Double()
    d.state = state.CloudState(bytes.fromhex(a.key))
    d.api = _Api()
    ports = wan_services.start(d, {"builtin_key_bytes": bytes.fromhex(a.key), "peer_check_marker": a.marker},
                               a.host, a.host2)
    print(json.dumps(ports), flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    d.wan.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
