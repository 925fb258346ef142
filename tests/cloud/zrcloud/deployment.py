"""Reads a deployment file: one "name = value" per line, "#" comments.

The same format the program reads; the double needs the built-in key (32 hex
digits) and the cloud host. Unknown names are kept, not refused, so the double
keeps working when the program learns new values.
"""


class DeploymentError(Exception):
    pass


def parse_deployment(text):
    values = {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if "=" not in line:
            raise DeploymentError("line %d: expected name = value" % number)
        name, value = line.split("=", 1)
        name, value = name.strip(), value.strip()
        if name in values:
            raise DeploymentError("line %d: %s given twice" % (number, name))
        values[name] = value
    key = values.get("builtin_key", "")
    try:
        key_bytes = bytes.fromhex(key)
    except ValueError:
        key_bytes = b""
    if len(key_bytes) != 16:
        raise DeploymentError("builtin_key must be 32 hexadecimal digits")
    values["builtin_key_bytes"] = key_bytes
    return values


def load_deployment(path):
    with open(path, "r", encoding="utf-8") as f:
        return parse_deployment(f.read())


def write_deployment(path, cloud_host, builtin_key, peer_check_marker=0x5A3C1E0F,
                     web_site="https://www.example.test", cloud_domain="cloud.example.test",
                     link_host_name="link-0123456789ab.test"):
    """Writes a deployment file for tests and the demo (values are test values)."""
    if len(link_host_name) != 22:
        raise ValueError("link_host_name must have 22 characters")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# test deployment values\n")
        f.write("cloud_host = %s\n" % cloud_host)
        f.write("builtin_key = %s\n" % builtin_key.hex())
        f.write("peer_check_marker = 0x%08X\n" % peer_check_marker)
        f.write("web_site = %s\n" % web_site)
        f.write("cloud_domain = %s\n" % cloud_domain)
        f.write("link_host_name = %s\n" % link_host_name)
