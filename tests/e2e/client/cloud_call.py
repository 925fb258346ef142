#!/usr/bin/python3
"""One request or control call to the cloud double, as a device or a test would make it.

  cloud_call.py --deployment FILE --ca CA --base https://HOST[:PORT] dev NAME PARAMS
      prints the answer's key=value text (deciphered), or the plain "err=..." body
  cloud_call.py --deployment FILE --ca CA --base https://HOST[:PORT] control COMMAND [QUERY]
      prints the control endpoint's answer

The request carries the envelope every program request carries; the test uses
it to play the server device's server_pairing while the server road is the
test driver's.
"""
import argparse
import os
import random
import ssl
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cloud"))
from zrcloud import deployment, textcipher  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--deployment", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--base", required=True)
    p.add_argument("kind", choices=("dev", "control"))
    p.add_argument("name")
    p.add_argument("params", nargs="?", default="")
    a = p.parse_args(argv)
    key = deployment.load_deployment(a.deployment)["builtin_key_bytes"]
    ctx = ssl.create_default_context(cafile=a.ca)
    if a.kind == "dev":
        rand = "".join(random.choice("123456789") for _ in range(6))
        query = "rand=%s&ver=1831&os=Windows&osver=10&code=&%s" % (rand, a.params)
        url = "%s/dev/%s?%s" % (a.base, a.name, textcipher.encrypt_text(key, query))
    else:
        url = "%s/control/%s?%s" % (a.base, a.name, a.params)
    with urllib.request.urlopen(url, context=ctx, timeout=20) as r:
        body = r.read().decode()
    if a.kind == "dev" and not body.startswith("err="):
        body = textcipher.decrypt_text(key, body).decode()
    print(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
