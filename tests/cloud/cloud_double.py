#!/usr/bin/python3
"""Test double of the cloud service (run with Debian's /usr/bin/python3).

  cloud_double.py --deployment FILE --state-dir DIR [--port N] [--max-seconds S]
                  [--exit-on-stdin-eof]

Makes its own test CA and server certificate in DIR, reads the built-in key
from the deployment file, serves the request API over HTTPS on 127.0.0.1
and prints one JSON line when ready:
  {"https_port": N, "wrong_name_port": M, "ca_file": "DIR/ca.pem", "ca_der": ...,
   "log_file": ..., "pid": ...}
(wrong_name_port serves the same API with a certificate for another name)
(also written to DIR/ready.json). Every request is appended to
DIR/requests.jsonl. It stops on SIGTERM/SIGINT, after --max-seconds, when a
file DIR/stop appears, on GET /control/quit, or,
with --exit-on-stdin-eof, when its standard input closes (its parent died).

Further services of the cloud side (cloud link, address servers, relay) are
started here beside the request API, sharing the same state.
"""
import argparse
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrcloud import deployment, request_api, server, state, tlsca  # noqa: E402


class Double:
    def __init__(self, state_, api):
        self.state, self.api = state_, api
        self.stop = threading.Event()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--deployment", required=True)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--max-seconds", type=float, default=900)
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--link-address", default="127.0.0.1")
    args = p.parse_args(argv)

    values = deployment.load_deployment(args.deployment)
    os.makedirs(args.state_dir, exist_ok=True)
    ca_file, cert_file, key_file = tlsca.make_identity(args.state_dir)
    log_file = os.path.join(args.state_dir, "requests.jsonl")
    open(log_file, "w").close()
    st = state.CloudState(values["builtin_key_bytes"], log_file=log_file, link_address=args.link_address)
    double = Double(st, request_api.RequestApi(st))
    https = server.start_https(double, cert_file, key_file, args.port)
    # The same service behind a certificate for another name (host-check tests).
    wrong = server.start_https(double, os.path.join(args.state_dir, "wrong_name.pem"),
                               os.path.join(args.state_dir, "wrong_name.key"), 0)

    ready = {"https_port": https.server_address[1], "ca_file": ca_file,
             "ca_der": os.path.join(args.state_dir, "ca.der"),
             "wrong_name_port": wrong.server_address[1],
             "log_file": log_file, "pid": os.getpid()}
    # The WAN services: cloud link, address servers, relay, restarter probe.
    from zrcloud import wan_services  # noqa: E402
    ready.update(wan_services.start(double, values))
    with open(os.path.join(args.state_dir, "ready.json"), "w") as f:
        json.dump(ready, f)
    print(json.dumps(ready), flush=True)

    signal.signal(signal.SIGTERM, lambda *a: double.stop.set())
    signal.signal(signal.SIGINT, lambda *a: double.stop.set())
    if args.exit_on_stdin_eof:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            double.stop.set()
        threading.Thread(target=watch, daemon=True).start()
    # A file named "stop" in the state folder ends the double too (for
    # parents that cannot signal it, such as a program under wine).
    stop_file = os.path.join(args.state_dir, "stop")
    deadline = time.monotonic() + args.max_seconds
    while not double.stop.wait(0.2):
        if os.path.exists(stop_file) or time.monotonic() > deadline:
            break
    double.stop.set()
    for srv in (https, wrong):
        srv.shutdown()
        srv.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
