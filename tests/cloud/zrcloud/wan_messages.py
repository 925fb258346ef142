"""The WAN message formats, written from their description (not from the
program's code): the link opening (LinkHello / LinkHelloReply / LinkFinish),
the cloud-link messages, the address-server query and the punching probe.

Integers are little-endian u32 unless said; an "address" is 4 bytes in
network order (socket.inet_aton). Encrypted messages are AES-128-CBC with no
padding over the whole message.
"""
import hashlib
import os
import socket
import struct
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SUITES = (0x002F, 0x0035, 0x0005, 0x000A, 0xC013, 0xC014, 0xC009, 0xC00A)
KEEP_ALIVE = 0x1111
VERSION = 1831
CHANGE_CIPHER_SPEC = bytes([0x14, 0x03, 0x01, 0x00, 0x01, 0x01])


def cbc_encrypt(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def cbc_decrypt(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return d.update(data) + d.finalize()


def pair_token(pair_id, key, iv):
    """MD5 of the pair id's four little-endian bytes, one CBC block under key and iv."""
    return cbc_encrypt(key, iv, hashlib.md5(struct.pack("<i", pair_id)).digest())


def addr_bytes(text):
    return socket.inet_aton(text)


def addr_text(b):
    return socket.inet_ntoa(b)


# --- link opening -------------------------------------------------------------
def build_hello(builtin_key, v, host_name, r=None, unix_time=None):
    r = r if r is not None else os.urandom(16)
    name = host_name.encode("ascii")
    body = bytearray()
    body += b"\x03\x01" + struct.pack(">I", int(time.time() if unix_time is None else unix_time) & 0xFFFFFFFF)
    body += os.urandom(28) + b"\x20" + r + cbc_encrypt(builtin_key, r, v)
    body += struct.pack(">H", 2 * len(SUITES)) + b"".join(struct.pack(">H", s) for s in SUITES)
    body += b"\x01\x00"
    ext = struct.pack(">HH", 0, len(name) + 5) + struct.pack(">HBH", len(name) + 3, 0, len(name)) + name
    body += struct.pack(">H", len(ext)) + ext
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + bytes(body)
    return b"\x16\x03\x01" + struct.pack(">H", len(hs)) + hs


def parse_hello(data):
    """-> dict(r, encrypted_v, host_name, time) or None when the shape is off."""
    if len(data) < 108 or data[0] != 0x16 or data[1:3] != b"\x03\x01":
        return None
    if struct.unpack(">H", data[3:5])[0] != len(data) - 5 or data[5] != 1:
        return None
    if int.from_bytes(data[6:9], "big") != len(data) - 9 or data[43] != 32:
        return None
    if struct.unpack(">H", data[76:78])[0] != 16:
        return None
    if tuple(struct.unpack(">8H", data[78:94])) != SUITES or data[94:96] != b"\x01\x00":
        return None
    name_len = struct.unpack(">H", data[105:107])[0]
    if 107 + name_len != len(data):
        return None
    return {"time": struct.unpack(">I", data[11:15])[0], "r": bytes(data[44:60]),
            "encrypted_v": bytes(data[60:76]), "host_name": data[107:].decode("ascii", "replace")}


def build_reply(builtin_key, r, s):
    out = bytearray(144)
    out[0:11] = bytes([0x16, 0x03, 0x01, 0x00, 0x50, 0x02, 0x00, 0x00, 0x4C, 0x03, 0x01])
    out[11:15] = os.urandom(4)
    out[15:31] = cbc_encrypt(builtin_key, r, s)
    out[31:43] = os.urandom(12)
    out[43] = 32
    out[44:76] = os.urandom(32)
    out[76:78] = b"\x00\x2f"
    out[78] = 0
    out[79:81] = b"\x00\x04"
    out[81:85] = b"\x00\x00\x00\x00"
    out[85:91] = CHANGE_CIPHER_SPEC
    out[91:96] = bytes([0x16, 0x03, 0x01, 0x00, 0x30])
    out[96:144] = os.urandom(48)
    return bytes(out)


def parse_reply_secret(builtin_key, r, reply):
    if len(reply) != 144:
        return None
    return cbc_decrypt(builtin_key, r, reply[15:31])


def build_finish(body48):
    return CHANGE_CIPHER_SPEC + bytes([0x16, 0x03, 0x01, 0x00, 0x30]) + body48


def parse_finish(data):
    if len(data) != 59 or data[:6] != CHANGE_CIPHER_SPEC or data[6:11] != bytes([0x16, 3, 1, 0, 0x30]):
        return None
    return data[11:]


# --- cloud-link messages ------------------------------------------------------
def parse_connect_info(plain):
    f = struct.unpack("<4I", plain[0:16])
    return {"version": f[0], "flags": f[1], "con_id": f[2], "nat": f[3],
            "public_addr": plain[16:20], "public_port": struct.unpack("<I", plain[20:24])[0],
            "local_addr": plain[24:28], "local_port": struct.unpack("<i", plain[28:32])[0],
            "relay_id": struct.unpack("<I", plain[36:40])[0]}


def build_connect_info(con_id=0, nat=0, public_addr=b"\0" * 4, public_port=0, local_addr=b"\0" * 4,
                       local_port=0, relay_id=0):
    out = struct.pack("<4I", VERSION, 0x10000, con_id, nat) + public_addr + struct.pack("<I", public_port)
    out += local_addr + struct.pack("<iII", local_port, 0, relay_id)
    return out + b"\0" * (64 - len(out))


def build_peer_info(status=0, con_id=0, device_type=0, public_addr=b"\0" * 4, public_port=0,
                    local_addr=b"\0" * 4, local_port=0, flags=0, relay_id=0, relay_addr=b"\0" * 4,
                    relay_port=0, tunnel_kind=0, error=b""):
    out = bytearray(128)
    struct.pack_into("<II", out, 8, status, con_id)
    struct.pack_into("<I", out, 20, device_type)
    out[32:36] = public_addr
    struct.pack_into("<I", out, 36, public_port)
    out[40:44] = local_addr
    struct.pack_into("<II", out, 44, local_port, flags)
    struct.pack_into("<I", out, 80, relay_id)
    out[84:88] = relay_addr
    struct.pack_into("<II", out, 88, relay_port, tunnel_kind)
    out[96:96 + min(len(error), 32)] = error[:32]
    return bytes(out)


def build_wait(keep_alive=False, token=b"\0" * 16, first=1):
    out = bytearray(64)
    struct.pack_into("<I", out, 0, KEEP_ALIVE if keep_alive else first)
    if not keep_alive:
        out[16:32] = token
    return bytes(out)


def parse_session_report(plain):
    kind = struct.unpack("<I", plain[4:8])[0]
    return {"kind": kind, "seconds": struct.unpack("<I", plain[12:16])[0],
            "bytes_from": struct.unpack("<Q", plain[16:24])[0], "bytes_to": struct.unpack("<Q", plain[24:32])[0],
            "text": plain[32:60].split(b"\0", 1)[0].decode("utf-8", "replace"),
            "tun_flags": struct.unpack("<I", plain[60:64])[0]}


def build_pairing_message(session_key, s, pair_key, hw_id, device_name):
    out = bytearray(128)
    out[16:32] = cbc_encrypt(session_key, s, pair_key)
    hw = hw_id.encode()[:8]
    out[56:56 + len(hw)] = hw
    name = device_name.encode()[:64]
    out[64:64 + len(name)] = name
    return bytes(out)


# --- address query and probes -------------------------------------------------
def build_address_query(marker, seq):
    return struct.pack("<4I", marker, seq, VERSION, 0) + b"\0" * 48


def build_address_reply(marker, addr, port):
    out = bytearray(64)
    struct.pack_into("<I", out, 0, marker)
    out[16:20] = addr
    struct.pack_into("<I", out, 20, port)
    return bytes(out)


def build_probe(number, target_addr, target_port, token):
    return struct.pack("<I", number) + target_addr + struct.pack("<II", target_port, token) + b"\0" * 48


def build_probe_reply(addr, port):
    return struct.pack("<I", 0xFFFFFFFF) + addr + struct.pack(">H", port) + b"\0\0" + b"\0" * 52
