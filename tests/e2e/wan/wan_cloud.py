#!/usr/bin/python3
"""The cloud service test double on addresses of the caller's choosing (the
cloud namespace of the WAN scenario, or loopback for the benchmark), with one
pairing seeded when asked:

  wan_cloud.py --deployment FILE --state-dir DIR --api-host A [--api-port 443]
               --link-host L --ping2-host P2 [--pair-id N --pair-key HEX]

Serves the request API over HTTPS on A (certificate from a fresh test CA in
DIR/ca.pem, for the address A), the cloud link, relay, probe and wan control
on L, the address servers on L and P2 (one port number; the ports the
deployment file names, else free ones). Prints one JSON line
with the ports when ready and runs until its standard input closes or it gets
SIGTERM. Every request goes to DIR/requests.jsonl.
"""
import argparse
import json
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cloud"))

from zrcloud import deployment, request_api, server, state, tlsca, wan_services  # noqa: E402


class Double:
    def __init__(self, state_, api):
        self.state, self.api = state_, api
        self.stop = threading.Event()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--deployment", required=True)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--api-host", required=True)
    p.add_argument("--api-port", type=int, default=443)
    p.add_argument("--link-host", required=True)
    p.add_argument("--ping2-host", required=True)
    p.add_argument("--pair-id", type=int, default=0)
    p.add_argument("--pair-key", default="")
    a = p.parse_args(argv)

    values = deployment.load_deployment(a.deployment)
    os.makedirs(a.state_dir, exist_ok=True)
    ca_file, cert_file, key_file = tlsca.make_identity(a.state_dir, names=("localhost",), addresses=(a.api_host,))
    log_file = os.path.join(a.state_dir, "requests.jsonl")
    open(log_file, "w").close()
    st = state.CloudState(values["builtin_key_bytes"], log_file=log_file, link_address=a.link_host)
    double = Double(st, request_api.RequestApi(st))
    https = server.start_https(double, cert_file, key_file, a.api_port, host=a.api_host)
    ready = {"https_port": https.server_address[1], "ca_file": ca_file, "pid": os.getpid()}
    ready.update(wan_services.start(double, values, a.link_host, a.ping2_host))
    if a.pair_key:
        st.add_pairing(bytes.fromhex(a.pair_key), cli_name="Laptop", svr_name="Desktop", pair_id=a.pair_id)
    with open(os.path.join(a.state_dir, "ready.json"), "w") as f:
        json.dump(ready, f)
    print(json.dumps(ready), flush=True)

    signal.signal(signal.SIGTERM, lambda *x: double.stop.set())
    signal.signal(signal.SIGINT, lambda *x: double.stop.set())

    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        double.stop.set()
    threading.Thread(target=watch, daemon=True).start()
    double.stop.wait()
    double.wan.close()
    https.shutdown()
    https.server_close()
    return 0


if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.stdout.flush()
    # Not sys.exit: the stdin watcher may still sit in a read, which makes
    # interpreter shutdown abort.
    os._exit(code)
